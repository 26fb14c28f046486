// The sync application's download results in File Provider mode: what the extension's fetch
// learns, what the caches keep, which files leave the system's cache, and the requests to evict,
// retry or clear one item.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/ipc/fpe/fpesenderimpl.h"
#include "tarnel/wire/metricsender.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Keeps the answers to the extension's fetches; every other call is the unconnected sender's.
class FetchRecordingFpeSender : public FpeSenderImpl {
 public:
  using FpeSenderImpl::FpeSenderImpl;

  // The errors are kept in order of arrival, each with its inode, so a test can tell both which
  // fetch failed and how often. The lock is needed because the receiver may answer from another
  // thread than the test's.
  void reportFetchItemContentsError(int64_t inodeId, FetchItemContentsError::type errorCode) override {
    std::lock_guard<std::mutex> guard(mutex_);
    errors_.emplace_back(inodeId, errorCode);
  }
  // Keeps just the inode id; the string argument is ignored, so the tests check that a fetch was
  // answered, not what was handed over with the answer.
  void reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata& metadata, const std::string&) override {
    std::lock_guard<std::mutex> guard(mutex_);
    completed_.push_back(metadata.tarnelNodeMetadata.inodeId);
  }

  // Returns a copy made under the lock, so the caller can walk through it while further answers
  // arrive.
  std::vector<std::pair<std::int64_t, FetchItemContentsError::type>> errors() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return errors_;
  }
  std::vector<std::int64_t> completed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return completed_;
  }

 private:
  mutable std::mutex mutex_;  // guards the vectors
  std::vector<std::pair<std::int64_t, FetchItemContentsError::type>> errors_;
  std::vector<std::int64_t> completed_;
};

// Records the system evictions it is asked for, on any thread, and whether the engine mutex was
// taken meanwhile; an inode fails as often as `failures` says (-1: always).
class ScriptedEvictionDomain : public test::NullFpeDomain {
 public:
  struct Eviction {
    InodeId inodeId;
    std::chrono::milliseconds timeout;
    bool engineMutexTaken;
  };

  // Each call is recorded before it is decided whether it fails, so failed attempts count in
  // evictions() too: a file evicted at the third try leaves three entries. The wait gives up
  // mutex_, which lets the test go on scripting and reading while an eviction is held.
  void evictItemFromSystemCache(InodeId inodeId, std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> guard(mutex_);
    opened_.wait(guard, [this] { return !held_; });
    evictions_.push_back({inodeId, timeout, engineMutex != nullptr && test::isTaken(*engineMutex)});
    // A positive count goes down by one per failure and stops at zero: with 2, the first two calls
    // throw and the third returns. A negative count is not touched, so it stays non-zero and every
    // call for that inode throws.
    auto failing = failures_.find(inodeId);
    if (failing != failures_.end() && failing->second != 0) {
      if (failing->second > 0) {
        --failing->second;
      }
      KIV_THROW(FpeFailedToEvictFileException() << exceptionInodeIdObject(inodeId.get()));
    }
  }

  // Replaces what was set for the inode before and does not add to it; inodes without an entry are
  // evicted without failure.
  void fail(InodeId inodeId, int times) {
    std::lock_guard<std::mutex> guard(mutex_);
    failures_[inodeId] = times;
  }
  // Evictions wait until released: the calls that queue them have returned by then, so the
  // engine mutex is taken during one only if the eviction itself took it.
  void holdEvictions() {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ = true;
  }
  void releaseEvictions() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      held_ = false;
    }
    // Notified after the guard's block has ended, so that a woken eviction can take mutex_ at
    // once. held_ is changed under the mutex, which keeps an eviction about to wait from missing
    // the release.
    opened_.notify_all();
  }
  std::vector<Eviction> evictions() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return evictions_;
  }

  // Set by the fixture before the engine is built, and so before an eviction can read it. While it
  // is null, engineMutexTaken is recorded as false and says nothing about the lock.
  CheckableMutex* engineMutex = nullptr;

 private:
  mutable std::mutex mutex_;  // guards the members below
  std::vector<Eviction> evictions_;
  std::map<InodeId, int> failures_;
  bool held_ = false;
  std::condition_variable opened_;
};

