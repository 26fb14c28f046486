/*
 * Tests how chunks from a sync application reach the visible or the background cache through the
 * engine's receiver, and how a remote edit waits on the background copy. A test gives a node a
 * sized, empty record, schedules a download for it and hands the request id to the receiver; the
 * id leads to the inode, and the download's reason decides which cache takes the bytes. Results
 * are then read from the records in memory, the database rows, the data files, the log and the
 * recorded answers. These share one engine mutex: helpers lock it for themselves, chunks are sent
 * without holding it, and the edit check is called with it held.
 */
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarnel/cache/backgroundcachefile.h"
#include "tarnel/cache/backgroundcachefileinfo.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/database/tables/backgroundcachefilestable.h"
#include "tarnel/database/tables/cachefilestable.h"
#include "tarnel/fpe/cache/downloaderimpl.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

// Keeps the answers to sendFileDataAsync besides what the receiver's sender keeps.
class StatusRecordingIpcSender : public test::ReceiverIpcSender {
 public:
  // Appends in order of arrival, so that a test can match answers to chunks by index.
  void reportSendFileDataAsyncStatus(std::int64_t requestId, const SendFileDataAsyncStatus& status) override {
    std::lock_guard<std::mutex> guard(mutex_);
    statuses_.emplace_back(requestId, status);
  }
  // Returns a copy made under the mutex, so the caller can walk it without holding the lock.
  std::vector<std::pair<std::int64_t, SendFileDataAsyncStatus>> statuses() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return statuses_;
  }

 private:
  mutable std::mutex mutex_;  // guards statuses_
  std::vector<std::pair<std::int64_t, SendFileDataAsyncStatus>> statuses_;
};

// The sync application's side with the real download scheduler, so that request ids map to
// inodes and reason sets as in the engine.
struct SchedulingSyncSide {
  StatusRecordingIpcSender ipcSender;
  test::IdleProcessAggregator processes;
  // Its initializer uses the two members above, and members are initialized in declaration order,
  // so it has to stay below them.
  DownloaderImpl downloader{ipcSender, processes};
  test::TestAppOptions options;
};

// FpeEngineIpcReceiverFixture's receivers over the real download scheduler.
struct FileDataFixture : test::LoggedTempDir,
                         test::FpeCacheSurroundings,
                         SchedulingSyncSide,
                         test::FpeLocalDataManagerParts {
  // Bases are built in the order of the struct's base list, not of this initializer list. The
  // temporary folder must come first because two later bases take its path, and SchedulingSyncSide
  // must precede FpeLocalDataManagerParts, which is given its sender, scheduler and process list.
  FileDataFixture()
      : FpeCacheSurroundings(boost::filesystem::path(dir.path().string())),
        FpeLocalDataManagerParts(*this, boost::filesystem::path(dir.path().string()), ipcSender, downloader,
                                 processes) {
    receiverParts = std::make_unique<test::FpeIpcReceiverParts>(*this, *this, ipcSender, options);
    // Built second because it is given *receiverParts.
    engineParts = std::make_unique<test::FpeEngineIpcReceiverParts>(*this, *this, *receiverParts, ipcSender);
  }
  // Tears down in reverse order of construction, while the bases that both objects were built from
  // still exist.
  ~FileDataFixture() {
    engineParts.reset();
    receiverParts.reset();
  }

  FpeEngineIpcReceiver& engine() { return *engineParts->receiver; }

  std::unique_ptr<test::FpeIpcReceiverParts> receiverParts;
  std::unique_ptr<test::FpeEngineIpcReceiverParts> engineParts;
};

