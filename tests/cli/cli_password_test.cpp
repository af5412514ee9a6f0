// Password sources (option, environment, standard input, file) and the hidden
// prompt, which restores the echo however it ends.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/cli_helpers.hpp"
#include "cli/password.hpp"
#include "cli/stop.hpp"
#include "support/support.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::drain;
using testing_support::error_of;
using testing_support::Pipe;
using testing_support::TempDir;
using testing_support::write_file;

// Checks where a password may come from and that typing one never shows it. The first two tests
// feed read_password and read_password_source through a pipe, a fake environment and a temporary
// file. The prompt tests use a pseudo-terminal: the prompt runs on the slave side while the test
// plays the user on the master side. They act only after the echo is seen to be off, since text
// typed earlier would be echoed by the terminal itself.
TEST(CliCommandsPassword, Sources) {
  struct Case {
    const char* name;
    std::optional<std::string> option;
    bool from_stdin;
    std::string stdin_text;
    std::optional<std::string> env;
    std::optional<std::string> password;  // none: expect no password
    std::string error;                    // empty: success
  } cases[] = {
      {"empty option is a password", std::string(""), false, "", std::string("env"), std::string(""), ""},
      {"option wins over env", std::string(" a b "), false, "", std::string("env"), std::string(" a b "), ""},
      {"env used", {}, false, "", std::string("from env\n"), std::string("from env\n"), ""},
      {"empty env is none", {}, false, "", std::string(""), std::nullopt, ""},
      {"unset env is none", {}, false, "", std::nullopt, std::nullopt, ""},
      {"env not utf-8", {}, false, "", std::string("\xff"), std::nullopt, "KESTRUNE_PASSWORD is not valid UTF-8"},
      {"stdin crlf", {}, true, "secret\r\nrest\n", std::string("env"), std::string("secret"), ""},
      {"stdin blanks kept", {}, true, "  \n", {}, std::string("  "), ""},
      {"stdin without line break", {}, true, "tail", {}, std::string("tail"), ""},
      {"stdin empty", {}, true, "", {}, std::nullopt, "--password-stdin found no password on standard input"},
      {"stdin empty line", {}, true, "\r\n", {}, std::nullopt, "--password-stdin found no password on standard input"},
      {"stdin not utf-8",
       {},
       true,
       "\xfe\n",
       {},
       std::nullopt,
       "cannot read the password from standard input: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    Pipe in;
    ASSERT_EQ(::write(in.w, c.stdin_text.data(), c.stdin_text.size()), static_cast<ssize_t>(c.stdin_text.size()));
    // With the writing end closed the reader meets the end of input after the text; left open, the
    // row with no text would wait forever.
    in.close_write();
    Secret s;
    s.password = c.option;
    s.password_stdin = c.from_stdin;
    auto env = [&](const char* name) -> std::optional<std::string> {
      // Any other name is reported as unset, so a lookup under a different name would make the
      // environment rows fail.
      if (std::string(name) == "KESTRUNE_PASSWORD") return c.env;
      return std::nullopt;
    };
    auto r = read_password(s, env, in.r);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : error_of(r.error()));
      // The password is delivered in the Secret passed in, whatever its source; the returned value
      // only tells success from failure.
      EXPECT_EQ(s.password, c.password) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(error_of(r.error()), c.error) << c.name;
    }
  }
  // Only the first line is taken from standard input.
  Pipe in;
  ASSERT_EQ(::write(in.w, "one\ntwo\n", 8), 8);
  in.close_write();
  Secret s;
  s.password_stdin = true;
  ASSERT_TRUE(read_password(
      s, [](const char*) { return std::optional<std::string>(); }, in.r));
  char rest[8] = {};
  // Eight bytes went in and "one\n" took four, so exactly four must be left. Reading ahead into a
  // buffer would swallow the second line, which another reader of the same input may need.
  EXPECT_EQ(::read(in.r, rest, sizeof rest), 4);
  EXPECT_EQ(std::string(rest, 4), "two\n");
}

