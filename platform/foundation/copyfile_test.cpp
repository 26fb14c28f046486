/*
 * Runs copyfile and copyfileData on real files, each test in a TempDir of its own. The tests go
 * from content and metadata, through what already stands at the destination, to errors reported in
 * errno and files with holes. Most pass the clone flag, so which copying path runs depends on the
 * file system holding the temporary folder, and the expectations describe the result instead of
 * the path.
 */
#include "platform/foundation/copyfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/foundation/uniquefd.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
using kiv::test::readFile;
using kiv::test::TempDir;

namespace {

// Cloning is only an attempt that falls back to copying, so tests using this pair also hold on
// file systems that cannot clone.
constexpr std::uint32_t kCloneUnlink = kp::kCopyfileClone | kp::kCopyfileUnlink;

// The 17 extra bytes make the last piece shorter than the 1 MiB buffer of the read and write
// fallback. The pattern (0, 131, 11, ...) repeats every 251 bytes, which does not divide 1 MiB, so
// a piece lost or put in another's place changes the content.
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
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is copied.
  std::ofstream(dir / "src", std::ios::binary) << content;
  ::chmod((dir / "src").c_str(), 0640);
  // Not every file system takes user attributes; where this one refuses, the attribute check below
  // is skipped.
  const bool haveXattr = ::setxattr((dir / "src").c_str(), "user.kiv.test", "v", 1, 0) == 0;
  // Access time first, then modification time. They are set after the write, which would otherwise
  // replace the modification time.
  const timespec times[2] = {{1000, 0}, {2000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);

  ASSERT_EQ(kp::copyfile((dir / "src").c_str(), (dir / "dst").c_str(), kCloneUnlink), 0) << errno;
  EXPECT_EQ(readFile(dir / "dst"), content);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dst").c_str(), &st), 0);
  // copyfile creates the destination with 0600, so 0640 shows that the mode was set afterwards,
  // whatever the umask.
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

  // The relative target shows that the link's text is copied as it stands, not resolved to a full
  // path.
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
  // kCopyfileUnlink stays in the set to show that kCopyfileExcl wins: the existing name must not
  // be removed first.
  const std::uint32_t exclusive = kCloneUnlink | kp::kCopyfileExcl;
  // A plain file, a link to a file and a link to nothing: O_EXCL refuses all three, as it looks at
  // the name and not at what a link leads to.
  for (const char* name : {"taken", "link", "dangling"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(kp::copyfile((dir / "src").c_str(), (dir / name).c_str(), exclusive), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(readFile(dir / "taken"), "keep me");
  EXPECT_EQ(readFile(dir / "target"), "target");
  // Creating through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  ASSERT_EQ(kp::copyfile((dir / "src").c_str(), (dir / "fresh").c_str(), exclusive), 0);
  EXPECT_EQ(readFile(dir / "fresh"), "new");
}

TEST(Copyfile, FailuresSetErrnoAndLeaveNoPartialCopy) {
  TempDir dir;
  errno = 0;
  // The source is examined before the destination is touched, so nothing is created here.
  EXPECT_EQ(kp::copyfile((dir / "missing").c_str(), (dir / "dst").c_str(), kCloneUnlink), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(dir / "dst"));

  fs::create_directory(dir / "folder");
  EXPECT_EQ(kp::copyfile((dir / "folder").c_str(), (dir / "dst").c_str(), kCloneUnlink), -1);
  EXPECT_EQ(errno, EISDIR);

  std::ofstream(dir / "src") << "x";
  // The unlink's ENOENT is tolerated; the error seen here comes from opening the destination in a
  // folder that does not exist.
  EXPECT_EQ(kp::copyfile((dir / "src").c_str(), (dir / "no/such/dst").c_str(), kCloneUnlink), -1);
  EXPECT_EQ(errno, ENOENT);

  // A source that opens but cannot be read (offset 0 of the process's own memory is never
  // mapped) fails after the destination was created: that destination is removed again.
  EXPECT_EQ(kp::copyfile("/proc/self/mem", (dir / "dst").c_str(), kCloneUnlink), -1);
  EXPECT_FALSE(fs::exists(dir / "dst"));
}

// A file with holes (a program wrote far past its end) is copied with its holes: the copy takes
// no more room than the original, however large the file seems.
TEST(Copyfile, KeepsTheHolesOfASparseFile) {
  TempDir dir;
  // With four bytes written at 1 GiB, the file has a size of 1 GiB + 4 but needs room only for its
  // two short pieces.
  constexpr off_t kFar = off_t{1} << 30;
  {
    kp::UniqueFd src(::open((dir / "src").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::pwrite(src.get(), "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(src.get(), "tail", 4, kFar), 4);
  }
  struct Case {
    const char* how;
    std::uint32_t flags;
    off_t from;  // the source's offset when the copy starts
  };
  // In the second case the source starts at 2 and the destination at 0, so everything moves down
  // by 2: "tail" lands at 1 GiB - 2 and the size is 1 GiB + 2.
  for (const Case& c : {Case{"whole", kp::kCopyfileClone, 0}, Case{"from an offset", 0, 2}}) {
    SCOPED_TRACE(c.how);
    fs::remove(dir / "dst");
    kp::UniqueFd in(::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
    // The file must be new and empty, as copySparse declines a destination that has data past its
    // offset. It is opened for reading too because the bytes are read back below.
    kp::UniqueFd out(::open((dir / "dst").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_EQ(::lseek(in.get(), c.from, SEEK_SET), c.from);
    ASSERT_EQ(kp::copyfileData(in.get(), out.get(), c.flags), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(out.get(), &st), 0);
    EXPECT_EQ(st.st_size, kFar + 4 - c.from);
    // st_blocks counts units of 512 bytes. The 1 MiB bound leaves room for block rounding and is
    // still far below the 1 GiB that filled holes would take.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were filled in";
    char bytes[4] = {};
    ASSERT_EQ(::pread(out.get(), bytes, 4, 0), 4);
    // From offset 2 only "ad" is left of "head", and the hole after it reads as zeros. The
    // explicit length keeps those NULs in the string.
    EXPECT_EQ(std::string(bytes, 4), c.from == 0 ? std::string("head") : std::string("ad\0\0", 4));
    ASSERT_EQ(::pread(out.get(), bytes, 4, kFar - c.from), 4);
    EXPECT_EQ(std::string(bytes, 4), "tail");
    EXPECT_EQ(::lseek(out.get(), 0, SEEK_CUR), kFar + 4 - c.from) << "the copy ends where the data ends";
  }
}
