#include "cli/stop.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "cli/password.hpp"
#include "core/fs/files.hpp"
#include "core/session/queries.hpp"

namespace kestrune::cli {

std::atomic<bool> STOP_REQUESTED{false};

namespace {

std::atomic<bool> INSTALLED{false};
std::atomic<bool> COMMITTING{false};
// Set once the first press has been told on standard error.
std::atomic<bool> STOP_TOLD{false};

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

std::shared_ptr<const std::atomic<bool>> stop_flag() {
  // Aliasing pointer without an owner: the flag lives as long as the process.
  return std::shared_ptr<const std::atomic<bool>>(std::shared_ptr<void>(), &STOP_REQUESTED);
}

std::shared_ptr<std::atomic<bool>> committing_flag() {
  return std::shared_ptr<std::atomic<bool>>(std::shared_ptr<void>(), &COMMITTING);
}

bool stop_requested() { return STOP_REQUESTED.load(); }

ExitStatus check_failure_status(const Error& err) {
  if (STOP_REQUESTED) return ExitStatus::Interrupted;
  if (session::is_system_failure(err) || holds<Unsupported>(err)) return ExitStatus::Failure;
  return ExitStatus::Damaged;
}

void on_ctrl_c(std::string_view message, int fd) {
  if (STOP_REQUESTED.exchange(true)) {
    // A hidden prompt may be waiting: the terminal must echo again.
    restore_prompt_terminal();
    ::_exit(exit_code(ExitStatus::Interrupted));
  }
  // The stop goes ahead whether or not the terminal took the message.
  best_effort(platform::write_all(fd, message));
  STOP_TOLD.store(true);
}

void wait_for_stop_message() {
  if (!STOP_REQUESTED.load() || !INSTALLED.load()) return;
  // The run may see the flag and end before the Ctrl+C thread has written
  // its line; a stalled terminal holds the exit a second at most.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!STOP_TOLD.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Result<void> install_ctrl_c_handler(std::string message, std::string if_dropped) {
  if (INSTALLED.exchange(true)) return fail("a Ctrl+C handler is already installed in this process");
  // Blocked here, SIGINT stays blocked in every thread started later, so
  // only the thread below takes it: a thread held in a long flush cannot
  // hold a press back.
  const sigset_t set = interrupt_set();
  if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) {
    INSTALLED = false;
    return fail(Error::from_errno(e).context("blocking SIGINT"));
  }
  // An ignored SIGINT (a job started in the background) would be dropped.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGINT, &sa, nullptr) != 0) return fail(Error::last_os_error().context("setting the SIGINT action"));
  try {
    std::thread([set, message = std::move(message), if_dropped = std::move(if_dropped)] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        on_ctrl_c(!if_dropped.empty() && !COMMITTING.load() ? if_dropped : message, STDERR_FILENO);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error::from_errno(e.code().value()).context("starting the Ctrl+C thread"));
  }
  return {};
}

}  // namespace kestrune::cli
