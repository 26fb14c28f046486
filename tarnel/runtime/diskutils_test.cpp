#include "tarnel/runtime/diskutils.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <boost/filesystem/exception.hpp>

#include "testing/support/testsupport.h"

namespace kiv {
namespace {

TEST(DefaultDiskUtilsTest, ReportsTheBytesAnUnprivilegedProcessMayUse) {
  test::TempDir dir;
  struct statvfs info {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &info), 0);
  const std::uint64_t free = DefaultDiskUtils().getFreeSpace(dir.path().string());
  // Other processes write meanwhile: the figure is that of the same volume, near the one read
  // here.
  const std::uint64_t expected = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  const std::uint64_t slack = 64ULL << 20;
  EXPECT_LE(free, expected + slack);
  EXPECT_GE(free + slack, expected);
}

TEST(DefaultDiskUtilsTest, AVolumeThatCannotBeAskedIsAFileSystemError) {
  test::TempDir dir;
  try {
    DefaultDiskUtils().getFreeSpace((dir.path() / "missing").string());
    FAIL() << "no error for a missing path";
  } catch (const boost::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
    EXPECT_EQ(e.path1(), (dir.path() / "missing").string());
  }
}

}  // namespace
}  // namespace kiv
