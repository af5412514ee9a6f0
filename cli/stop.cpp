#include "cli/stop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "cli/password.hpp"

namespace cli {

std::atomic<bool> STOP_REQUESTED{false};

namespace {

std::atomic<bool> INSTALLED{false};
// The writing end of the pipe that carries interrupts to the handler thread.
int WAKE_FD = -1;

extern "C" void note_interrupt(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a wake-up; dropping this one loses nothing,
  // since the thread handles one press per byte and two are enough to exit.
  [[maybe_unused]] ssize_t n = ::write(WAKE_FD, &byte, 1);
  errno = saved;
}

void write_whole(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::shared_ptr<const std::atomic<bool>> stop_flag() {
  // Aliasing pointer without an owner: the flag lives as long as the process.
  return std::shared_ptr<const std::atomic<bool>>(std::shared_ptr<void>(), &STOP_REQUESTED);
}

bool stop_requested() { return STOP_REQUESTED.load(); }

void on_ctrl_c(std::string_view message, int fd) {
  if (STOP_REQUESTED.exchange(true)) {
    // A hidden prompt may be waiting: the terminal must echo again.
    restore_prompt_terminal();
    ::_exit(130);
  }
  write_whole(fd, message);
}

Result<void> install_ctrl_c_handler(std::string message) {
  if (INSTALLED.exchange(true)) return fail("a Ctrl+C handler is already installed in this process");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    INSTALLED = false;
    return fail(Error::last_os_error().context("creating the interrupt pipe"));
  }
  WAKE_FD = fds[1];
  const int read_fd = fds[0];
  try {
    std::thread([read_fd, message = std::move(message)] {
      for (;;) {
        char byte;
        ssize_t n = ::read(read_fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        on_ctrl_c(message, STDERR_FILENO);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error::from_errno(e.code().value()).context("starting the Ctrl+C thread"));
  }
  struct sigaction sa {};
  sa.sa_handler = note_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0) return fail(Error::last_os_error().context("setting the SIGINT action"));
  return {};
}

}  // namespace cli