// The remote rename's eviction is a hook of the receiver; tests reach it as the base class does.
struct EvictionHook : FpeEngineIpcReceiver {
  // The hook is named through EvictionHook because C++ lets a derived class form a pointer to a
  // protected base member only that way. The pointer still has the base class's type, so it can be
  // applied to the fixture's receiver, which is not an EvictionHook.
  static void evictGSuiteFile(FpeEngineIpcReceiver& receiver, InodeId inodeId) {
    (receiver.*&EvictionHook::platformSpecificEvictGSuiteFile)(inodeId);
  }
};

// The defaults describe a final failure: the request goes and no retry follows. With retry set,
// the receiver returns before it looks at the reason, so reason and remove then have no effect on
// the result.
DownloadError downloadError(std::uint64_t requestId, DownloadErrorReason::type reason, bool remove = true,
                            bool retry = false) {
  DownloadError error;
  error.requestId = static_cast<std::int64_t>(requestId);
  error.reason = reason;
  error.shouldRemoveRequestId = remove;
  error.shouldRetryToDownload = retry;
  return error;
}

// Runs the receiver against real caches and a recorded downloader, sender and domain. Helpers that
// read or change a cache take the engine mutex themselves, so tests call them without holding it.
class DownloadResultsTest : public ::testing::Test, protected test::FpeEngineIpcReceiverFixture {
 protected:
  DownloadResultsTest() {
    // Before the local data manager is built: it answers the fetches through this sender.
    fpeSender = fetchResults;
    // Members are constructed before this body runs, so the domain exists when buildEngine
    // receives its address. The mutex is set first, so that the very first eviction is already
    // checked for it.
    domain.engineMutex = &engineMutex;
    buildEngine(&domain);
  }

  static constexpr std::uint64_t kSize = 10;

  // A file under the root of kSize bytes, `cached` of them downloaded, with its row.
  FSFilePtr fileWith(const std::string& name, std::uint64_t cached, bool dirty = false) {
    // The lock covers the whole set-up, because receiveRemoteData demands proof that the engine
    // mutex is held and the tree, cache and database must agree on the new file before anyone else
    // sees it.
    CheckableMutexLock lock(engineMutex);
    const FSFilePtr file = tree->addFile(tree->getFileTree().getRootFolder(), name, {});
    // The qualified name calls CoreCache's own createCacheFile, bypassing an override or hiding
    // overload of the derived cache.
    cache->CoreCache::createCacheFile(*file, kSize);
    // The cached bytes are a prefix from offset 0: with 4 of 10, the missing part is offsets 4 to
    // 9, which receiveRest supplies. With 0 the cache file exists but holds no content.
    if (cached != 0) {
      const std::string data(cached, 'x');
      cache->receiveRemoteData(*file, ConstBuffer(data.data(), data.size()), 0, lock);
    }
    // Marked after the data has arrived and before the row is inserted, so the insert is handed
    // the cache file in its final state.
    if (dirty) {
      cache->markCacheFileDirty(*file);
    }
    TransactionsOnThread transactions(*database);
    database->insert(*file, cache->getCacheFilePtr(*file));
    transactions.commit();
    return file;
  }
  // The extension asks for the file's contents; returns the download's request id.
  std::uint64_t fetch(const FSFilePtr& file) {
    // The id is derived, not returned by the fetch: the downloader has already advanced
    // nextRequestId, so the last one given out is one less. This holds only if the fetch itself
    // scheduled a download and nothing else scheduled one in between.
    extension().localDataManager->fetchContentsAsync(file->getInodeId());
    EXPECT_FALSE(downloader.scheduled.empty());
    return downloader.nextRequestId - 1;
  }
  // Fills the file from where its content ends: with 4 of 10 bytes present it sends 6 at offset 4,
  // and after the content was dropped it sends all 10 at offset 0.
  void receiveRest(const FSFilePtr& file) {
    CheckableMutexLock lock(engineMutex);
    const std::uint64_t have = cache->getOnDiskContentsSize(*file);
    const std::string data(kSize - have, 'y');
    cache->receiveRemoteData(*file, ConstBuffer(data.data(), data.size()), have, lock);
  }
  // Puts the file among the items the system holds a copy of. Without this handleEviction returns
  // early, and a refused download leads neither to an eviction nor to an enumeration signal.
  void materialize(const FSFilePtr& file) {
    CheckableMutexLock lock(engineMutex);
    cache->updateMaterializedItemsTracker({file->getInodeId()}, {}, true);
  }
  // Counts the bytes present, where sizeOf gives the file's full size. Dropping content moves the
  // first to 0 and leaves the second at 10, so tests check both.
  std::uint64_t cachedBytes(const FSFilePtr& file) {
    CheckableMutexLock lock(engineMutex);
    return cache->getOnDiskContentsSize(*file);
  }
  std::uint64_t sizeOf(const FSFilePtr& file) {
    CheckableMutexLock lock(engineMutex);
    return cache->getSize(*file);
  }
  // Filters by inode and keeps duplicates, so comparing with a list of one element also proves
  // that the fetch was not failed twice.
  std::vector<FetchItemContentsError::type> fetchErrorsOf(const FSFilePtr& file) const {
    std::vector<FetchItemContentsError::type> out;
    for (const auto& [inode, code] : fetchResults->errors()) {
      if (inode == file->getInodeId().toIpc()) {
        out.push_back(code);
      }
    }
    return out;
  }
  // The metrics of that name sent for the inode.
  std::vector<MetricData> metricsFor(const std::string& name, const FSFilePtr& file) const {
    std::vector<MetricData> out;
    for (const auto& sent : ipcSender.sent()) {
      if (sent.metricName == name && sent.inodeId == file->getInodeId()) {
        out.push_back(sent);
      }
    }
    return out;
  }
  // The inodes in the order in which the domain was asked, including attempts that failed.
  std::vector<InodeId> evicted() const {
    std::vector<InodeId> out;
    for (const auto& eviction : domain.evictions()) {
      out.push_back(eviction.inodeId);
    }
    return out;
  }
  // Tells whether the file counts as refused: reportDownloadError adds it after a refusal, and
  // platformSpecificDownloadCompleting takes it out again.
  bool tracked(const FSFilePtr& file) const {
    return shieldTracker.isDownloadDisabledFor(file->getInodeId());
  }

