#include "platform/foundation/copyfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>

#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
using kiv::test::readFile;
using kiv::test::TempDir;

namespace {

constexpr std::uint32_t kCloneUnlink = kp::kCopyfileClone | kp::kCopyfileUnlink;

std::string bigContent() {
  std::string s(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<char>(i * 131 % 251);
  }
  return s;
}

}  // namespace

TEST(Copyfile, CopiesDataModeTimesAndAttributes) {
  TempDir dir;
  const std::string content = bigContent();
  std::ofstream(dir / "src", std::ios::binary) << content;
  ::chmod((dir / "src").c_str(), 0640);
  const bool haveXattr = ::setxattr((dir / "src").c_str(), "user.kiv.test", "v", 1, 0) == 0;
  const timespec times[2] = {{1000, 0}, {2000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);

  ASSERT_EQ(kp::copyfile((dir / "src").c_str(), (dir / "dst").c_str(), kCloneUnlink), 0) << errno;
  EXPECT_EQ(readFile(dir / "dst"), content);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  if (haveXattr) {
    char value[4] = {};
    EXPECT_EQ(::getxattr((dir / "dst").c_str(), "user.kiv.test", value, sizeof value), 1);
    EXPECT_EQ(value[0], 'v');
  }
}

TEST(Copyfile, ReplacesDestinationAndLinksAreNotFollowed) {
  TempDir dir;
  std::ofstream(dir / "src") << "new";
  // The destination is a hard link to a file that must not change: unlink-first replaces
  // the name instead of writing through it.
  std::ofstream(dir / "other") << "keep me";
  fs::create_hard_link(dir / "other", dir / "dst");
  ASSERT_EQ(kp::copyfile((dir / "src").c_str(), (dir / "dst").c_str(), kCloneUnlink), 0);
  EXPECT_EQ(readFile(dir / "dst"), "new");
  EXPECT_EQ(readFile(dir / "other"), "keep me");

  // Without unlinking, an existing longer destination is truncated to the new content.
  std::ofstream(dir / "long") << "a much longer old content";
  ASSERT_EQ(kp::copyfile((dir / "src").c_str(), (dir / "long").c_str(), kp::kCopyfileClone), 0);
  EXPECT_EQ(readFile(dir / "long"), "new");

  fs::create_symlink("src", dir / "link");
  ASSERT_EQ(kp::copyfile((dir / "link").c_str(), (dir / "copy").c_str(), kCloneUnlink), 0);
  EXPECT_TRUE(fs::is_symlink(dir / "copy"));
  EXPECT_EQ(fs::read_symlink(dir / "copy"), "src");
}

TEST(Copyfile, ExclusiveCreatesOnlyANewDestination) {
  TempDir dir;
  std::ofstream(dir / "src") << "new";
  std::ofstream(dir / "taken") << "keep me";
  std::ofstream(dir / "target") << "target";
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const std::uint32_t exclusive = kCloneUnlink | kp::kCopyfileExcl;
  for (const char* name : {"taken", "link", "dangling"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(kp::copyfile((dir / "src").c_str(), (dir / name).c_str(), exclusive), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(readFile(dir / "taken"), "keep me");
  EXPECT_EQ(readFile(dir / "target"), "target");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  ASSERT_EQ(kp::copyfile((dir / "src").c_str(), (dir / "fresh").c_str(), exclusive), 0);
  EXPECT_EQ(readFile(dir / "fresh"), "new");
}

TEST(Copyfile, FailuresSetErrnoAndLeaveNoPartialCopy) {
  TempDir dir;
  errno = 0;
  EXPECT_EQ(kp::copyfile((dir / "missing").c_str(), (dir / "dst").c_str(), kCloneUnlink), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(dir / "dst"));

  fs::create_directory(dir / "folder");
  EXPECT_EQ(kp::copyfile((dir / "folder").c_str(), (dir / "dst").c_str(), kCloneUnlink), -1);
  EXPECT_EQ(errno, EISDIR);

  std::ofstream(dir / "src") << "x";
  EXPECT_EQ(kp::copyfile((dir / "src").c_str(), (dir / "no/such/dst").c_str(), kCloneUnlink), -1);
  EXPECT_EQ(errno, ENOENT);

  // A source that opens but cannot be read (offset 0 of the process's own memory is never
  // mapped) fails after the destination was created: that destination is removed again.
  EXPECT_EQ(kp::copyfile("/proc/self/mem", (dir / "dst").c_str(), kCloneUnlink), -1);
  EXPECT_FALSE(fs::exists(dir / "dst"));
}
