/*
 * Runs real system tools through KivTask and NSTask, then looks up the test's own process through
 * KQProcess. The tool cases cover exit statuses, merged and trimmed output, bytes that are not
 * UTF-8 and a path that does not exist. The process lookups need /proc, so they run on Linux.
 */
#include "shared/mac/kivtask.h"
#include "shared/mac/kqprocess.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

using kiv::KivTask;
using kiv::KQProcess;
using kiv::NSTask;
using kiv::TaskError;

TEST(KivTask, Runs) {
  const struct {
    std::string path;
    std::vector<std::string> args;
    bool ran;
    std::int32_t status;
    std::optional<std::string> output;
  } cases[] = {
      {"/bin/true", {}, true, 0, std::nullopt},
      {"/bin/sh", {"-c", "exit 4"}, true, 4, std::nullopt},
      {"/bin/sh", {"-c", "printf '  a\\n'; printf 'b \\n\\n' >&2"}, true, 0, "a\nb"},
      {"/bin/printf", {"\\377"}, true, 0, std::nullopt},  // not UTF-8
      {"/no/such/tool", {}, false, KivTask::kNotStarted, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::int32_t status = -1;
    std::optional<std::string> output;
    // Starts out filled, so that a successful run has to clear it and a failed one has to replace
    // it.
    std::optional<TaskError> error = TaskError("stale", 1, "stale");
    EXPECT_EQ(KivTask::run(c.path, c.args, status, &output, &error), c.ran);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(error.has_value(), !c.ran);
    if (error) {
      EXPECT_EQ(error->domain(), "com.kiv.desktop.installer.task");
      EXPECT_EQ(error->code(), 2147483647);
    }
  }
}

TEST(KivTask, CommandLine) {
  // The status 2 comes back as a value and does not throw; the newline written by echo is trimmed
  // away.
  EXPECT_EQ(NSTask::run({"/bin/sh", "-c", "echo hi; exit 2"}, true), std::make_pair(2, std::string("hi")));
  try {
    NSTask::run({"/bin/true"}, false);
    ADD_FAILURE() << "a command without arguments ran";
  } catch (const TaskError& e) {
    EXPECT_EQ(e.domain(), "com.kiv.desktop.installer.process");
    EXPECT_EQ(e.code(), -1);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // listed command open.
    EXPECT_EQ(std::string(e.what()).rfind("Invalid number of arguments: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(NSTask::run({"/no/such/tool", "x"}, false), TaskError);
}

TEST(KQProcess, FindsByName) {
  const auto self = std::filesystem::canonical("/proc/self/exe").filename().string();
  std::string upper = self;
  for (auto& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  auto found = KQProcess::processWithName(upper);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name(), self);
  EXPECT_TRUE(KQProcess::isProcessRunning(self));
  EXPECT_FALSE(KQProcess::isProcessRunning("no such process name"));

  // The walk begins at the calling process, so the test's own name yields its own pid and not its
  // parent's.
  EXPECT_EQ(KQProcess::findParentPidWithName(self), ::getpid());
  // A test binary whose name has no lower-case letters would match its upper-case form, so the
  // check is skipped then.
  if (upper != self) {
    EXPECT_EQ(KQProcess::findParentPidWithName(upper), -1);  // the walk is case-sensitive
  }
  EXPECT_EQ(KQProcess::findParentPidWithName("no such process name"), -1);
}