  // Shared with the fixture's fpeSender: the receiver writes the answers through that pointer and
  // the tests read them through this one.
  std::shared_ptr<FetchRecordingFpeSender> fetchResults =
      std::make_shared<FetchRecordingFpeSender>(exitSignal);
  ScriptedEvictionDomain domain;
};

TEST(TranslateDownloadErrorTest, MapsEveryReasonOfTheSyncApplication) {
  const std::vector<std::pair<DownloadErrorReason::type, TarnelDownloadError>> table = {
      {DownloadErrorReason::PERMISSION, TarnelDownloadError::InsufficientPermissions},
      {DownloadErrorReason::FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY,
       TarnelDownloadError::InsufficientPermissions},
      {DownloadErrorReason::FORBIDDEN_BY_UNKNOWN_POLICY, TarnelDownloadError::InsufficientPermissions},
      {DownloadErrorReason::FORBIDDEN_BY_SHIELD_MALICIOUS_CONTENT_POLICY,
       TarnelDownloadError::InsufficientPermissions},
      {DownloadErrorReason::VERSION_MISMATCH, TarnelDownloadError::VersionMismatch},
      {DownloadErrorReason::HD_CAP_REACHED, TarnelDownloadError::OutOfSpace},
      {DownloadErrorReason::CONNECTION_ERROR, TarnelDownloadError::Offline},
      {DownloadErrorReason::OFFLINE, TarnelDownloadError::Offline},
      {DownloadErrorReason::NONE, TarnelDownloadError::ReadWriteFailure},
      {DownloadErrorReason::UNKNOWN, TarnelDownloadError::ReadWriteFailure},
      {DownloadErrorReason::TIMEOUT, TarnelDownloadError::ReadWriteFailure},
      {DownloadErrorReason::ABORTED, TarnelDownloadError::ReadWriteFailure},
      {DownloadErrorReason::UNEXPECTED_SIZE, TarnelDownloadError::ReadWriteFailure},
      {DownloadErrorReason::ITEM_LOCKED_AGAINST_DOWNLOADS, TarnelDownloadError::ReadWriteFailure},
      {DownloadErrorReason::CANCELLED, TarnelDownloadError::ReadWriteFailure},
      {static_cast<DownloadErrorReason::type>(99), TarnelDownloadError::ReadWriteFailure},
  };
  // Printing the reason on failure identifies the row. The last row is a code given as a plain
  // number; it must fall back to ReadWriteFailure like the named reasons that have no mapping of
  // their own.
  for (const auto& [reason, expected] : table) {
    EXPECT_EQ(translateDownloadError(reason), expected) << reason;
  }
}

// --- reportDownloadComplete ---

