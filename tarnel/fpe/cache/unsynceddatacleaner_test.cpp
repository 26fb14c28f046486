/*
 * Tests the entry names by themselves and then the clean-up on a real folder. The fixture makes
 * file nodes with cache records, clean or dirty, and puts small plain files in place of the hard
 * links, which is enough because the clean-up goes by names and does not read an entry's contents.
 * The tests then compare the names left in the folder and count the warnings logged after a mark.
 */
#include "tarnel/fpe/cache/unsynceddatacleaner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <set>
#include <string>

#include "tarnel/fpe/cache/fpe/fpecachepolicy_testsupport.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;

TEST(DirtyDataCacheCleanerNamesTest, TheInodeGoesBetweenTheStemAndEveryExtension) {
  EXPECT_EQ(DirtyDataCacheCleaner::generateCacheFileName("report.final.docx", InodeId(4711)),
            "report_4711.final.docx");
  EXPECT_EQ(DirtyDataCacheCleaner::generateCacheFileName("README", InodeId(7)), "README_7");
  EXPECT_EQ(DirtyDataCacheCleaner::generateCacheFileName("Docs/notes.txt", InodeId(12)), "notes_12.txt");

  const struct {
    const char* name;
    bool valid;
    std::uint64_t inode;
  } cases[] = {
      {"notes_12.txt", true, 12},
      {"/some/folder/notes_12.txt", true, 12},
      {"my_file_12.tar.gz", true, 12},  // every extension goes before the last "_" is looked for
      {"report_4711.final.docx", true, 4711},
      {"README_7", true, 7},
      {"notes.txt", false, 0},
      {"notes_.txt", false, 0},
      {"notes_12a.txt", false, 0},
      {"notes_ 12.txt", false, 0},
      {"notes_99999999999999999999.txt", false, 0},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    // A value that no case expects, so that a failed extraction must be seen to reset it to 0.
    InodeId inodeId(555);
    EXPECT_EQ(DirtyDataCacheCleaner::extractInodeIdFromCacheFileName(c.name, inodeId), c.valid) << c.name;
    EXPECT_EQ(inodeId, InodeId(c.inode)) << c.name;
  }
}

// Joins the policy fixture with a folder of entries below its directory. `unsynced` is built from
// `f`, so `f` has to be declared first.
class DirtyDataCacheCleanerTest : public ::testing::Test {
 protected:
  DirtyDataCacheCleanerTest() {
    fs::create_directories(unsynced);
    ::chmod(unsynced.c_str(), 0700);
  }

  // A file under the root with a complete record, dirty or not.
  FSFilePtr file(const std::string& name, bool dirty) {
    FSFilePtr node = f.addCachedFile(name, 4, 4, f.clock.now());
    if (dirty) {
      f.records.at(node->getInodeId())->markCacheFileDirty();
    }
    return node;
  }
  void entry(const std::string& name) { std::ofstream((unsynced / name).string()) << "unsynced"; }
  // Joins the parts by itself, so that the expected names do not depend on the generator under
  // test.
  std::string entryOf(const std::string& stem, const MacFSNode& node, const std::string& extension) const {
    return stem + "_" + std::to_string(node.getInodeId().get()) + extension;
  }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (fs::directory_iterator it(unsynced), end; it != end; ++it) {
      names.insert(it->path().filename().string());
    }
    return names;
  }
  void runCleaner(bool logMissingDirectory = false) {
    // The clean-up takes the engine mutex itself, so the fixture's lock is let go for the call and
    // taken again afterwards.
    f.lock.unlock();
    DirtyDataCacheCleaner::cleanUpStaleCacheFiles(unsynced, f.engineMutex, *f.tree, *f.cache,
                                                  logMissingDirectory);
    f.lock.lock();
  }

  test::FpeCachePolicyFixture f;
  const fs::path unsynced = fs::path((f.dir.path() / "unsyncedFiles").string());
};