TEST(CliCommandsPassword, PasswordFile) {
  TempDir dir;
  const fs::path f = dir / "pw";
  const std::string shown = f.string();
  struct Case {
    std::string content;
    mode_t mode;
    std::string result;  // the password, or the error
    bool ok;
  } cases[] = {
      {"secret\r\nsecond\n", 0640, "secret", true},
      {"whole file", 0600, "whole file", true},
      {"secret\n", 0644,
       "'" + shown +
           "' can be read by every user of this computer, so it does not keep a password "
           "secret. Run `chmod 600 '" +
           shown + "'` and try again",
       false},
      {"secret\n", 0604,
       "'" + shown +
           "' can be read by every user of this computer, so it does not keep a password "
           "secret. Run `chmod 600 '" +
           shown + "'` and try again",
       false},
      {"\nsecret\n", 0600, "the first line of '" + shown + "' is empty", false},
      {std::string(65536, 'x'), 0600, "the first line of '" + shown + "' is too long to be a password", false},
      {std::string(65535, 'x'), 0600, std::string(65535, 'x'), true},
      {"\xc3(\n", 0600, "cannot read '" + shown + "' as text: stream did not contain valid UTF-8", false},
  };
  // The mode rows turn on the read bit for others: 0640 passes although the group can read the
  // file, while 0644 and 0604 are refused. The length rows mark the limit: a first line of 65535
  // bytes is accepted, one of 65536 is not.
  for (const Case& c : cases) {
    write_file(f, c.content);
    // The mode is set on every round because the file is reused and would keep the mode of the row
    // before; chmod is also not subject to the umask.
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    auto r = read_password_source(f);
    if (c.ok) {
      ASSERT_TRUE(r) << error_of(r.error());
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(error_of(r.error()), c.result);
    }
  }
  auto missing = read_password_source(dir / "none");
  ASSERT_FALSE(missing);
  // Finding the text at position 0 means "starts with". The system's own reason follows the colon
  // and is left out of the comparison.
  EXPECT_EQ(error_of(missing.error()).rfind("cannot open '" + (dir / "none").string() + "': ", 0), 0u);
  auto folder = read_password_source(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(error_of(folder.error()), "'" + dir.path().string() + "' is not a file");
}

namespace {

// A pseudo-terminal pair that owns both descriptors and closes them at the end of the scope. The
// slave stays open here, so the echo can still be checked after a child process that used it has
// gone.
struct Pty {
  int master = -1, slave = -1;
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  // Asks the terminal itself, whose settings are shared by every process that has it open, so a
  // change made by a forked child shows here too.
  bool echoes() const {
    struct termios t {};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits until the prompt hides the typing; the bound only ends a wait that
  // would never end.
  bool wait_hidden() const {
    // 3000 rounds of 1 ms give the prompt at least three seconds.
    for (int i = 0; i < 3000 && echoes(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !echoes();
  }
};

}  // namespace

TEST(CliCommandsPrompt, HidesTheLineAndRestoresEcho) {
  Pty pty;
  ASSERT_TRUE(pty.echoes());
  std::thread typist([&] {
    ASSERT_TRUE(pty.wait_hidden());
    // The carriage return is what the Enter key sends; the password must come back without it.
    ASSERT_EQ(::write(pty.master, "s3cret\r", 7), 7);
  });
  auto r = prompt_password_on(pty.slave);
  // Joined before any check that can leave the test, because destroying a thread that was not
  // joined ends the whole process.
  typist.join();
  ASSERT_TRUE(r) << error_of(r.error());
  EXPECT_EQ(*r, "s3cret");
  EXPECT_TRUE(pty.echoes());
  const std::string shown = drain(pty.master, std::chrono::milliseconds(100));
  EXPECT_EQ(shown.rfind("Password: ", 0), 0u) << shown;
  // Reading the master side gives what a user would have seen on the screen, so the typed text
  // must be missing from it.
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;

  // An empty line is an empty password.
  std::thread enter([&] {
    ASSERT_TRUE(pty.wait_hidden());
    ASSERT_EQ(::write(pty.master, "\n", 1), 1);
  });
  r = prompt_password_on(pty.slave);
  enter.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST(CliCommandsPrompt, TypingIsHiddenBeforeThePromptShows) {
  // The terminal's output held up (its buffer full, nobody reading it): the
  // prompt shows only once it is read, and by then the typing must be hidden
  // already, so that a password typed the moment "Password: " appears is not
  // echoed.
  Pty pty;
  const int flags = fcntl(pty.slave, F_GETFL);
  // Without blocking, a write to a full terminal fails with EAGAIN and the filling can end; a
  // blocking write would hang, as nobody reads the other side.
  ASSERT_EQ(fcntl(pty.slave, F_SETFL, flags | O_NONBLOCK), 0);
  // Filled until no room comes back: the terminal moves what it holds on to
  // the reading side a while after each write.
  const std::string fill(4096, 'x');
  // Ends after a round in which nothing could be written. `wrote` starts at 1 only to let the
  // first round run.
  for (int round = 0, wrote = 1; round < 1000 && wrote > 0; ++round) {
    wrote = 0;
    for (ssize_t n; (n = ::write(pty.slave, fill.data(), fill.size())) > 0;) wrote += static_cast<int>(n);
    ASSERT_EQ(errno, EAGAIN);
    if (wrote > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Blocking again, so that the prompt's own write has to wait for room.
  ASSERT_EQ(fcntl(pty.slave, F_SETFL, flags), 0);
  // Starts as a failure, so the check at the end cannot pass unless the thread stored a result. It
  // is read only after the join.
  Result<std::string> r = fail("not run");
  std::thread prompt([&] { r = prompt_password_on(pty.slave); });
  // Nothing has been read from the master yet, so the prompt is still held up. Echo being off at
  // this point proves that hiding comes before showing.
  EXPECT_TRUE(pty.wait_hidden()) << "the prompt waits to be shown while typing still echoes";
  // A blocking read could wait past the loop's bound; this way an empty terminal returns at once
  // and the round is counted.
  ASSERT_EQ(fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK), 0);
  std::string shown;
  for (int i = 0; i < 3000 && shown.find("Password: ") == std::string::npos; ++i) {
    char buf[4096];
    const ssize_t n = ::read(pty.master, buf, sizeof buf);
    if (n > 0) shown.append(buf, static_cast<size_t>(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(shown.find("Password: "), std::string::npos);
  ASSERT_EQ(::write(pty.master, "s3cret\r", 7), 7);
  prompt.join();
  shown += drain(pty.master, std::chrono::milliseconds(100));
  ASSERT_TRUE(r) << error_of(r.error());
  EXPECT_EQ(*r, "s3cret");
  // On failure the output is shown from the prompt on, leaving out the filler in front of it.
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown.substr(shown.find("Password: "));
  EXPECT_TRUE(pty.echoes());
}

TEST(CliCommandsPrompt, EchoComesBackOnFailureAndSignals) {
  // End of input (Ctrl+D) is a failure, and the terminal echoes again.
  {
    Pty pty;
    std::thread typist([&] {
      ASSERT_TRUE(pty.wait_hidden());
      // Byte 4 is Ctrl+D. On an empty line the terminal turns it into an end of input, not into a
      // character.
      ASSERT_EQ(::write(pty.master, "\x04", 1), 1);
    });
    auto r = prompt_password_on(pty.slave);
    typist.join();
    EXPECT_FALSE(r);
    EXPECT_TRUE(pty.echoes());
  }
  // A signal whose default ends the process, mid-prompt, with and without
  // the Ctrl+C handler: the process ends and the terminal echoes.
  for (bool handler : {false, true}) {
    Pty pty;
    Pipe err;
    // The prompt runs in a child because the signal is meant to end its process; the parent keeps
    // the terminal and looks at it afterwards.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(err.w, STDERR_FILENO);
      // Codes 10 and 11 mark a handler that was not installed and a prompt that returned. Neither
      // is an expected ending, so the status checks below fail on both. _exit leaves without
      // running the test program's own cleanup in the child.
      if (handler && !install_ctrl_c_handler("\nstop\n")) ::_exit(10);
      (void)prompt_password_on(pty.slave);
      ::_exit(11);
    }
    err.close_write();
    // The signal must land while the echo is off, or finding it on afterwards would prove nothing.
    ASSERT_TRUE(pty.wait_hidden());
    const int sig = handler ? SIGINT : SIGTERM;
    ::kill(pid, sig);
    if (handler) {
      // The second press only once the first is answered: two pending at
      // once would be one.
      std::string said;
      fcntl(err.r, F_SETFL, fcntl(err.r, F_GETFL) | O_NONBLOCK);
      for (int i = 0; i < 10000 && said.find("stop") == std::string::npos; ++i) {
        char buf[64];
        ssize_t n = ::read(err.r, buf, sizeof buf);
        if (n > 0) said.append(buf, static_cast<size_t>(n));
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(said, "\nstop\n") << "the first press was not answered";
      ::kill(pid, SIGINT);
    }
    int status = 0;
    // Once the child has been waited for, nothing in it can still change the terminal, so the echo
    // check below sees the final state.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (handler) {
      ASSERT_TRUE(WIFEXITED(status));
      // 130 is 128 + 2, the shell's usual code for a process stopped by SIGINT.
      EXPECT_EQ(WEXITSTATUS(status), 130);
    } else {
      // Without the handler the process must die of the signal itself, not exit with a code, so
      // that its parent can see what ended it.
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
    EXPECT_TRUE(pty.echoes()) << "handler " << handler;
  }
}