TEST_F(DownloadResultsTest, AnIncompleteDownloadFailsTheFetchWhereACompleteOneAnswersIt) {
  // Both files start with 4 of 10 bytes and both downloads are reported complete, but only the
  // full file gets its remaining 6. The difference in outcome therefore comes from the cached
  // bytes, not from the report.
  const FSFilePtr shortFile = fileWith("short.txt", 4);
  const FSFilePtr fullFile = fileWith("full.txt", 4);
  const std::uint64_t shortRequest = fetch(shortFile);
  const std::uint64_t fullRequest = fetch(fullFile);
  // Marked as refused beforehand, so that the check further down can see the completion lift it.
  shieldTracker.add(fullFile->getInodeId());
  receiveRest(fullFile);

  // A reader that waits for the whole of the short file.
  std::atomic<bool> readFailed{false};
  // Runs on its own thread because downloadData blocks until the bytes come. It is given the lock
  // so that it can let go of the engine mutex while it waits; otherwise the reports below could
  // not get in.
  std::thread reader([&] {
    CheckableMutexLock lock(engineMutex);
    try {
      cache->downloadData(*shortFile, lock);
    } catch (const ReadWriteFailureException&) {
      readFailed = true;
    }
  });
  // Two entries come from the fetches and the third from the reader, so a count of 3 shows that
  // the reader has asked for its bytes. Without this wait the completion could be reported before
  // there is a reader to fail.
  ASSERT_TRUE(test::waitUntil([&] {
    CheckableMutexLock lock(engineMutex);
    return downloader.scheduled.size() == 3;
  }));

  engine().reportDownloadComplete(static_cast<std::int64_t>(shortRequest), "");
  engine().reportDownloadComplete(static_cast<std::int64_t>(fullRequest), "");

  EXPECT_EQ(fetchErrorsOf(shortFile),
            std::vector<FetchItemContentsError::type>{FetchItemContentsError::UNKNOWN})
      << "the extension must not take a file with missing bytes as complete";
  EXPECT_TRUE(test::waitUntil([&] { return readFailed.load(); }, 10s))
      << "the reader learns at once that the bytes will not come";
  reader.join();
  EXPECT_EQ(logs.count("Removing request before file is completely downloaded "), 1);
  EXPECT_EQ(cachedBytes(shortFile), 0u) << "what the broken download left goes";
  EXPECT_EQ(sizeOf(shortFile), kSize);

  // The successful answer may arrive after the report has returned, hence the wait; the failure
  // above is already there when the call returns.
  ASSERT_TRUE(test::waitUntil([&] { return !fetchResults->completed().empty(); }));
  EXPECT_EQ(fetchResults->completed(), std::vector<std::int64_t>{fullFile->getInodeId().toIpc()});
  EXPECT_TRUE(fetchErrorsOf(fullFile).empty());
  EXPECT_EQ(logs.count("File completely downloaded "), 1);
  EXPECT_FALSE(tracked(fullFile)) << "a completed download lifts the refusal";

  // The request is removed in both cases, also for the incomplete file; a request left behind
  // would keep standing for a download that has ended.
  EXPECT_EQ(downloader.removed, (std::vector<std::uint64_t>{shortRequest, fullRequest}));

  // The next open downloads the whole file anew and answers the fetch.
  const std::size_t scheduled = downloader.scheduled.size();
  const std::uint64_t again = fetch(shortFile);
  ASSERT_EQ(downloader.scheduled.size(), scheduled + 1);
  // The size asked for is all 10 bytes, not the 6 that were missing, because the first 4 were
  // dropped with the failed download.
  EXPECT_EQ(downloader.scheduled.back().size, kSize);
  receiveRest(shortFile);
  engine().reportDownloadComplete(static_cast<std::int64_t>(again), "");
  ASSERT_TRUE(test::waitUntil([&] { return fetchResults->completed().size() == 2; }));
  EXPECT_EQ(fetchResults->completed().back(), shortFile->getInodeId().toIpc());
}

