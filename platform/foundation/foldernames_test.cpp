/*
 * Checks folderNames on a real folder, then on descriptors that cannot be listed, where errno must
 * tell the reason.
 */
#include "platform/foundation/foldernames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/foundation/uniquefd.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
using kiv::test::TempDir;

namespace {

// The names come from the folder's beginning, without "." and "..", whatever the caller's
// descriptor has read already, and the caller's descriptor is left where it was.
TEST(FolderNames, ListsTheWholeFolderAndLeavesTheCallersDescriptorAlone) {
  TempDir dir;
  fs::create_directory(dir.path() / "inner");
  std::ofstream(dir.path() / "a.txt") << "a";
  std::ofstream(dir.path() / ".hidden") << "h";
  kp::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  const off_t before = ::lseek(folder.get(), 0, SEEK_CUR);
  // If listing moved the caller's offset, the second pass would start at the end and find nothing.
  for (int pass = 0; pass < 2; ++pass) {
    auto names = kp::folderNames(folder.get());
    ASSERT_TRUE(names);
    // A folder is read in no particular order, so the names are sorted before comparing.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a.txt", "inner"}));
  }
  EXPECT_EQ(::lseek(folder.get(), 0, SEEK_CUR), before);
}

TEST(FolderNames, AFileOrAClosedDescriptorIsNoFolder) {
  TempDir dir;
  std::ofstream(dir.path() / "a.txt") << "a";
  kp::UniqueFd file(::open((dir.path() / "a.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  EXPECT_FALSE(kp::folderNames(file.get()));
  EXPECT_EQ(errno, ENOTDIR);
  // The name "." is opened relative to the descriptor, so an invalid one fails with EBADF before
  // anything is read.
  EXPECT_FALSE(kp::folderNames(-1));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
