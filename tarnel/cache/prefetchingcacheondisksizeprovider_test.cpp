#include "tarnel/cache/prefetchingcacheondisksizeprovider.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <thread>

#include "shared/logging/logcapture.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;

struct SizeProviderTest : ::testing::Test {
  test::TempDir temp;
  // Upper-case letters in the folder name let lookups differ from it only in case.
  fs::path dir = fs::path(temp.path().string()) / "CacheDir";

  SizeProviderTest() { fs::create_directory(dir); }

  void write(const std::string& name, std::size_t size) {
    std::ofstream(dir.string() + "/" + name, std::ios::binary) << std::string(size, 'x');
  }
  static void finish(const PrefetchingCacheOnDiskSizeProvider& provider) {
    ASSERT_TRUE(test::waitUntil([&] { return provider.isListingFinished(); }));
  }
};

std::size_t threadCount() {
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/self/task"), end; it != end; ++it) {
    ++n;
  }
  return n;
}

TEST_F(SizeProviderTest, AnswersFromTheListingOnceComplete) {
  write("a", 3);
  write("b", 0);
  PrefetchingCacheOnDiskSizeProvider provider(dir, 100000);
  finish(provider);
  // The listing, not the disk, answers from now on.
  fs::remove(dir / "a");
  write("late", 5);
  EXPECT_EQ(provider.getSizeIfExists(dir / "a"), 3u);
  EXPECT_EQ(provider.getSizeIfExists(dir / "b"), 0u);
  EXPECT_EQ(provider.getSizeIfExists(dir / "late"), std::nullopt);
  // The folder matches ignoring case; a file name does not.
  const fs::path upper = boost::algorithm::to_upper_copy(dir.string());
  EXPECT_EQ(provider.getSizeIfExists(upper / "a"), 3u);
  write("A", 7);
  EXPECT_EQ(provider.getSizeIfExists(dir / "A"), std::nullopt);
  // Another folder is read from the disk.
  EXPECT_EQ(provider.getSizeIfExists(fs::path(temp.path().string()) / "missing"), std::nullopt);
  // Other spellings of a path in the folder are split as paths: the name is what counts.
  EXPECT_EQ(provider.getSizeIfExists(dir.string() + "//a"), 3u);
  EXPECT_EQ(provider.getSizeIfExists(dir / "."), std::nullopt);
  EXPECT_EQ(provider.getSizeIfExists(dir.string() + "/"), std::nullopt);
}

TEST_F(SizeProviderTest, AMissingFolderAnswersAbsentForItsFiles) {
  fs::remove(dir);
  PrefetchingCacheOnDiskSizeProvider provider(dir, 100000);
  finish(provider);
  fs::create_directory(dir);
  write("made-later", 4);
  EXPECT_EQ(provider.getSizeIfExists(dir / "made-later"), std::nullopt);
}

TEST_F(SizeProviderTest, TheLimitLeavesTheRestToTheDisk) {
  for (int i = 0; i < 5; ++i) {
    write("f" + std::to_string(i), static_cast<std::size_t>(i) + 1);
  }
  PrefetchingCacheOnDiskSizeProvider provider(dir, 3);
  finish(provider);
  int fromListing = 0;
  for (int i = 0; i < 5; ++i) {
    fs::remove(dir / ("f" + std::to_string(i)));
  }
  for (int i = 0; i < 5; ++i) {
    const auto size = provider.getSizeIfExists(dir / ("f" + std::to_string(i)));
    if (size) {
      EXPECT_EQ(*size, static_cast<std::uint64_t>(i) + 1);
      ++fromListing;
    }
  }
  EXPECT_EQ(fromListing, 3);
  write("late", 9);  // an unfinished listing does not know all names
  EXPECT_EQ(provider.getSizeIfExists(dir / "late"), 9u);
}

// A folder where a data file belongs cannot be sized, whether the listing reached it or not:
// the answer must not depend on how far the listing got.
TEST_F(SizeProviderTest, SubfoldersAreNotListedAndCannotBeSized) {
  fs::create_directory(dir / "sub");
  std::ofstream((dir / "sub" / "inner").string()) << "12";
  PrefetchingCacheOnDiskSizeProvider provider(dir, 100000);
  finish(provider);
  EXPECT_EQ(provider.getSizeIfExists(dir / "sub" / "inner"), 2u);
  EXPECT_THROW(provider.getSizeIfExists(dir / "sub"), fs::filesystem_error);
  EXPECT_THROW(CacheOnDiskSizeProvider::getSizeFromDiskIfExists(dir / "sub"), fs::filesystem_error);
}

TEST_F(SizeProviderTest, ABrokenLinkEndsTheListingWithAWarning) {
  test::LogCapture log;
  fs::create_symlink(dir / "nowhere", dir / "broken");
  PrefetchingCacheOnDiskSizeProvider provider(dir, 100000);
  finish(provider);
  EXPECT_GE(log.find("Failed to cache file entries for "), 0);
  write("late", 2);
  EXPECT_EQ(provider.getSizeIfExists(dir / "late"), 2u);
  EXPECT_EQ(provider.getSizeIfExists(dir / "broken"), std::nullopt);
}

TEST_F(SizeProviderTest, TheListingThreadEndsWithTheProvider) {
  for (int i = 0; i < 3000; ++i) {
    write("f" + std::to_string(i), 1);
  }
  // ThreadSanitizer starts a helper thread of its own with the process's first thread, which
  // would count as one left over: one thread started and joined first puts it in the count.
  std::thread([] {}).join();
  const std::size_t before = threadCount();
  for (int round = 0; round < 20; ++round) {
    PrefetchingCacheOnDiskSizeProvider provider(dir, 100000);
    EXPECT_EQ(provider.getSizeIfExists(dir / "f1"), 1u);
  }
  // A joined thread leaves the task list a moment after the join.
  EXPECT_TRUE(test::waitUntil([&] { return threadCount() == before; }));
}

}  // namespace
}  // namespace kiv