// The shared operation that the remote edit calls, reached from outside the class hierarchy.
struct Gate : FpeEngineIpcReceiver {
  // Naming the member through Gate gives access to it from a derived class, while the resulting
  // pointer can be applied to a plain FpeEngineIpcReceiver. No Gate object is created. The caller
  // passes the lock it already holds.
  static bool check(FpeEngineIpcReceiver& receiver, InodeId inodeId, std::uint64_t size,
                    const std::string& checksum, CheckableMutexLock& lock) {
    return (receiver.*(&Gate::checkBackgroundDownloadRequiredAndStartDownload))(inodeId, size, checksum,
                                                                                lock);
  }
};

std::string readAll(const boost::filesystem::path& path) {
  // No value from readFile becomes an empty string, so an expectation of "" does not tell an empty
  // file from one that gave no contents.
  return test::readFile(path).value_or(std::string());
}

class EngineIpcReceiverFileDataTest : public ::testing::Test {
 protected:
  // A file under the root with an empty record of `size` and the record's row.
  FSFilePtr file(const std::string& name, std::uint64_t size) {
    const FSFilePtr added = f.receiverParts->addFile(name);
    CheckableMutexLock lock(f.engineMutex);
    // This size is what the receiver measures chunks for the visible cache against, both to refuse
    // ranges and to see that the file is complete.
    f.cache->getCacheFilePtr(*added)->invalidateDataAndSetSize(size);
    return added;
  }
  std::int64_t request(const FSFilePtr& node, DownloadReason::type reason) {
    CheckableMutexLock lock(f.engineMutex);
    // The size in the request is 0, yet chunks are accepted up to the size of the cache record:
    // the limit does not come from the request.
    ScheduleDownloadParams params{node->getInodeId(), 0, ItemType::FILE, reason, "", std::nullopt};
    return static_cast<std::int64_t>(f.downloader.scheduleDownload(params));
  }
  // The intervals of the file's row, as a restart would load them.
  IntervalSet storedIntervals(const FSFilePtr& node) {
    CheckableMutexLock lock(f.engineMutex);
    // Loads into a fresh map, so the result shows what the table holds and nothing of the records
    // in memory. A file without a row makes `at` throw.
    InodeIdToCacheFileMap loaded;
    std::vector<std::shared_ptr<FpeCacheFile>> changed;
    std::vector<std::shared_ptr<FpeCacheFile>> deleted;
    f.database->cacheFilesTable().deserialize(f.dependencies, loaded, changed, deleted, false);
    return loaded.at(node->getInodeId())->getIntervals();
  }
  IntervalSet visibleIntervals(const FSFilePtr& node) {
    // Reads the record in memory; set against storedIntervals it shows what the row has not caught
    // up with.
    CheckableMutexLock lock(f.engineMutex);
    return f.cache->getCacheFile(*node).getIntervals();
  }

  // GoogleTest builds a new fixture object for each test, so records, requests and recorded
  // answers start empty.
  FileDataFixture f;
};

TEST_F(EngineIpcReceiverFileDataTest, ChunksLandInTheCacheAndCountAsDownloaded) {
  const FSFilePtr node = file("a.bin", 8);
  const std::int64_t id = request(node, DownloadReason::ON_DEMAND);
  f.engine().reportDownloadStarting(id);

  // The length is given because the literal begins with a zero byte, at which a constructor from a
  // C string would stop.
  const std::string second("\0\1\2\3", 4);  // any byte values
  // The second half goes first: chunks need not arrive in file order.
  f.engine().sendFileData(id, second, 4);
  f.engine().sendFileData(id, "abcd", 0);

  CheckableMutexLock lock(f.engineMutex);
  // [4, 8) and [0, 4) touch, so the set joins them into the single interval [0, 8).
  EXPECT_EQ(f.cache->getCacheFile(*node).getIntervals(), IntervalSet(Interval::right_open(0, 8)));
  EXPECT_EQ(f.cache->getCacheFile(*node).getCachedSizeFromIntervals(), 8u);
  EXPECT_EQ(readAll(f.cache->getCacheFilePath(*node)), "abcd" + second);
  // Receiving the last byte does not end the request; its id still maps to the inode.
  EXPECT_EQ(f.downloader.getInodeIdFromRequestId(static_cast<std::uint64_t>(id)), node->getInodeId());
}

