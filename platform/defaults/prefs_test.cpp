/*
 * Checks the machine-wide store from both sides: what root writes, and what a process that has
 * given up root can do with it. The tests have to run as root, because such a store is read only
 * when root owns it. Later checks loosen the mode or put a link in the store's place and expect
 * the value to disappear.
 */
#include "platform/defaults/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/foundation/paths.h"
#include "testing/support/testsupport.h"

namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

TEST(PrefsTest, RootWritesAStoreEveryoneReadsAndNobodyElseChanges) {
  kiv::test::ScopedHome home;
  kp::prefs::setValue("UpdateVersion", kp::Value("2.1"), "com.kiv.desktop");
  const fs::path store = kp::prefs::storePath("com.kiv.desktop");
  EXPECT_EQ(store, kp::sysPath("/Library/Preferences/ByHost/com.kiv.desktop.plist"));
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(kp::prefs::copyValue("UpdateVersion", "com.kiv.desktop"), kp::Value("2.1"));
  EXPECT_FALSE(kp::prefs::copyValue("Other", "com.kiv.desktop"));
  kp::prefs::setValue("UpdateVersion", std::nullopt, "com.kiv.desktop");
  EXPECT_FALSE(kp::prefs::copyValue("UpdateVersion", "com.kiv.desktop"));
  EXPECT_THROW(kp::prefs::setValue("k", kp::Value(1), "../x"), std::invalid_argument);

  // Another user can read it, but not write it.
  kp::prefs::setValue("UpdateVersion", kp::Value("2.2"), "com.kiv.desktop");
  ::chmod(home.platformRoot().c_str(), 0755);
  // Dropping root cannot be undone, so a child does it and the parent keeps its rights for the
  // last check.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it. Exit codes 10,
    // 11 and 12 tell which step failed.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(10);
    }
    if (kp::prefs::copyValue("UpdateVersion", "com.kiv.desktop") != kp::Value("2.2")) {
      ::_exit(11);
    }
    try {
      kp::prefs::setValue("UpdateVersion", kp::Value("6.6"), "com.kiv.desktop");
      ::_exit(12);
    } catch (const std::system_error&) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(kp::prefs::copyValue("UpdateVersion", "com.kiv.desktop"), kp::Value("2.2"));
}

TEST(PrefsTest, AStoreOthersCouldHaveWrittenIsNotRead) {
  kiv::test::ScopedHome home;
  kp::prefs::setValue("UpdateVersion", kp::Value("2.1"), "com.kiv.desktop");
  const fs::path store = kp::prefs::storePath("com.kiv.desktop");
  ::chmod(store.c_str(), 0666);
  // Mode 0666 includes the write bits for group and others, 022, which the reader refuses.
  EXPECT_FALSE(kp::prefs::copyValue("UpdateVersion", "com.kiv.desktop")) << "writable by anyone";
  ::chmod(store.c_str(), 0644);
  // The mode is 0644 again and the file itself is intact, so the link alone makes the next read
  // fail.
  fs::rename(store, store.parent_path() / "elsewhere.plist");
  fs::create_symlink(store.parent_path() / "elsewhere.plist", store);
  EXPECT_FALSE(kp::prefs::copyValue("UpdateVersion", "com.kiv.desktop")) << "a link";
}

}  // namespace
