/*
 * Finds the password for an archive and keeps a typed one off the screen. read_password fills the
 * record from the first source that is set, in the order of an explicit value, a file, standard
 * input and the environment; success with no password means that none was supplied. Prompting is a
 * separate path: prompt_password opens the terminal, and prompt_password_on hides the typing under
 * an EchoOff guard. The guard shares the saved settings with a signal handler through two globals,
 * so only one prompt may be active at a time.
 */
#include "cli/password.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::cli {

namespace {

const char* const NOT_UTF8 = "stream did not contain valid UTF-8";

// Overwrites a buffer that held a secret before it is released.
void wipe(std::string& s) {
  // Writes through a volatile pointer must be carried out; plain writes to a string that is about
  // to be released could be dropped by the optimiser.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

void strip_line_end(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  while (!s.empty() && s.back() == '\r') s.pop_back();
}

// One line from a descriptor, up to and including the first "\n" or to the
// end; nothing past the line is consumed.
Result<std::string> read_line(int fd, bool& saw_any) {
  std::string line;
  saw_any = false;
  for (;;) {
    // One byte per read, so what follows the line stays in the descriptor for the next reader. End
    // of input returns what was gathered; saw_any then tells an empty line from a stream already
    // at its end.
    char c;
    ssize_t n = platform::retry_eintr([&] { return ::read(fd, &c, 1); });
    if (n < 0) {
      Error e = Error::last_os_error();
      wipe(line);
      return fail(std::move(e));
    }
    if (n == 0) return line;
    saw_any = true;
    line.push_back(c);
    if (c == '\n') return line;
  }
}

// ---- the terminal a prompt changed

std::atomic<int> PROMPT_FD{-1};
struct termios PROMPT_SAVED {};

constexpr std::array<int, 4> RESTORED_SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_and_reraise(int sig) {
  // The terminal comes first because the signal, raised again with its default action, ends the
  // process. Its exit status then still shows the signal.
  restore_prompt_terminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// While the prompt reads: the terminal's settings and, for every signal whose
// default action ends the process, a handler that puts them back first.
class EchoOff {
 public:
  EchoOff(int fd, const struct termios& saved) : fd_(fd) {
    // Stored before the descriptor, because a descriptor of zero or more tells the handler that
    // these settings can be used.
    PROMPT_SAVED = saved;
    PROMPT_FD = fd;
    for (size_t i = 0; i < RESTORED_SIGNALS.size(); ++i) {
      struct sigaction now {};
      // A signal that is ignored or already handled is left as it is; under nohup, for example,
      // SIGHUP stays ignored.
      if (::sigaction(RESTORED_SIGNALS[i], nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = restore_and_reraise;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      if (::sigaction(RESTORED_SIGNALS[i], &sa, &old_[i]) == 0) replaced_[i] = true;
    }
  }
  ~EchoOff() {
    // Done while the handlers are still in place; in the other order a signal between the two
    // steps could end the process with echo off.
    restore_prompt_terminal();
    PROMPT_FD = -1;
    for (size_t i = 0; i < RESTORED_SIGNALS.size(); ++i)
      if (replaced_[i]) ::sigaction(RESTORED_SIGNALS[i], &old_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  [[maybe_unused]] int fd_;
  std::array<struct sigaction, RESTORED_SIGNALS.size()> old_{};
  std::array<bool, RESTORED_SIGNALS.size()> replaced_{};
};

Result<void> write_tty(int fd, std::string_view s) {
  return context(platform::write_all(fd, s), "writing to the terminal");
}

}  // namespace

void restore_prompt_terminal() {
  const int fd = PROMPT_FD.load();
  // Also runs inside a signal handler, where tcsetattr is among the calls POSIX allows. With no
  // prompt active the descriptor is -1 and nothing happens.
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &PROMPT_SAVED);
}

Result<std::string> read_password_source(const fs::path& path) {
  const std::string shown = text::to_text(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(Error::last_os_error().context("cannot open '{}'", shown));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Examines the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(fd, &st) != 0) return fail(Error::last_os_error().context("cannot read '{}'", shown));
  if (!S_ISREG(st.st_mode)) return fail("'{}' is not a file", shown);
  if (st.st_mode & S_IROTH)
    return fail(
        "'{}' can be read by every user of this computer, so it does not keep a password secret. Run `chmod 600 "
        "'{}'` and try again",
        shown, shown);
  std::string line;
  char buf[8192];
  bool ended = false;
  // Takes at most MAX_PASSWORD_FILE_LINE bytes, line break included. A break as the last permitted
  // byte is accepted; that many bytes without one are refused as too long. End of file also ends
  // the line.
  while (!ended && line.size() < MAX_PASSWORD_FILE_LINE) {
    const size_t want = std::min(sizeof buf, MAX_PASSWORD_FILE_LINE - line.size());
    ssize_t n = platform::retry_eintr([&] { return ::read(fd, buf, want); });
    if (n < 0) {
      Error e = Error::last_os_error();
      wipe(line);
      return fail(std::move(e).context("cannot read '{}' as text", shown));
    }
    if (n == 0) break;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    if (nl) {
      line.append(buf, static_cast<size_t>(nl - buf) + 1);
      ended = true;
    } else {
      line.append(buf, static_cast<size_t>(n));
    }
  }
  std::memset(buf, 0, sizeof buf);
  if (!ended && line.size() >= MAX_PASSWORD_FILE_LINE) {
    wipe(line);
    return fail("the first line of '{}' is too long to be a password", shown);
  }
  if (!text::is_valid_utf8(line)) {
    wipe(line);
    return fail(Error(NOT_UTF8).context("cannot read '{}' as text", shown));
  }
  strip_line_end(line);
  if (line.empty()) return fail("the first line of '{}' is empty", shown);
  return line;
}

Result<void> read_password(Secret& secret, const EnvLookup& env, int stdin_fd) {
  if (secret.password) return {};
  if (secret.password_file) {
    secret.password = TRY(read_password_source(*secret.password_file));
    return {};
  }
  if (secret.password_stdin) {
    bool saw_any = false;
    auto line = read_line(stdin_fd, saw_any);
    if (!line) return fail(std::move(line.error()).context("cannot read the password from standard input"));
    if (!text::is_valid_utf8(*line)) {
      wipe(*line);
      return fail(Error(NOT_UTF8).context("cannot read the password from standard input"));
    }
    strip_line_end(*line);
    if (line->empty()) return fail("--password-stdin found no password on standard input");
    secret.password = std::move(*line);
    return {};
  }
  auto value = env("KESTRUNE_PASSWORD");
  // An empty variable counts as unset.
  if (!value || value->empty()) return {};
  if (!text::is_valid_utf8(*value)) {
    wipe(*value);
    return fail("KESTRUNE_PASSWORD is not valid UTF-8");
  }
  secret.password = std::move(*value);
  return {};
}

Result<void> read_password(Secret& secret) { return read_password(secret, process_env(), STDIN_FILENO); }

Result<std::string> prompt_password_on(int fd) {
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) return fail(Error::last_os_error().context("reading the terminal's settings"));
  std::string line;
  {
    // Set up before echo goes off, so each return from this block puts the settings back, and so
    // does a signal the guard handles.
    EchoOff guard(fd, saved);
    struct termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    // The line break is still shown, so what follows starts on a new line.
    hidden.c_lflag |= ECHONL;
    if (::tcsetattr(fd, TCSANOW, &hidden) != 0)
      return fail(Error::last_os_error().context("hiding the typed password"));
    // Only once typing is hidden: a password typed as soon as the prompt
    // shows is never echoed.
    TRY(write_tty(fd, "Password: "));
    bool saw_any = false;
    auto read = read_line(fd, saw_any);
    if (!read) return fail(std::move(read.error()).context("reading the password from the terminal"));
    line = std::move(*read);
    if (!saw_any) return fail(Error::io(IoKind::UnexpectedEof, "the terminal closed before a password was typed"));
  }
  // An empty line is a valid answer at the prompt and comes back as an empty string; from a file
  // or standard input it is an error.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string> prompt_password() {
  // Opens the controlling terminal itself, so the prompt works while standard input is redirected.
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_os_error().context("opening /dev/tty"));
  auto r = prompt_password_on(fd);
  ::close(fd);
  return r;
}

}  // namespace kestrune::cli