// The row follows the record when a download passes a 64 MiB step of the file, at most once a
// second, and whenever the file is complete; in between only the record in memory counts the
// chunks.
TEST_F(EngineIpcReceiverFileDataTest, TheRowFollowsAtStepsAtMostOnceASecondAndAtCompletion) {
  constexpr std::int64_t kStep = 64 * 1024 * 1024;
  const FSFilePtr node = file("large.bin", 4 * kStep);
  const std::int64_t id = request(node, DownloadReason::ON_DEMAND);

  f.engine().sendFileData(id, "abcd", 0);
  EXPECT_EQ(visibleIntervals(node), IntervalSet(Interval::right_open(0, 4)));
  // The row already exists from file(), but has no intervals yet: 4 bytes at the start pass no
  // step.
  EXPECT_TRUE(storedIntervals(node).empty());

  // Covers [kStep - 2, kStep + 2), that is bytes 67108862 to 67108865, so the chunk straddles the
  // boundary at 67108864.
  f.engine().sendFileData(id, "efgh", kStep - 2);  // passes the first step
  IntervalSet passed;
  passed.add(Interval::right_open(0, 4));
  passed.add(Interval::right_open(kStep - 2, kStep + 2));
  // The write stores the whole record, including the first chunk that had been counted in memory
  // only.
  EXPECT_EQ(storedIntervals(node), passed);

  // Lies wholly inside the second step, so no boundary is passed and the row stays as it was.
  f.engine().sendFileData(id, "ijkl", kStep + 10);
  EXPECT_EQ(storedIntervals(node), passed);

  // The next step within the second passes in memory only; the one after a second is stored.
  f.engine().sendFileData(id, "mnop", 2 * kStep - 2);
  EXPECT_EQ(storedIntervals(node), passed);
  // The limit is measured on the engine's clock, which the test moves by hand, so no real waiting
  // is needed. Exactly one second is already enough.
  f.clock.advance(boost::chrono::seconds(1));
  f.engine().sendFileData(id, "qrst", 3 * kStep - 2);
  EXPECT_EQ(storedIntervals(node), visibleIntervals(node));
  // Five chunks of 4 bytes make 20: the two chunks skipped before, at kStep + 10 and 2 * kStep -
  // 2, are caught up by this one write.
  EXPECT_EQ(boost::icl::length(storedIntervals(node)), 20u);

  // A file completed within the second is stored all the same.
  const FSFilePtr small = file("small.bin", 8);
  const std::int64_t smallId = request(small, DownloadReason::ON_DEMAND);
  // Reaches the file's end but leaves the hole [0, 4), so the file is not complete and nothing is
  // stored. The clock has not moved since the last write for the large file.
  f.engine().sendFileData(smallId, "efgh", 4);
  EXPECT_TRUE(storedIntervals(small).empty());
  f.engine().sendFileData(smallId, "abcd", 0);  // completes the file
  EXPECT_EQ(storedIntervals(small), IntervalSet(Interval::right_open(0, 8)));
}