// The two caches are given different content, 4 bytes in the visible one and all 10 in the
// background one, so the test can tell which of them the completion worked on.
TEST_F(DownloadResultsTest, ABackgroundCompletionRecordsTheChecksumAndLeavesTheVisibleCache) {
  const FSFilePtr file = fileWith("offline.txt", 4);
  std::uint64_t request = 0;
  {
    CheckableMutexLock lock(engineMutex);
    backgroundCache.createCacheFile(*file, kSize);
    const std::string data(kSize, 'b');
    backgroundCache.receiveRemoteData(*file, ConstBuffer(data.data(), data.size()), 0, lock);
    // Scheduled directly with the offline update reason, since a fetch by the extension would
    // create an on-demand request for the visible cache instead.
    request = downloader.scheduleDownload(ScheduleDownloadParams{
        file->getInodeId(), kSize, ItemType::FILE, DownloadReason::MFO_UPDATE, "", {}});
  }

  engine().reportDownloadComplete(static_cast<std::int64_t>(request), "sum");

  // The caches are read directly under this one lock; cachedBytes is not used here because it
  // takes the engine mutex itself.
  CheckableMutexLock lock(engineMutex);
  EXPECT_EQ(backgroundCache.getChecksum(*file), "sum");
  EXPECT_TRUE(backgroundCache.isCompletelyDownloaded(*file));
  EXPECT_EQ(cache->getOnDiskContentsSize(*file), 4u);
  EXPECT_EQ(downloader.removed, std::vector<std::uint64_t>{request});
  EXPECT_EQ(logs.count("backgroundDownload: 1"), 1);
}

// --- reportDownloadError ---

TEST_F(DownloadResultsTest, APermissionRefusalFailsTheFetchDropsTheContentAndEvictsTheFile) {
  const std::vector<std::pair<DownloadErrorReason::type, std::string>> reasons = {
      {DownloadErrorReason::PERMISSION, "PermissionDenied"},
      {DownloadErrorReason::FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY,
       "PermissionDeniedForbiddenByShieldClassificationPolicy"},
      {DownloadErrorReason::FORBIDDEN_BY_SHIELD_MALICIOUS_CONTENT_POLICY,
       "PermissionDeniedForbiddenByShieldMaliciousContentPolicy"},
      {DownloadErrorReason::FORBIDDEN_BY_UNKNOWN_POLICY, "PermissionDeniedForbiddenByUnknownPolicy"},
  };
  int n = 0;
  // Every reason gets a new file, refused1 to refused4, so the metrics and fetch errors found by
  // inode belong to this round alone. The downloader and domain keep their records across rounds,
  // which is why the checks below look at the last entry.
  for (const auto& [reason, metricReason] : reasons) {
    SCOPED_TRACE(metricReason);
    const FSFilePtr file = fileWith("refused" + std::to_string(++n), 4);
    materialize(file);
    const std::uint64_t request = fetch(file);

    engine().reportDownloadError(downloadError(request, reason));

    EXPECT_EQ(fetchErrorsOf(file),
              std::vector<FetchItemContentsError::type>{FetchItemContentsError::PERMISSION_DENIED});
    EXPECT_EQ(cachedBytes(file), 0u);
    EXPECT_EQ(sizeOf(file), kSize) << "the size stays";
    const auto metrics = metricsFor("CACHE_EVICTION", file);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].keyValuePairs.at(MetricField::SYNCABILITY_REASON), metricReason);
    EXPECT_TRUE(tracked(file));
    // No waiting is needed: handleEviction evicts on the calling thread, so the entry exists when
    // the report returns.
    ASSERT_FALSE(domain.evictions().empty());
    const auto eviction = domain.evictions().back();
    EXPECT_EQ(eviction.inodeId, file->getInodeId());
    EXPECT_EQ(eviction.timeout, 30000ms);
    // The system may take the full 30 seconds, so handleEviction gives up the engine mutex for the
    // eviction; holding it would block every other call that needs it.
    EXPECT_FALSE(eviction.engineMutexTaken);
    EXPECT_EQ(downloader.removed.back(), request);
  }
}

TEST_F(DownloadResultsTest, APermissionRefusalKeepsDirtyContentAndSurvivesAFailedEviction) {
  const FSFilePtr dirty = fileWith("dirty.txt", 4, true);
  materialize(dirty);
  // Makes the eviction throw each time. It is tried once here, as handleEviction has no retry loop
  // like the one for G Suite files.
  domain.fail(dirty->getInodeId(), -1);
  const std::uint64_t request = fetch(dirty);

  engine().reportDownloadError(
      downloadError(request, DownloadErrorReason::FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY));

  EXPECT_EQ(fetchErrorsOf(dirty),
            std::vector<FetchItemContentsError::type>{FetchItemContentsError::PERMISSION_DENIED});
  EXPECT_EQ(cachedBytes(dirty), 4u) << "local edits are never dropped";
  EXPECT_TRUE(metricsFor("CACHE_EVICTION", dirty).empty());
  EXPECT_EQ(logs.count("Cache file not removed for failed download because of "), 1);
  // The receiver adds the file to the tracker before it tries the eviction, so the refusal stays
  // recorded although the eviction threw.
  EXPECT_TRUE(tracked(dirty));

  const auto failures = metricsFor("FPE_SYSTEM_FILE_EVICTION_ERROR", dirty);
  ASSERT_EQ(failures.size(), 1u) << "the failed eviction is a metric, not an error of the call";
  EXPECT_EQ(failures[0].moduleName, "permissions_error");
  // The exception passes through the part that runs unlocked; this checks that the engine mutex is
  // free again after that path as well.
  EXPECT_FALSE(test::isTaken(engineMutex));
}

