/*
 * Pins down how a data file of the cache is named, written, resized and removed. The tests of ids
 * and paths build a CacheDataCore and touch no disk. The others make a CacheData over the
 * fixture's temporary folder, pass the fixture's lock to each write and look at the result through
 * the file system. A write leaves its stream open, so the tests that read contents back call
 * closeFileStream first.
 */
#include "tarnel/cache/cachedatacore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/cache/cachedata.h"
#include "tarnel/cache/cachetestsupport.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;

// The order of the members matters: lock is built from engineMutex and folderPath from dir, so
// each must be declared after its source.
struct CacheDataTest : ::testing::Test {
  test::TempDir dir;
  CheckableMutex engineMutex;
  CheckableMutexLock lock{engineMutex};

  const fs::path folderPath{dir.path().string()};
  fs::path folder() const { return folderPath; }
  CacheData data(const std::string& id) { return CacheData(folderPath, id); }
};

TEST(CacheDataCoreId, IdsAreFreshVersion4UuidsInLowercase) {
  // The fixed 4 is the version digit, and [89ab] admits the four digits whose top two bits are 10,
  // the variant of standard UUIDs.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = CacheDataCore::createCacheId();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
}

// Ids of the cache's own form are kept as their bytes, any other as text: each must come back
// exactly, also after being replaced by an id of the other kind.
TEST_F(CacheDataTest, IdsComeBackExactlyAsGiven) {
  const std::vector<std::string> ids = {
      CacheDataCore::createCacheId(),
      "00000000-0000-4000-8000-000000000000",
      "ffffffff-ffff-4fff-bfff-ffffffffffff",
      "0123ABCD-0000-4000-8000-000000000000",   // capitals
      "0123abcd-0000-4000-8000-00000000000",    // one digit short
      "0123abcd-0000-4000-8000-0000000000000",  // one digit long
      "0123abcd_0000-4000-8000-000000000000",   // no dash where one belongs
      "0123abcg-0000-4000-8000-000000000000",   // not a hexadecimal digit
      "12345",                                  // the inode id of the oldest records
      "",
      std::string("a\0b", 3),
      std::string(300, 'x'),
  };
  // Twelve ids give 144 ordered pairs, so each form replaces each other form and also itself.
  for (const std::string& first : ids) {
    for (const std::string& second : ids) {
      const fs::path cache("/cache");
      CacheDataCore core(cache, first);
      EXPECT_EQ(core.getCacheDataId(), first);
      core.setCacheDataId(second);
      EXPECT_EQ(core.getCacheDataId(), second) << first;
      // The native strings are compared because path equality goes by elements and would overlook
      // a doubled separator.
      EXPECT_EQ(core.getCacheFilePath().native(), (fs::path("/cache") / fs::path(second)).native());
    }
  }
}

TEST_F(CacheDataTest, PathFollowsTheDirectory) {
  fs::path current = "/first";
  CacheDataCore core(current, "abc");
  EXPECT_EQ(core.getCacheFilePath(), fs::path("/first/abc"));
  // The core is not told of the change; it must ask for its directory again on each call instead
  // of keeping the first answer.
  current = "/second";
  EXPECT_EQ(core.getCacheFilePath(), fs::path("/second/abc"));
}

// The expected value comes from the path operator itself, so the test does not settle how an
// absolute id such as "/abc" joins, only that both ways agree.
TEST_F(CacheDataTest, PathJoinsFolderAndIdAsThePathOperatorDoes) {
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {"/first", "abc"}, {"/first/", "abc"},       {"", "abc"},
      {"/first", ""},    {"/first", "/abc"},       {"/first", std::string("a\0b", 3)},
      {"first", "abc"},  {"/first", "1234567890"},
  };
  for (const auto& [folder, id] : cases) {
    CacheDataCore core(folder, id);
    EXPECT_EQ(core.getCacheFilePath().native(), (folder / fs::path(id)).native()) << folder << " " << id;
  }
}