TEST_F(EngineIpcReceiverFileDataTest, ABackgroundChunkLeavesTheVisibleFileAlone) {
  const FSFilePtr node = file("offline.bin", 4);
  {
    CheckableMutexLock lock(f.engineMutex);
    node->setMarkForOffline(true);
    // The background copy needs its own record, with its own size, before a chunk can go into it.
    f.backgroundCache.createCacheFile(*node, 4);
  }
  // MFO_UPDATE is what sends the chunk to the background cache; the ON_DEMAND requests of the
  // other tests fill the visible one.
  const std::int64_t id = request(node, DownloadReason::MFO_UPDATE);
  // Taken before the chunk is sent, so that the later check looks at the file that was visible
  // beforehand.
  const auto visiblePath = [&] {
    CheckableMutexLock lock(f.engineMutex);
    return f.cache->getCacheFilePath(*node);
  }();

  f.engine().sendFileData(id, "wxyz", 0);

  CheckableMutexLock lock(f.engineMutex);
  EXPECT_EQ(f.backgroundCache.getOnDiskContentsSize(*node), 4u);
  EXPECT_EQ(readAll(f.backgroundCache.getCacheFilePtr(*node)->getCacheFilePath()), "wxyz");
  // The visible record still counts nothing as downloaded and keeps its size of 4, so the
  // background bytes were not booked to it.
  EXPECT_TRUE(f.cache->getCacheFile(*node).getIntervals().empty());
  EXPECT_EQ(f.cache->getCacheFile(*node).getSize(), 4u);
  EXPECT_EQ(readAll(visiblePath), "");
  EXPECT_TRUE(node->getMarkForOffline());
}

TEST_F(EngineIpcReceiverFileDataTest, AChunkForADeletedNodeEndsTheRequest) {
  const FSFilePtr node = file("gone.bin", 8);
  const std::int64_t id = request(node, DownloadReason::ON_DEMAND);
  {
    CheckableMutexLock lock(f.engineMutex);
    // Only the node goes; the request stays scheduled, and the next chunk finds an id whose inode
    // no longer has a node.
    f.tree->deleteNode(node);
  }

  f.engine().sendFileData(id, "abcd", 0);  // success for the sync application
  EXPECT_EQ(f.logs.count("Received remote data for a node that was deleted. Canceling the download request. "
                         "requestId: " +
                         std::to_string(id)),
            1);
  // The first chunk removed the request, so the same id is now unknown and the error does reach
  // the caller.
  EXPECT_EQ(test::fsErrorCodeIfAny([&] { f.engine().sendFileData(id, "efgh", 4); }),
            FSErrorCode::UNKNOWN_REQUEST_ID);
}

// Errors come back as statuses instead of exceptions, and a refused chunk does not end the
// request: the fourth chunk uses the same id as the refused third and is accepted.
TEST_F(EngineIpcReceiverFileDataTest, EveryAsyncChunkIsAnsweredOnce) {
  const FSFilePtr node = file("async.bin", 8);
  const std::int64_t id = request(node, DownloadReason::EAGER);

  f.engine().sendFileDataAsync(id, "abcd", 0);
  // This fixture has scheduled a single request, so id + 100 belongs to none.
  f.engine().sendFileDataAsync(id + 100, "efgh", 4);  // no such request
  f.engine().sendFileDataAsync(id, "efgh", -4);       // a range outside the file
  f.engine().sendFileDataAsync(id, "efgh", 4);

  // Read without waiting, which relies on each answer being recorded before its sendFileDataAsync
  // call returns.
  const auto statuses = f.ipcSender.statuses();
  ASSERT_EQ(statuses.size(), 4u);
  const std::vector<std::pair<SendFileDataAsyncStatusCode::type, std::optional<FSErrorCode::type>>> expected =
      {{SendFileDataAsyncStatusCode::CHUNK_ACK, std::nullopt},
       {SendFileDataAsyncStatusCode::CHUNK_ERROR, FSErrorCode::UNKNOWN_REQUEST_ID},
       {SendFileDataAsyncStatusCode::CHUNK_ERROR, FSErrorCode::ITEM_CONFLICT},
       {SendFileDataAsyncStatusCode::CHUNK_ACK, std::nullopt}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // The answer carries the id the chunk came with, even when no such request exists.
    EXPECT_EQ(statuses[i].first, i == 1 ? id + 100 : id);
    EXPECT_EQ(statuses[i].second.statusCode, expected[i].first);
    // Thrift's __isset tells whether an optional field was filled in; errorCode is compared only
    // when an error is expected.
    EXPECT_EQ(statuses[i].second.__isset.errorCode, expected[i].second.has_value());
    if (expected[i].second) {
      EXPECT_EQ(statuses[i].second.errorCode, *expected[i].second);
    }
  }
  EXPECT_EQ(visibleIntervals(node), IntervalSet(Interval::right_open(0, 8)));
  EXPECT_EQ(f.logs.count("requestId: " + std::to_string(id) +
                         ", offset: -4. statusCode: CHUNK_ERROR, "
                         "errorCode: ITEM_CONFLICT"),
            1);
}