TEST_F(DownloadResultsTest, AnOfflineFileIsEnumeratedAgainInsteadOfEvictedOnce) {
  const FSFilePtr file = fileWith("offline.txt", 4);
  // Signalling instead of evicting needs three things: the offline mark, a materialized copy, and
  // an item tracker that does not have the file yet. The first two are set here, and the third
  // holds until the first refusal.
  file->setMarkForOffline(true);
  materialize(file);

  engine().reportDownloadError(downloadError(fetch(file), DownloadErrorReason::PERMISSION));

  EXPECT_EQ(fetchErrorsOf(file),
            std::vector<FetchItemContentsError::type>{FetchItemContentsError::PERMISSION_DENIED});
  EXPECT_TRUE(itemTracker.contains(file->getInodeId()));
  EXPECT_EQ(extension().domain->signalledInodes(), std::vector<std::uint64_t>{file->getInodeId().get()});
  EXPECT_TRUE(domain.evictions().empty());
  EXPECT_FALSE(test::isTaken(engineMutex));

  // While the tracker has it, a second refusal neither signals nor evicts.
  engine().reportDownloadError(downloadError(fetch(file), DownloadErrorReason::PERMISSION));
  // The tracker now contains the file, so the signalling branch is skipped, and the offline mark
  // then makes handleEviction return before the eviction.
  EXPECT_EQ(extension().domain->signalledInodes().size(), 1u);
  EXPECT_TRUE(domain.evictions().empty());
  EXPECT_TRUE(tracked(file));
}

TEST_F(DownloadResultsTest, ARetryOnlyDropsTheRequest) {
  const FSFilePtr file = fileWith("retry.txt", 4);
  materialize(file);
  const std::uint64_t request = fetch(file);

  // The reason is a permission refusal on purpose: the retry flag is checked first, so none of the
  // effects of a refusal may show, neither a failed fetch nor dropped content, tracking or
  // eviction.
  engine().reportDownloadError(downloadError(request, DownloadErrorReason::PERMISSION, true, true));

  EXPECT_EQ(downloader.removed, std::vector<std::uint64_t>{request});
  EXPECT_TRUE(fetchResults->errors().empty());
  EXPECT_EQ(cachedBytes(file), 4u);
  EXPECT_FALSE(tracked(file));
  EXPECT_TRUE(domain.evictions().empty());
}

TEST_F(DownloadResultsTest, ATimeoutKeepingTheRequestClearsItsOnDemandPartAndDropsCleanContentOnly) {
  const FSFilePtr clean = fileWith("clean.txt", 4);
  const FSFilePtr dirty = fileWith("dirty.txt", 4, true);
  const std::uint64_t cleanRequest = fetch(clean);
  const std::uint64_t dirtyRequest = fetch(dirty);

  // The false says that the request is to be kept, since it may still serve something other than
  // the extension's fetch. The downloader is then told to clear its on-demand part and not to
  // remove it.
  engine().reportDownloadError(downloadError(cleanRequest, DownloadErrorReason::TIMEOUT, false));
  engine().reportDownloadError(downloadError(dirtyRequest, DownloadErrorReason::TIMEOUT, false));

  EXPECT_EQ(downloader.clearedOnDemand, (std::vector<std::uint64_t>{cleanRequest, dirtyRequest}));
  EXPECT_TRUE(downloader.removed.empty());
  EXPECT_EQ(fetchErrorsOf(clean), std::vector<FetchItemContentsError::type>{FetchItemContentsError::UNKNOWN});
  EXPECT_EQ(cachedBytes(clean), 0u);
  EXPECT_EQ(sizeOf(clean), kSize);
  // Dirty content is local work that cannot be downloaded again, so it stays even though its fetch
  // failed; the clean file's 4 bytes can be fetched anew and go.
  EXPECT_EQ(cachedBytes(dirty), 4u);
  EXPECT_EQ(logs.count(". This is normal if file is in use currently"), 1);
  EXPECT_TRUE(ipcSender.metricsNamed("CACHE_EVICTION").empty()) << "only refusals are counted";
  EXPECT_FALSE(tracked(clean));
}

