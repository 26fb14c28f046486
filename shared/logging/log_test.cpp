#include "shared/logging/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace kiv::logging {
namespace {

std::atomic<int> g_written{0};

// The child's wait status, or nothing when it had to be killed after `limit`.
std::optional<int> waitForChild(pid_t child, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return std::nullopt;
}

// A thread that outlives main may still log while the process exits: what its records touch must
// not be freed by the exit under it. Each round is a child process that exits while a thread logs.
TEST(LogTest, AThreadLoggingWhileTheProcessExitsTouchesNothingFreed) {
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      std::thread([] {
        for (;;) {
          KIV_LOG_INFO << "still logging";
          g_written.fetch_add(1);
        }
      }).detach();
      while (g_written.load() < 100) {
        std::this_thread::yield();
      }
      std::exit(0);
    }
    const std::optional<int> status = waitForChild(child, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "round " << round << ": the exit did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "round " << round << ": status " << *status;
  }
}

}  // namespace
}  // namespace kiv::logging