// Ranges that cannot be the file's are refused before anything is written, into either cache: a
// download holds the file's bytes and none past its end, so that the extension is never handed a
// file unlike the cloud's.
TEST_F(EngineIpcReceiverFileDataTest, RangesOutsideTheFileWriteNothing) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  struct Row {
    const char* name;
    std::int64_t offset;
    std::size_t length;
    bool accepted;
  };
  // The file has 100 bytes. 98 + 4 = 102 is refused and 96 + 4 = 100 accepted, as is an empty
  // chunk at 100. Adding 4 to the maximum minus 1 leaves the signed 64-bit range, so a check on
  // the plain sum could be fooled.
  const std::vector<Row> rows = {
      {"negative offset", -1, 4, false},
      {"far negative offset", std::numeric_limits<std::int64_t>::min(), 4, false},
      {"end overflows", std::numeric_limits<std::int64_t>::max() - 1, 4, false},
      {"far beyond the size", 65 * kMiB, 4, false},
      {"at the size", 100, 4, false},
      {"across the size", 98, 4, false},
      {"ending at the size", 96, 4, true},
      {"nothing at the size", 100, 0, true},
  };
  for (const bool background : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (background ? ", background" : ", visible"));
      // Each case gets a file of its own, named by row and cache, so that no case sees another's
      // bytes.
      const FSFilePtr node = file(std::string(row.name) + (background ? "-b" : "-v"), 100);
      if (background) {
        CheckableMutexLock lock(f.engineMutex);
        f.backgroundCache.createCacheFile(*node, 100);
      }
      const std::int64_t id =
          request(node, background ? DownloadReason::MFO_UPDATE : DownloadReason::ON_DEMAND);
      // Puts known bytes in the data file first, so that a refused chunk can be shown to have left
      // them alone.
      f.engine().sendFileData(id, "head", 0);

      const auto code = test::fsErrorCodeIfAny(
          [&] { f.engine().sendFileData(id, std::string(row.length, 'x'), row.offset); });

      CheckableMutexLock lock(f.engineMutex);
      const boost::filesystem::path data = background
                                               ? f.backgroundCache.getCacheFilePtr(*node)->getCacheFilePath()
                                               : f.cache->getCacheFilePath(*node);
      IntervalSet expected(Interval::right_open(0, 4));
      if (row.accepted) {
        EXPECT_EQ(code, std::nullopt);
        // An empty chunk is accepted but adds no interval, so [0, 4) stays the whole expectation.
        if (row.length != 0) {
          expected.add(Interval::right_open(static_cast<std::uint64_t>(row.offset), 100));
        }
      } else {
        EXPECT_EQ(code, FSErrorCode::ITEM_CONFLICT);
        // Comparing the whole contents also shows that the refused chunk did not lengthen the
        // file.
        EXPECT_EQ(readAll(data), "head");
      }
      if (background) {
        // The on-disk size is the end of the last byte written, not a count of bytes: after [0, 4)
        // and [96, 100) it is 100, although only 8 bytes arrived.
        EXPECT_EQ(f.backgroundCache.getOnDiskContentsSize(*node), boost::icl::upper(expected));
        EXPECT_EQ(f.backgroundCache.getCacheFilePtr(*node)->getSize(), 100u);
      } else {
        EXPECT_EQ(f.cache->getCacheFile(*node).getIntervals(), expected);
        EXPECT_EQ(f.cache->getCacheFile(*node).getSize(), 100u);
      }
    }
  }
}