TEST_F(CacheDataTest, WritingIntoAMissingFileCreatesItPrivateWithAZeroPrefix) {
  CacheData cache = data("f1");
  EXPECT_FALSE(cache.exists());
  // Starting at 100 in a missing file leaves a gap of 100 bytes that reads as zeros, so the size
  // becomes 110.
  cache.write(ConstBuffer("0123456789", 10), Interval::right_open(100, 110), lock);
  EXPECT_TRUE(cache.isFileStreamOpen());
  cache.closeFileStream();

  const std::string contents = test::readFile(dir / "f1");
  ASSERT_EQ(contents.size(), 110u);
  EXPECT_EQ(contents.substr(0, 100), std::string(100, '\0'));
  EXPECT_EQ(contents.substr(100), "0123456789");

  struct stat st {};
  ASSERT_EQ(::stat((dir / "f1").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CacheDataTest, AChunkOfSeveralMiBLandsWholeAtItsOffset) {
  // Chunks this large go to the file in several writes; each must continue where the last ended.
  std::string chunk(4 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    // The bytes start 0, 30, 61 and each differs from its neighbour, so data shifted by one byte
    // would not compare equal.
    chunk[i] = static_cast<char>((i * 7919) >> 8);
  }
  CacheData cache = data("f4");
  cache.write(ConstBuffer(chunk.data(), chunk.size()), Interval::right_open(3, 3 + chunk.size()), lock);
  cache.closeFileStream();
  const std::string contents = test::readFile(dir / "f4");
  ASSERT_EQ(contents.size(), chunk.size() + 3);
  EXPECT_EQ(contents.substr(0, 3), std::string(3, '\0'));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of over 4 MiB.
  EXPECT_TRUE(contents.substr(3) == chunk);
}

TEST_F(CacheDataTest, WritesOfOneDownloadGoThroughOneOpenStream) {
  CacheData cache = data("f2");
  cache.write(ConstBuffer("abc", 3), Interval::right_open(0, 3), lock);
  // A write that opened the file again would bring the removed name back.
  fs::remove(folder() / "f2");
  // An open descriptor stays writable after its name is removed, so this write succeeds without a
  // visible file.
  cache.write(ConstBuffer("def", 3), Interval::right_open(3, 6), lock);
  EXPECT_FALSE(fs::exists(folder() / "f2"));
  cache.closeFileStream();
}

TEST_F(CacheDataTest, ResizeCreatesTruncatesAndExtends) {
  CacheData missing = data("r0");
  missing.resizeImpl(0);
  EXPECT_TRUE(fs::exists(dir.path().string() + "/r0"));
  EXPECT_EQ(fs::file_size(folder() / "r0"), 0u);
  EXPECT_FALSE(missing.isFileStreamOpen());

  CacheData open = data("r1");
  open.write(ConstBuffer("0123456789", 10), Interval::right_open(0, 10), lock);
  open.resizeImpl(4);
  EXPECT_TRUE(open.isFileStreamOpen());  // opened again after the change
  // Leaves a gap at offsets 4 and 5. It must read as zeros, not as the old "45", which shows that
  // the resize really cut the file.
  open.write(ConstBuffer("xy", 2), Interval::right_open(6, 8), lock);
  open.closeFileStream();
  // The length 8 is given because the literal holds zero bytes, at which the string would
  // otherwise end.
  EXPECT_EQ(test::readFile(dir / "r1"), std::string("0123\0\0xy", 8));
}

TEST_F(CacheDataTest, ClearRemovesTheFileAndToleratesAMissingOne) {
  CacheData never = data("c0");
  EXPECT_NO_THROW(never.clear());

  CacheData written = data("c1");
  // Leaves the stream open, so clear has both a descriptor to close and a file to remove.
  written.write(ConstBuffer("x", 1), Interval::right_open(0, 1), lock);
  written.clear();
  EXPECT_FALSE(written.isFileStreamOpen());
  EXPECT_FALSE(fs::exists(folder() / "c1"));
}

TEST_F(CacheDataTest, ExistsFollowsLinksAndCountsFolders) {
  fs::create_directory(folder() / "folder");
  // The link itself exists but its target does not; following it must give "not there".
  fs::create_symlink(folder() / "nowhere", folder() / "broken");
  EXPECT_TRUE(data("folder").exists());
  EXPECT_FALSE(data("broken").exists());
  EXPECT_FALSE(data("absent").exists());
}

TEST_F(CacheDataTest, ErrorsOfTheFileSystemPropagate) {
  fs::create_directory(folder() / "dir");
  CacheData onFolder = data("dir");
  // A folder cannot be opened for writing, so the error comes from opening the stream, before any
  // byte is written.
  EXPECT_THROW(onFolder.write(ConstBuffer("x", 1), Interval::right_open(0, 1), lock), fs::filesystem_error);
  fs::create_directory(folder() / "full");
  // The temporary stream closes at the end of the statement, so the folder is no longer empty when
  // clear tries to remove it.
  std::ofstream(dir.path() / "full" / "inside") << "x";
  EXPECT_THROW(data("full").clear(), fs::filesystem_error);
}

}  // namespace
}  // namespace kiv