TEST_F(DirtyDataCacheCleanerTest, StaleEntriesGoAndEntriesOfFilesWithUnsyncedChangesStay) {
  const FSFilePtr dirty = file("notes.txt", true);
  const FSFilePtr clean = file("plain.txt", false);
  // This name has an underscore and two extensions of its own, so its inode is found only if both
  // are handled.
  const FSFilePtr dirtyArchive = file("my_file.tar.gz", true);
  const FSFilePtr renamed = file("new name.txt", false);
  const FSFolderPtr folder = f.tree->addFolder(f.tree->getFileTree().getRootFolder(), "Docs", {});
  const FSFilePtr withoutRecord = f.tree->addFile(f.tree->getFileTree().getRootFolder(), "bare.txt", {});
  f.build();

  const std::set<std::string> kept = {
      entryOf("notes", *dirty, ".txt"),
      entryOf("my_file", *dirtyArchive, ".tar.gz"),
      // Named after the file's old name: the entry derived from its present name is the one
      // looked for, so this one stays.
      entryOf("old name", *renamed, ".txt"),
      // Entries the cleaner cannot judge stay, with a warning each.
      entryOf("Docs", *folder, ""),
      entryOf("bare", *withoutRecord, ".txt"),
  };
  const std::set<std::string> removed = {
      entryOf("plain", *clean, ".txt"),
      "notes_99999.txt",  // no such inode
      "notes.txt",
      "notes_.txt",
      "notes_12a.txt",
  };
  for (const auto& name : kept) {
    entry(name);
  }
  for (const auto& name : removed) {
    entry(name);
  }

  const std::size_t mark = f.logMark();
  runCleaner();

  EXPECT_EQ(entries(), kept);
  // The three are notes.txt, notes_.txt and notes_12a.txt; notes_99999.txt has a valid name and
  // goes without a warning.
  EXPECT_EQ(f.logCount("Invalid Hard Link Name: ", mark, logging::Level::warning), 3);
  EXPECT_EQ(f.logCount("Invalid Hard Link Name: \"" + (unsynced / "notes_12a.txt").string() + "\"", mark), 1);
  // One is for the inode that belongs to a folder and one for the file without a cache record:
  // both end in an exception, and the entries stay.
  EXPECT_EQ(f.logCount("Error in deleting stale hard link ", mark, logging::Level::warning), 2);
  EXPECT_EQ(f.logCount("", mark, logging::Level::warning), 5);  // nothing else went wrong
}

TEST_F(DirtyDataCacheCleanerTest, AMissingFolderIsCreatedOwnerOnlyAndReportedOnlyWhenAsked) {
  f.build();
  for (const bool logMissingDirectory : {false, true}) {
    // The folder exists at the start of both rounds, made by the constructor or by the round
    // before, so it has to go first.
    fs::remove_all(unsynced);
    const std::size_t mark = f.logMark();
    runCleaner(logMissingDirectory);
    // The empty prefix counts all warnings, so creating the folder must not log one of its own.
    EXPECT_EQ(f.logCount("", mark, logging::Level::warning), logMissingDirectory ? 1 : 0);
    EXPECT_EQ(f.logCount("Error in deleting stale hard links error: ", mark, logging::Level::warning),
              logMissingDirectory ? 1 : 0);
    struct stat info {};
    ASSERT_EQ(::stat(unsynced.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask also covers the set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << logMissingDirectory;
  }
}

TEST_F(DirtyDataCacheCleanerTest, RemoveCacheFileDeletesTheEntryOfTheFilesPresentName) {
  const FSFilePtr clean = file("plain.txt", false);
  f.build();
  entry(entryOf("plain", *clean, ".txt"));
  DirtyDataCacheCleaner::removeCacheFile(unsynced, *clean);
  EXPECT_TRUE(entries().empty());
  // Nothing there: nothing happens, nothing is reported.
  const std::size_t mark = f.logMark();
  DirtyDataCacheCleaner::removeCacheFile(unsynced, *clean);
  EXPECT_EQ(f.logCount("Hard Link", mark), 0);

  // Unlike removeCacheFile(), this function does report an entry that is not there.
  tryDeleteHardLink(unsynced / "gone.txt");
  EXPECT_EQ(f.logCount(
                "Failed to delete Hard Link for : \"" + (unsynced / "gone.txt").string() + "\" Error: ", mark,
                logging::Level::warning),
            1);
}

}  // namespace
}  // namespace kiv