TEST_F(EngineIpcReceiverFileDataTest, UnknownRequestsAreRefused) {
  // Nothing has been scheduled in this test, so 42 cannot be a request's id.
  EXPECT_EQ(test::fsErrorCodeIfAny([&] { f.engine().sendFileData(42, "abcd", 0); }),
            FSErrorCode::UNKNOWN_REQUEST_ID);
  EXPECT_EQ(test::fsErrorCodeIfAny([&] { f.engine().reportDownloadStarting(42); }),
            FSErrorCode::UNKNOWN_REQUEST_ID);
}

// The decision a remote edit of a file waits on: apply it now, refuse it while the background
// copy is fetched, or ignore background downloads for the file.
class BackgroundGateTest : public EngineIpcReceiverFileDataTest {
 protected:
  static constexpr std::uint64_t kSize = 4;

  // A file marked for offline use with its complete visible contents.
  FSFilePtr offlineFile(const std::string& name) {
    const FSFilePtr node = file(name, kSize);
    CheckableMutexLock lock(f.engineMutex);
    node->setMarkForOffline(true);
    // Fills the visible cache directly, without a request, so the scheduler has no download for
    // the node. The literal must have kSize bytes.
    f.cache->receiveRemoteData(*node, ConstBuffer("vvvv", kSize), 0, lock);
    return node;
  }
  // A complete background copy of `contents` with `checksum`.
  void backgroundCopy(const FSFilePtr& node, const std::string& contents, const std::string& checksum) {
    CheckableMutexLock lock(f.engineMutex);
    // The record's size follows the contents, so 3 bytes make a copy that is complete in itself
    // but of the wrong size for an edit of kSize.
    f.backgroundCache.createCacheFile(*node, contents.size());
    f.backgroundCache.receiveRemoteData(*node, ConstBuffer(contents.data(), contents.size()), 0, lock);
    f.backgroundCache.reportDownloadComplete(*node, checksum);
    TransactionsOnThread transactions(*f.database);
    // Comes after createCacheFile because the row stores the data id of the copy just created. The
    // insert is kept by the commit below.
    f.database->insertBackgroundCacheFile(node->getInodeId(), f.backgroundCache.getCacheDataId(*node));
    transactions.commit();
  }
  // The gate's answer: true, false or the refusal's code.
  std::variant<bool, FSErrorCode::type> gate(const FSFilePtr& node, std::uint64_t size = kSize,
                                             const std::string& checksum = "sum") {
    // Held across the whole check, which takes the lock as an argument.
    CheckableMutexLock lock(f.engineMutex);
    try {
      return Gate::check(f.engine(), node->getInodeId(), size, checksum, lock);
    } catch (const FSOperationException& e) {
      // A refusal arrives as an exception; its code is returned so that the three kinds of answer
      // can be compared as one value. True means a matching background copy is ready, false that
      // no background download applies.
      return e.errorCode;
    }
  }
  // "inode:cacheDataId" of the stored background rows, of one file or of all.
  std::vector<std::string> backgroundRows(const FSFilePtr& node = nullptr) {
    CheckableMutexLock lock(f.engineMutex);
    std::vector<std::string> ids;
    // Reads the table, not the cache in memory, so the answer shows what was really stored.
    for (const auto& info : f.database->backgroundCacheFilesTable().getBackgroundCacheFiles()) {
      if (!node || info->getInodeId() == node->getInodeId()) {
        ids.push_back(std::to_string(info->getInodeId().get()) + ":" + info->getCacheDataId());
      }
    }
    return ids;
  }
  // The same text made from the copy in memory; equality with backgroundRows shows that the row
  // names the current data.
  std::string row(const FSFilePtr& node) {
    CheckableMutexLock lock(f.engineMutex);
    return std::to_string(node->getInodeId().get()) + ":" + f.backgroundCache.getCacheDataId(*node);
  }
  void materialize(const FSFilePtr& node) {
    CheckableMutexLock lock(f.engineMutex);
    // Records the inode as materialized without adding any bytes to the cache.
    f.cache->updateMaterializedItemsTracker({node->getInodeId()}, {}, true);
  }
  bool backgroundDownloadRunning(const FSFilePtr& node) {
    CheckableMutexLock lock(f.engineMutex);
    return f.downloader.isMfoUpdateDownloadInProgress(node->getInodeId());
  }
};