TEST_F(DownloadResultsTest, AReportForADeletedNodeDropsTheRequestAndAnswersItemDoesntExist) {
  const std::vector<std::pair<std::string, std::function<void(std::int64_t)>>> calls = {
      {"complete", [&](std::int64_t id) { engine().reportDownloadComplete(id, ""); }},
      {"error",
       [&](std::int64_t id) {
         engine().reportDownloadError(downloadError(id, DownloadErrorReason::PERMISSION));
       }},
  };
  // Both reports must behave alike, as each looks up the node behind the request. The item id 9999
  // was not added to the tree, which stands in for a node deleted while its download ran.
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    std::uint64_t request = 0;
    {
      // The lock ends with this block, before the report is made, because the report takes the
      // engine mutex itself.
      CheckableMutexLock lock(engineMutex);
      request = downloader.scheduleDownload(
          OnDemandScheduleDownloadParams(InodeId(std::uint64_t{9999}), 1, ItemType::FILE, ""));
    }
    // The init-capture gives the structured binding a name of its own, since C++17 does not allow
    // a lambda to capture a structured binding directly.
    EXPECT_EQ(test::fsErrorCodeOf([&, &report = call] { report(static_cast<std::int64_t>(request)); }),
              FSErrorCode::ITEM_DOESNT_EXIST);
    EXPECT_EQ(downloader.removed.back(), request);
    EXPECT_FALSE(test::isTaken(engineMutex));
  }
}

// --- evictItemFromSystemCache, the G Suite eviction ---

TEST_F(DownloadResultsTest, EvictItemFromSystemCacheRefusesOfflineFilesAndEvictsOthersOnItsExecutor) {
  const FSFilePtr offline = fileWith("offline.txt", 0);
  offline->setMarkForOffline(true);
  const FSFilePtr plain = fileWith("plain.txt", 0);
  const FSFilePtr stubborn = fileWith("stubborn.txt", 0);
  domain.fail(stubborn->getInodeId(), -1);

  engine().evictItemFromSystemCache(offline->getInodeId().toIpc());
  // Checked without waiting: an offline file is refused within the call itself, before a task is
  // queued.
  const auto refused = metricsFor("FPE_SYSTEM_FILE_EVICTION_ERROR", offline);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].moduleName, "coauthoring_enhancement");
  EXPECT_EQ(refused[0].keyValuePairs.at(MetricField::FAILURE_REASON), "MFOed item cannot be evicted");
  // The refusal is sent without a system error, and the field is then left out entirely rather
  // than sent empty.
  EXPECT_EQ(refused[0].keyValuePairs.count(MetricField::ERROR_CODE), 0u);

  // A call holds the engine mutex while it queues the eviction: the evictions wait for both calls.
  domain.holdEvictions();
  engine().evictItemFromSystemCache(plain->getInodeId().toIpc());
  engine().evictItemFromSystemCache(stubborn->getInodeId().toIpc());
  domain.releaseEvictions();
  ASSERT_TRUE(
      test::waitUntil([&] { return !metricsFor("FPE_SYSTEM_FILE_EVICTION_SUCCESS", plain).empty(); }));
  ASSERT_TRUE(
      test::waitUntil([&] { return !metricsFor("FPE_SYSTEM_FILE_EVICTION_ERROR", stubborn).empty(); }));

  // The executor runs its tasks in order: the offline file was never queued.
  EXPECT_EQ(evicted(), (std::vector<InodeId>{plain->getInodeId(), stubborn->getInodeId()}));
  // Each task sends its metric after its eviction has ended, so once both metrics have been seen,
  // both evictions are recorded and the list no longer changes.
  for (const auto& eviction : domain.evictions()) {
    EXPECT_EQ(eviction.timeout, 30000ms);
    EXPECT_FALSE(eviction.engineMutexTaken);
  }
  const auto success = metricsFor("FPE_SYSTEM_FILE_EVICTION_SUCCESS", plain);
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(success[0].moduleName, "coauthoring_enhancement");
  EXPECT_EQ(metricsFor("FPE_SYSTEM_FILE_EVICTION_ERROR", stubborn)[0].moduleName, "coauthoring_enhancement");
}

