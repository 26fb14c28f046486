#include "tarnel/cache/basecachefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "shared/logging/logcapture.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/cache/tarneldownloaderror.h"

namespace kiv {
namespace {

const auto kSynced = [] { return true; };
const auto kNotSynced = [] { return false; };

struct BaseCacheFileTest : ::testing::Test {
  explicit BaseCacheFileTest(
      std::chrono::milliseconds downloadWait = CacheFileDependencies::kDefaultDownloadWait)
      : fixture(downloadWait) {}

  std::shared_ptr<FpeCacheFile> record(std::uint64_t size) {
    return std::make_shared<FpeCacheFile>(fixture.dependencies, InodeId(3), "data", size, IntervalSet());
  }

  test::CacheFixture fixture;
  CheckableMutex engineMutex;
  CheckableMutexLock lock{engineMutex};
};

TEST_F(BaseCacheFileTest, BytesThatAreHereNeedNoRequest) {
  auto file = record(100);
  file->writeRemoteData(ConstBuffer(std::string(50, 'a')), 0, lock);
  EXPECT_NO_THROW(file->waitForInterval(Interval::right_open(10, 50), kNotSynced, lock, "Finder"));
  EXPECT_NO_THROW(record(0)->downloadData(kNotSynced, lock));
  EXPECT_TRUE(fixture.downloader.scheduled.empty());
  EXPECT_TRUE(lock.owns_lock());
}

TEST_F(BaseCacheFileTest, MissingBytesOfAnUnsyncedFileAreRefusedBeforeAnyRequest) {
  EXPECT_THROW(record(100)->downloadData(kNotSynced, lock), FileIsNotASyncableFileException);
  EXPECT_TRUE(fixture.downloader.scheduled.empty());
}

TEST_F(BaseCacheFileTest, EagerDownloads) {
  auto complete = record(0);
  EXPECT_THROW(complete->scheduleEagerDownload(kNotSynced, "c"), FileIsNotASyncableFileException);
  complete->scheduleEagerDownload(kSynced, "c");
  EXPECT_TRUE(fixture.downloader.scheduled.empty());

  record(70)->scheduleEagerDownload(kSynced, "cookie");
  ASSERT_EQ(fixture.downloader.scheduled.size(), 1u);
  const auto& request = fixture.downloader.scheduled[0];
  EXPECT_EQ(request.inodeId, InodeId(3));
  EXPECT_EQ(request.size, 70u);
  EXPECT_EQ(request.itemType, ItemType::FILE);
  EXPECT_EQ(request.reason, DownloadReason::EAGER);
  EXPECT_EQ(request.processName, "");
  EXPECT_EQ(request.cookie, "cookie");
}

TEST_F(BaseCacheFileTest, DataFromAnotherThreadEndsTheWait) {
  auto file = record(6);
  std::thread sender([&] {
    // Delivers once the request is out, as the sync application's server thread would.
    ASSERT_TRUE(test::waitUntil([&] {
      std::lock_guard<CheckableMutex> guard(engineMutex);
      if (fixture.downloader.scheduled.empty()) {
        return false;
      }
      CheckableMutexLock senderLock(engineMutex, std::adopt_lock);
      file->writeRemoteData(ConstBuffer("abc", 3), 0, senderLock);
      file->writeRemoteData(ConstBuffer("def", 3), 3, senderLock);
      senderLock.release();
      return true;
    }));
  });
  file->waitForInterval(Interval::right_open(0, 6), kSynced, lock, "TextEdit");
  sender.join();
  ASSERT_EQ(fixture.downloader.scheduled.size(), 1u);
  EXPECT_EQ(fixture.downloader.scheduled[0].reason, DownloadReason::ON_DEMAND);
  EXPECT_EQ(fixture.downloader.scheduled[0].processName, "TextEdit");
  EXPECT_FALSE(fixture.downloader.scheduled[0].cookie);
  EXPECT_EQ(fixture.readFile("data"), "abcdef");
}

TEST_F(BaseCacheFileTest, RecordedErrorsBecomeTheirExceptions) {
  auto file = record(10);
  const auto failWith = [&](TarnelDownloadError error) {
    fixture.downloader.onSchedule = [&, error](const ScheduleDownloadParams&) {
      file->reportDownloadError(FullDownloadError{error, std::nullopt}, lock);
    };
  };
  const auto expectThrow = [&](TarnelDownloadError error, auto exceptionType) {
    failWith(error);
    try {
      file->downloadData(kSynced, lock);
      ADD_FAILURE() << "no exception for error " << static_cast<int>(error);
    } catch (const decltype(exceptionType)& e) {
      EXPECT_EQ(*boost::get_error_info<exceptionInodeIdObject>(e), 3u);
    }
  };
  expectThrow(TarnelDownloadError::ReadWriteFailure, ReadWriteFailureException());
  expectThrow(TarnelDownloadError::InsufficientPermissions, InsufficientPermissionsException());
  expectThrow(TarnelDownloadError::VersionMismatch, VersionMismatchException());
  expectThrow(TarnelDownloadError::ExitSignalled, ExitSignalledException());
  expectThrow(TarnelDownloadError::OutOfSpace, CacheOutOfSpaceException());
  expectThrow(TarnelDownloadError::Offline, OfflineException());
  // Every wait starts without the error of the last one.
  EXPECT_EQ(fixture.downloader.scheduled.size(), 6u);
}

TEST_F(BaseCacheFileTest, AnExitSignalThatAlreadyFiredEndsTheWaitAfterTheRequest) {
  fixture.exitSignal("test", boost::none);
  EXPECT_THROW(record(10)->downloadData(kSynced, lock), ExitSignalledException);
  EXPECT_EQ(fixture.downloader.scheduled.size(), 1u);
  EXPECT_TRUE(lock.owns_lock());
}

TEST_F(BaseCacheFileTest, AnExitSignalFromAnotherThreadEndsTheWait) {
  test::LogCapture log;
  auto file = record(10);
  std::thread firing;
  fixture.downloader.onSchedule = [&](const ScheduleDownloadParams&) {
    firing = std::thread([this] { fixture.exitSignal("stop", boost::none); });
  };
  EXPECT_THROW(file->downloadData(kSynced, lock), ExitSignalledException);
  firing.join();
  EXPECT_GE(log.find("Exit signalled during interval read for: [0,10) for inodeId: 3"), 0);
}

struct ShortWaitTest : BaseCacheFileTest {
  ShortWaitTest() : BaseCacheFileTest(std::chrono::milliseconds(20)) {}
};

TEST_F(ShortWaitTest, AWaitWithoutProgressTimesOutAndKeepsTheRequest) {
  test::LogCapture log;
  auto file = record(100);
  EXPECT_THROW(file->waitForInterval(Interval::right_open(0, 100), kSynced, lock, ""), FSTimeoutException);
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_GE(log.find("Interval timeout for: [0,100) for inodeId: 3"), 0);
  EXPECT_TRUE(fixture.downloader.cancelled.empty());
}

TEST_F(BaseCacheFileTest, WrittenBytesGrowTheExtentAndAskOnlyForNewRoom) {
  auto file = record(0);
  file->writeRemoteData(ConstBuffer(std::string(30, 'a')), 0, lock);
  fixture.checker.asked.clear();
  const struct {
    std::uint64_t offset;
    std::size_t length;
    std::vector<std::uint64_t> asked;
    std::uint64_t grown;
  } cases[] = {
      {10, 20, {}, 0},
      {25, 20, {15}, 15},
      {100, 10, {65}, 65},
  };
  for (const auto& c : cases) {
    fixture.checker.asked.clear();
    EXPECT_EQ(file->writeRemoteData(ConstBuffer(std::string(c.length, 'b')), c.offset, lock), c.grown)
        << c.offset;
    EXPECT_EQ(fixture.checker.asked, c.asked) << c.offset;
  }
  EXPECT_EQ(file->getSize(), 110u);
  EXPECT_EQ(file->getAge(), fixture.clock.now());
}

// The first chunk of a file takes the room for all of it where the cache has it; the file still
// shows only the bytes received, which is what a restart takes for the data that is there.
TEST_F(BaseCacheFileTest, TheFirstChunkReservesTheWholeFileWhereThereIsRoom) {
  constexpr std::uint64_t kSize = 4 << 20;
  constexpr std::size_t kChunk = 64 << 10;
  const auto blocksOf = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat((fixture.dir.path() / name).c_str(), &st), 0) << name;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  {
    const int probe = ::open((fixture.dir.path() / "probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool supported = ::fallocate(probe, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
    ::close(probe);
    if (!supported) {
      GTEST_SKIP() << "the test folder's file system allocates no room ahead";
    }
  }
  const struct {
    const char* name;
    std::optional<std::uint64_t> limit;
    bool reserved;
  } cases[] = {
      {"room", std::nullopt, true},
      {"no room for all of it", kSize - 1, false},
  };
  for (const auto& c : cases) {
    fixture.checker.limit = c.limit;
    auto file =
        std::make_shared<FpeCacheFile>(fixture.dependencies, InodeId(3), c.name, kSize, IntervalSet());
    file->writeRemoteData(ConstBuffer(std::string(kChunk, 'a')), 0, lock);
    file->writeRemoteData(ConstBuffer(std::string(kChunk, 'b')), kChunk, lock);
    file->reportDownloadComplete();
    EXPECT_EQ(fixture.readFile(c.name), std::string(kChunk, 'a') + std::string(kChunk, 'b')) << c.name;
    EXPECT_EQ(blocksOf(c.name) >= kSize, c.reserved) << c.name;
  }
}

TEST_F(BaseCacheFileTest, AFullCacheStoresNothingOfTheWrite) {
  auto file = record(100);
  file->writeRemoteData(ConstBuffer(std::string(30, 'a')), 0, lock);
  fixture.checker.limit = 79;
  EXPECT_THROW(file->writeRemoteData(ConstBuffer(std::string(10, 'b')), 100, lock), CacheOutOfSpaceException);
  EXPECT_EQ(fixture.checker.asked.back(), 80u);
  EXPECT_EQ(file->getCachedSizeFromIntervals(), 30u);
  EXPECT_EQ(file->getSize(), 100u);
  file->reportDownloadComplete();
  EXPECT_EQ(fixture.readFile("data")->size(), 30u);

  EXPECT_THROW(file->writeRemoteData(ConstBuffer("x", 1), ~std::uint64_t(0), lock),
               CacheFileOperationFailedException);
}

}  // namespace
}  // namespace kiv