TEST_F(BackgroundGateTest, AnEditStartsTheBackgroundDownloadAndWaitsForIt) {
  const FSFilePtr node = offlineFile("offline.bin");

  // The first refusal also starts the download and stores the row of the new copy, as the next
  // lines check.
  EXPECT_EQ(gate(node), (std::variant<bool, FSErrorCode::type>(FSErrorCode::DOWNLOAD_REQUIRED)));
  EXPECT_TRUE(backgroundDownloadRunning(node));
  EXPECT_EQ(backgroundRows(), std::vector<std::string>{row(node)});
  EXPECT_EQ(f.logs.count("File is not background downloaded. "), 1);

  // The same edit again while the copy is fetched.
  EXPECT_EQ(gate(node), (std::variant<bool, FSErrorCode::type>(FSErrorCode::ITEM_NOT_READY)));

  // The copy arrives through the request and completes.
  std::int64_t id = 0;
  {
    CheckableMutexLock lock(f.engineMutex);
    // The gate does not return the id of the download it started, so the test schedules the same
    // inode and reason again to get it.
    ScheduleDownloadParams params{node->getInodeId(),         kSize, ItemType::FILE,
                                  DownloadReason::MFO_UPDATE, "",    {}};
    id = static_cast<std::int64_t>(f.downloader.scheduleDownload(params));  // the running request
  }
  f.engine().sendFileData(id, "nnnn", 0);
  {
    CheckableMutexLock lock(f.engineMutex);
    // With the request gone the gate no longer finds a download in progress and judges the copy
    // itself.
    f.downloader.removeRequest(static_cast<std::uint64_t>(id));
    // The gate is asked for "sum" and still accepts this copy, so checksums are compared without
    // regard to case.
    f.backgroundCache.reportDownloadComplete(*node, "SUM");
  }
  EXPECT_EQ(gate(node), (std::variant<bool, FSErrorCode::type>(true)));
  CheckableMutexLock lock(f.engineMutex);
  // A positive answer does not swap the contents: the visible file still has its old bytes.
  EXPECT_EQ(readAll(f.cache->getCacheFilePath(*node)), "vvvv");
}