TEST_F(DownloadResultsTest, TheGSuiteEvictionTriesThreeTimesHalfASecondApart) {
  const FSFilePtr twice = fileWith("twice.gdoc", 0);
  const FSFilePtr never = fileWith("never.gdoc", 0);
  // Two failures are the most that still succeed: attempts one and two throw, each followed by a
  // pause of 500 ms, and the third returns. The pauses add up to the 1000 ms checked below.
  domain.fail(twice->getInodeId(), 2);
  domain.fail(never->getInodeId(), -1);

  const auto start = clock.steadyNow();
  EvictionHook::evictGSuiteFile(engine(), twice->getInodeId());
  EXPECT_EQ(clock.steadyNow() - start, boost::chrono::milliseconds(1000)) << "two pauses of the test's clock";
  EXPECT_EQ(domain.evictions().size(), 3u);
  EXPECT_TRUE(metricsFor("FPE_SYSTEM_FILE_EVICTION_ERROR", twice).empty());
  EXPECT_EQ(logs.count("Eviction failed for inodeId: " + std::to_string(twice->getInodeId().get()) +
                       ", retrying in 500ms. Error: "),
            2);

  // Three more attempts bring the total from 3 to 6. The third failure is thrown on without
  // another pause, and platformSpecificEvictGSuiteFile turns it into one metric, so the caller
  // sees no exception.
  EvictionHook::evictGSuiteFile(engine(), never->getInodeId());
  EXPECT_EQ(domain.evictions().size(), 6u) << "no fourth attempt";
  const auto failures = metricsFor("FPE_SYSTEM_FILE_EVICTION_ERROR", never);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].moduleName, "gsuite_rename");
  for (const auto& eviction : domain.evictions()) {
    // The G Suite eviction has its own limit of 5 seconds per attempt, shorter than the 30 seconds
    // of the other evictions.
    EXPECT_EQ(eviction.timeout, 5000ms);
  }
}

// --- retryDownloadForItem, clearCache ---

TEST_F(DownloadResultsTest, RetryDownloadForItemSchedulesAndAFailedScheduleFailsTheFetch) {
  const FSFilePtr file = fileWith("retry.txt", 4);
  engine().retryDownloadForItem(file->getInodeId().toIpc(), DownloadReason::ON_DEMAND);
  ASSERT_EQ(downloader.scheduled.size(), 1u);
  const ScheduleDownloadParams& params = downloader.scheduled[0];
  EXPECT_EQ(params.inodeId, file->getInodeId());
  // The size comes from the file's metadata and is the full 10 bytes, although 4 are already
  // cached.
  EXPECT_EQ(params.size, kSize);
  EXPECT_EQ(params.itemType, ItemType::FILE);
  EXPECT_EQ(params.reason, DownloadReason::ON_DEMAND);
  EXPECT_EQ(params.processName, "");
  EXPECT_FALSE(params.cookie.has_value());
  EXPECT_TRUE(fetchResults->errors().empty());

  // From here on each schedule throws. The receiver catches that itself and fails the extension's
  // fetch, so the call returns normally; without that answer the extension would go on waiting for
  // contents.
  downloader.onSchedule = [](const ScheduleDownloadParams&) { throw std::runtime_error("refused"); };
  engine().retryDownloadForItem(file->getInodeId().toIpc(), DownloadReason::ON_DEMAND);
  EXPECT_EQ(fetchErrorsOf(file),
            std::vector<FetchItemContentsError::type>{FetchItemContentsError::VERSION_MISMATCH});

  // An unknown inode fails at the lookup, before anything is scheduled, so the caller gets an
  // error code here and no fetch is answered.
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().retryDownloadForItem(9999, DownloadReason::ON_DEMAND); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
}

// Both files are fully cached and clean, so the offline mark is the one difference that can
// explain why the first keeps its 10 bytes and the second drops to 0.
TEST_F(DownloadResultsTest, ClearCacheSkipsOfflineFiles) {
  const FSFilePtr offline = fileWith("offline.txt", kSize);
  offline->setMarkForOffline(true);
  const FSFilePtr plain = fileWith("plain.txt", kSize);

  engine().clearCache(offline->getInodeId().toIpc());
  engine().clearCache(plain->getInodeId().toIpc());

  EXPECT_EQ(cachedBytes(offline), kSize);
  EXPECT_EQ(logs.count("Skipping clearCache for MFO file with inodeId: "), 1);
  EXPECT_EQ(cachedBytes(plain), 0u);
}

}  // namespace
}  // namespace kiv
