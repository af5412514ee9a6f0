// The stop flag and Ctrl+C: the first press warns, the second exits, and the
// deadline.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/cli_helpers.hpp"
#include "cli/stop.hpp"

using namespace kestrune;

using namespace cli;
using testing_support::drain;
using testing_support::Pipe;

// The presses go to a forked child, because the second one ends the process that receives it. The
// child's exit codes 10 to 14 each name the step that failed.
TEST(CliCommandsStop, FirstPressWarnsSecondExits) {
  Pipe p;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(p.w, STDERR_FILENO);
    if (!install_ctrl_c_handler(std::string(EXTRACT_STOP_MESSAGE))) ::_exit(10);
    if (install_ctrl_c_handler("again")) ::_exit(11);  // a second installation is refused
    ::kill(::getpid(), SIGINT);
    // Waits up to 200 times 10 ms, or two seconds, as the flag may be set only after `kill` has
    // returned.
    for (int i = 0; i < 200 && !stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!stop_requested()) ::_exit(12);
    if (*stop_flag() != true) ::_exit(13);
    ::kill(::getpid(), SIGINT);
    // The second press has these five seconds to end the process before the child gives up with
    // 14.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ::_exit(14);  // the second press never got here
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // With the child gone, this closes the last write end, so reading the pipe can reach its end.
  p.close_write();
  EXPECT_EQ(drain(p.r, std::chrono::milliseconds(50)), EXTRACT_STOP_MESSAGE);
}

// The first press says the batch in flight is dropped unless the engine is
// committing it.
TEST(CliCommandsStop, FirstPressSaysWhatBecomesOfTheBatch) {
  // Each round needs a fresh child, since a process takes the handler only once.
  for (const bool committing : {false, true}) {
    Pipe p;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(p.w, STDERR_FILENO);
      // The flag has to be set before the signal, because the message is chosen at the press.
      committing_flag()->store(committing);
      if (!install_ctrl_c_handler(std::string(EXTRACT_STOP_MESSAGE), std::string(EXTRACT_DROP_MESSAGE))) ::_exit(10);
      ::kill(::getpid(), SIGINT);
      for (int i = 0; i < 200 && !stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Leaves time for the message to be written in case the flag is seen first.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::_exit(stop_requested() ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    p.close_write();
    EXPECT_EQ(drain(p.r, std::chrono::milliseconds(50)), committing ? EXTRACT_STOP_MESSAGE : EXTRACT_DROP_MESSAGE);
  }
}

// A deadline equal to the present counts as passed.
TEST(CliCommandsStop, Deadline) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(DeadlinePassed(now)());
  EXPECT_FALSE(DeadlinePassed(now + std::chrono::hours(1))());
}