TEST_F(BackgroundGateTest, AMismatchedCopyIsFetchedAgainForTheNewSize) {
  struct Row {
    const char* name;
    std::string contents;
    std::string checksum;
    const char* logged;
  };
  const std::vector<Row> rows = {
      {"wrong size", "nnn", "sum", "Background file size is not same as metadata. "},
      {"wrong checksum", "nnnn", "other", "Background file checksum is not same as metadata. "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const FSFilePtr node = offlineFile(r.name);
    backgroundCopy(node, r.contents, r.checksum);
    // Remembered before the gate is called, because the gate replaces the copy and its data id.
    const std::string oldId = [&] {
      CheckableMutexLock lock(f.engineMutex);
      return f.backgroundCache.getCacheDataId(*node);
    }();

    EXPECT_EQ(gate(node), (std::variant<bool, FSErrorCode::type>(FSErrorCode::DOWNLOAD_REQUIRED)));
    // Exactly one row remains for the file: the new copy's row takes the place of the old one.
    EXPECT_EQ(backgroundRows(node), std::vector<std::string>{row(node)});

    CheckableMutexLock lock(f.engineMutex);
    EXPECT_NE(f.backgroundCache.getCacheDataId(*node), oldId);
    EXPECT_EQ(f.backgroundCache.getCacheFilePtr(*node)->getSize(), kSize);
    // The fetch starts from nothing; no byte of the mismatched copy is kept, even when its size
    // was right.
    EXPECT_EQ(f.backgroundCache.getOnDiskContentsSize(*node), 0u);
    EXPECT_TRUE(f.downloader.isMfoUpdateDownloadInProgress(node->getInodeId()));
    EXPECT_EQ(f.logs.count(r.logged), 1);
  }
}

TEST_F(BackgroundGateTest, FilesWithoutBackgroundDownloads) {
  // Not marked, no flag: the edit applies at once.
  const FSFilePtr plain = file("plain.bin", kSize);
  EXPECT_EQ(gate(plain), (std::variant<bool, FSErrorCode::type>(false)));

  // Marked but with nothing local: nothing to keep visible meanwhile.
  const FSFilePtr empty = file("empty.bin", kSize);
  {
    CheckableMutexLock lock(f.engineMutex);
    empty->setMarkForOffline(true);
  }
  EXPECT_EQ(gate(empty), (std::variant<bool, FSErrorCode::type>(false)));

  // A cloud document never has local content of its own.
  const FSFilePtr online = offlineFile("notes.gdoc");
  EXPECT_EQ(gate(online), (std::variant<bool, FSErrorCode::type>(false)));

  // An answer of false has no side effects: none of the three files got a background row.
  EXPECT_TRUE(backgroundRows().empty());
  EXPECT_FALSE(backgroundDownloadRunning(empty));
  EXPECT_FALSE(backgroundDownloadRunning(online));
}

TEST_F(BackgroundGateTest, TheBackgroundDownloadFlagAloneQualifies) {
  const FSFilePtr node = file("flagged.bin", kSize);
  {
    CheckableMutexLock lock(f.engineMutex);
    node->setBackgroundDownloadRequired(true);
  }
  // Stands in for local contents. The marked empty.bin in the test above, neither filled nor
  // materialized, gets false.
  materialize(node);  // known to the system only, nothing in our cache

  EXPECT_EQ(gate(node), (std::variant<bool, FSErrorCode::type>(FSErrorCode::DOWNLOAD_REQUIRED)));
  EXPECT_TRUE(backgroundDownloadRunning(node));
}

TEST_F(BackgroundGateTest, AShieldDisabledMaterializedFileIsQueuedForEvictionFirst) {
  const FSFilePtr node = offlineFile("shielded.bin");
  materialize(node);
  f.shieldTracker.add(node->getInodeId());

  // Asked twice to show that repeating the edit gives the same refusal and does not queue the file
  // again.
  EXPECT_EQ(gate(node), (std::variant<bool, FSErrorCode::type>(FSErrorCode::ITEM_NOT_READY)));
  EXPECT_EQ(gate(node), (std::variant<bool, FSErrorCode::type>(FSErrorCode::ITEM_NOT_READY)));

  // Checked before getNextItem, which takes the item out of the queue.
  EXPECT_TRUE(f.itemTracker.contains(node->getInodeId()));
  const auto queued = f.itemTracker.getNextItem();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->getInodeId(), node->getInodeId());
  EXPECT_FALSE(f.itemTracker.getNextItem());  // queued once
  // The message is logged on each call, hence 2, although the tracker holds the item once.
  EXPECT_EQ(
      f.logs.count("Adding inodeId: " + std::to_string(node->getInodeId().get()) + " to eviction queue"), 2);
  CheckableMutexLock lock(f.engineMutex);
  // While the file waits for eviction, neither a background copy nor a download is begun.
  EXPECT_FALSE(f.backgroundCache.exists(*node));
  EXPECT_FALSE(f.downloader.isMfoUpdateDownloadInProgress(node->getInodeId()));
}

}  // namespace
}  // namespace kiv
