// Staging contents into the domain's temporary folder: a move that never replaces what is there
// and never follows a link.
#include "FileProviderExt/contentstaging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "FileProviderExt/fperror.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

namespace fs = std::filesystem;

// Each test gets its own pair of roots: items start below source_ / "in" and are staged into temp_
// / "tmp". The constructor makes both folders because the move creates no missing parents.
class ContentStagingTest : public ::testing::Test {
 protected:
  ContentStagingTest() {
    fs::create_directories(source_ / "in");
    fs::create_directories(temp_ / "tmp");
  }
  static std::string contentsOf(const fs::path& path) { return kiv::test::readFile(path); }
  kiv::test::TempDir source_;
  kiv::test::TempDir temp_;
};

TEST_F(ContentStagingTest, MovesAFileAndReportsItsSize) {
  std::ofstream(source_ / "in" / "a.txt") << "hello";
  const auto staged = moveFileToTempFolder(source_ / "in" / "a.txt", temp_ / "tmp");
  // The returned path is the staging folder plus the source's last component; the "in" folder is
  // not carried over.
  EXPECT_EQ(staged, temp_ / "tmp" / "a.txt");
  EXPECT_FALSE(fs::exists(source_ / "in" / "a.txt"));
  EXPECT_EQ(contentsOf(staged), "hello");
  EXPECT_EQ(getContentSize(staged), 5);
  EXPECT_FALSE(isDirectory(staged));
  const ContentFacts facts = readContentFacts(staged);
  EXPECT_FALSE(facts.directory);
  EXPECT_EQ(facts.size, 5);
}

TEST_F(ContentStagingTest, NeverReplacesAnEntryOfTheSameName) {
  // The two files differ in content, so the checks at the end can tell which one survived at each
  // path.
  std::ofstream(source_ / "in" / "a.txt") << "new";
  std::ofstream(temp_ / "tmp" / "a.txt") << "already staged";
  try {
    moveFileToTempFolder(source_ / "in" / "a.txt", temp_ / "tmp");
    ADD_FAILURE() << "no error";
  } catch (const FpeError& e) {
    EXPECT_EQ(e.domain(), "NSCocoaErrorDomain");
    // The target exists, so the rename fails with EEXIST, which is reported as 516 and not as the
    // general write error 512.
    EXPECT_EQ(e.code(), 516);
  }
  EXPECT_EQ(contentsOf(temp_ / "tmp" / "a.txt"), "already staged");
  // A refused move must also leave the source in place; looking at the target alone would miss
  // lost contents.
  EXPECT_EQ(contentsOf(source_ / "in" / "a.txt"), "new");
}

TEST_F(ContentStagingTest, ALinkMovesAsTheLinkAndAFolderCountsAsOne) {
  std::ofstream(source_ / "secret") << "not to be moved";
  fs::create_symlink(source_ / "secret", source_ / "in" / "link");
  const auto staged = moveFileToTempFolder(source_ / "in" / "link", temp_ / "tmp");
  // symlink_status looks at the entry itself, where a plain status would follow the link and
  // report a regular file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(staged)));
  EXPECT_EQ(contentsOf(source_ / "secret"), "not to be moved");
  EXPECT_FALSE(isDirectory(staged));

  // The nested folder shows that a directory is moved together with what it holds.
  fs::create_directories(source_ / "in" / "Doc.pages" / "Data");
  const auto package = moveFileToTempFolder(source_ / "in" / "Doc.pages", temp_ / "tmp");
  EXPECT_TRUE(isDirectory(package));
  EXPECT_TRUE(readContentFacts(package).directory);
  EXPECT_TRUE(fs::is_directory(package / "Data"));

  // A link to a folder is a link, not a folder.
  fs::create_directory_symlink(source_ / "in", source_ / "folderLink");
  EXPECT_FALSE(readContentFacts(source_ / "folderLink").directory);
  EXPECT_FALSE(isDirectory(source_ / "folderLink"));
}

TEST_F(ContentStagingTest, MissingSourcesAndNamelessPathsAreErrors) {
  EXPECT_THROW(moveFileToTempFolder(source_ / "in" / "missing", temp_ / "tmp"), FpeError);
  // This path has the last component "..", so it is refused by its name before any rename is
  // tried.
  EXPECT_THROW(moveFileToTempFolder(source_ / "in" / "..", temp_ / "tmp"), FpeError);
  EXPECT_THROW(getContentSize(source_ / "in" / "missing"), FpeError);
  EXPECT_THROW(readContentFacts(source_ / "in" / "missing"), FpeError);
  // The refused ".." must not have moved or removed the tree it refers to.
  EXPECT_TRUE(fs::is_directory(source_ / "in"));
}

}  // namespace
}  // namespace kiv::extension
