// Starting, retrying, following and cancelling content fetches.
#include "FileProviderExt/Services/contentfetcher.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <limits>
#include <utility>

#include "FileProviderExt/answermatching.h"
#include "FileProviderExt/fileprovideritemfactory.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/localizedtext.h"
#include "FileProviderExt/metrics.h"
#include "FileProviderExt/tarnelipc.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

constexpr const char* kFetchModuleName =
    "ContentFetcher.fetchItemContentsAsync(with:requestedVersion:request:completionHandler:)";
constexpr std::int64_t kCocoaUserCancelled = 3072;
constexpr std::int64_t kCocoaFileReadNoPermission = 257;
constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
constexpr const char* kVersionMismatchReason =
    "The file you are accessing has been updated by a collaborator.\n\nPlease retry opening the file after "
    "some time to ensure you have all the latest updates.";
constexpr const char* kVersionMismatchComment =
    "Error description when Kiv Drive downloads a new version of a file with old metadata size information, "
    "this is to prevent data corruption scenarios.";

std::string newSourceId() {
  return boost::uuids::to_string(boost::uuids::random_generator()());
}

// Unit counts of a progress report: 1 of 1 for an unknown total, else the byte counts limited to
// what the progress can hold, completed to at most the total.
std::pair<std::int64_t, std::int64_t> unitCounts(std::uint64_t bytesCompleted, std::uint64_t totalBytes) {
  // An unknown total is shown as a finished 1 of 1, which avoids a total of zero units.
  if (totalBytes == 0) {
    return {1, 1};
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Both counts are limited before the cast, because a larger unsigned value would turn negative.
  // For example, 700 bytes completed of 500 gives a total of 500 and a completed count of 500.
  const auto total = static_cast<std::int64_t>(std::min(totalBytes, kMax));
  const auto completed = std::min(static_cast<std::int64_t>(std::min(bytesCompleted, kMax)), total);
  return {total, completed};
}

FpeError userCancelledError() {
  return FpeError(fp::kCocoaErrorDomain, kCocoaUserCancelled);
}

// The framework's error for the engine's report of a failed download.
FpeError fetchError(FetchItemContentsError::type error) {
  // Three reports have an error of their own; whatever else the engine sends becomes "server
  // unreachable".
  switch (error) {
    case FetchItemContentsError::PERMISSION_DENIED:
      return FpeError(fp::kCocoaErrorDomain, kCocoaFileReadNoPermission);
    case FetchItemContentsError::VERSION_MISMATCH:
      // Only this case carries a localized reason, which tells the user to retry later.
      return FpeError(
          fp::kCocoaErrorDomain, fp::code::kCocoaFileReadUnknown,
          {{kLocalizedFailureReasonKey, localizedText(kVersionMismatchReason, kVersionMismatchComment)}});
    case FetchItemContentsError::OUT_OF_DISK_SPACE:
      return FpeError(fp::kCocoaErrorDomain, fp::code::kFileWriteOutOfSpace);
    default:
      return FpeError::serverUnreachable();
  }
}

}  // namespace

ContentFetcher::ContentFetcher(std::shared_ptr<IPCManager> ipcManager,
                               std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory)
    : ipcManager_(std::move(ipcManager)),
      fileProviderItemFactory_(std::move(fileProviderItemFactory)),
      fetches_(std::make_shared<Fetches>()),
      nameLookupQueue_(kp::dispatch::Queue::serial("com.kiv.desktop.content_fetcher_names")),
      downloadReportSourceId_(newSourceId()) {
  // The queue is set here, before the reporter below is built, because the reporter's snapshot
  // action uses it.
  fetches_->queue = kp::dispatch::Queue::serial("com.kiv.desktop.content_fetcher");
  // The actions hold the table and the fetcher's parts weakly: after the fetcher has gone the list
  // is empty and nothing is sent.
  std::weak_ptr<Fetches> weakFetches = fetches_;
  std::weak_ptr<IPCManager> weakIpc = ipcManager_;
  const std::string sourceId = downloadReportSourceId_;
  activeDownloadReporter_ = std::make_shared<ActiveTransferReporter<ActiveDownloadRecord>>(
      kReportInterval,
      [weakFetches] {
        const auto fetches = weakFetches.lock();
        if (!fetches) {
          return std::vector<ActiveDownloadRecord>();
        }
        // Runs on the reporter's queue and waits for the table's queue. The opposite direction
        // must stay asynchronous, as requestReport() is, or the two queues could wait for each
        // other.
        return fetches->queue->syncValue([&] { return snapshot(*fetches); });
      },
      [weakFetches, weakIpc, sourceId](const std::vector<ActiveDownloadRecord>& rows) {
        const auto ipcManager = weakIpc.lock();
        // The table is locked only to learn whether the fetcher still exists. Without this check a
        // final empty list could go out after its destruction.
        if (weakFetches.lock() && ipcManager) {
          sendActiveDownloads(*ipcManager, sourceId, rows);
        }
      });
}

ContentFetcher::~ContentFetcher() {
  // Does not wait: the queued stop keeps the reporter alive by itself, and the reporter's actions
  // hold nothing of the fetcher strongly.
  activeDownloadReporter_->stopAsync();
}

void ContentFetcher::setPackageManager(std::shared_ptr<PackageManager> packageManager) {
  MutexLock lock(mutex_);
  packageManager_ = std::move(packageManager);
}

std::shared_ptr<PackageManager> ContentFetcher::packageManager() const {
  MutexLock lock(mutex_);
  return packageManager_;
}

void ContentFetcher::setDownloadsDrainedHandler(std::function<void()> handler) {
  MutexLock lock(mutex_);
  downloadsDrainedHandler_ = std::move(handler);
}

bool ContentFetcher::hasDownloadsDrainedHandler() const {
  MutexLock lock(mutex_);
  return static_cast<bool>(downloadsDrainedHandler_);
}

// Gets the client on the IPC manager's own queue. Throws when there is no manager, so callers have
// to turn the exception into an answer for their request.
std::shared_ptr<TarnelIPC> ContentFetcher::tarnelClient() {
  if (!ipcManager_) {
    throw FpeError::serverUnreachable();
  }
  return ipcManager_->queue().syncValue([this] { return ipcManager_->getFpeToTarnelClient(); });
}

// The inodes come out in ascending order, since the table is a std::map.
std::vector<std::uint64_t> ContentFetcher::pendingInodes() {
  return fetches_->queue->syncValue([this] {
    std::vector<std::uint64_t> inodes;
    for (const auto& [inodeId, info] : fetches_->contentFetches) {
      inodes.push_back(inodeId);
    }
    return inodes;
  });
}

std::size_t ContentFetcher::waitersOf(std::uint64_t inodeId) {
  return fetches_->queue->syncValue([&] {
    const auto it = fetches_->contentFetches.find(inodeId);
    return it == fetches_->contentFetches.end() ? std::size_t{0} : it->second.waiters.size();
  });
}

bool ContentFetcher::hasEntry(std::uint64_t inodeId) {
  return fetches_->queue->syncValue([&] { return fetches_->contentFetches.count(inodeId) != 0; });
}

// Moving the entry out on the queue is what keeps answers unique: of several callers racing for
// one inode, only one gets the waiters and the others get an empty info.
ContentFetcher::FetchRemoval ContentFetcher::remove(std::uint64_t inodeId) {
  FetchRemoval removal = fetches_->queue->syncValue([&] {
    FetchRemoval r;
    const auto it = fetches_->contentFetches.find(inodeId);
    if (it != fetches_->contentFetches.end()) {
      r.info = std::move(it->second);
      fetches_->contentFetches.erase(it);
      // Set only by the removal that empties the table. A removal that finds nothing leaves it
      // false even when the table is empty, so the drained handler does not run again for it.
      r.downloadsDrained = fetches_->contentFetches.empty();
    }
    return r;
  });
  if (removal.info) {
    activeDownloadReporter_->requestReport();
  }
  return removal;
}

void ContentFetcher::runDrainedHandler(const FetchRemoval& removal) {
  if (!removal.downloadsDrained) {
    return;
  }
  std::function<void()> handler;
  {
    MutexLock lock(mutex_);
    // Copied so that it runs without the mutex held; the handler may then call the setters of this
    // class without deadlock.
    handler = downloadsDrainedHandler_;
  }
  if (handler) {
    handler();
  }
}

// The entry is gone before the first completion runs, so a completion that requests the same inode
// again starts a new download instead of joining the failed one. For an inode without an entry
// nobody is answered and the drained handler does not run.
void ContentFetcher::answerWithError(std::uint64_t inodeId, const FpeError& error) {
  const FetchRemoval removal = remove(inodeId);
  if (removal.info) {
    for (const Waiter& waiter : removal.info->waiters) {
      waiter.completionHandler(std::nullopt, nullptr, error);
    }
  }
  runDrainedHandler(removal);
}

std::shared_ptr<kp::Progress> ContentFetcher::fetchItemContentsAsync(const fp::ItemIdentifier& itemIdentifier,
                                                                     const std::optional<fp::ItemVersion>&,
                                                                     const fp::Request&,
                                                                     FetchCompletion completionHandler) {
  // Created before anything can fail, because the caller gets a progress even for a request that
  // was already answered with an error.
  auto progress = std::make_shared<kp::Progress>(kInitialDownloadProgressTotal);
  std::shared_ptr<TarnelIPC> tarnelIpc;
  try {
    tarnelIpc = tarnelClient();
  } catch (...) {
    completionHandler(std::nullopt, nullptr, FpeError::from(std::current_exception()));
    return progress;
  }
  const std::optional<std::uint64_t> inodeId = FpeUtils::convertItemIdtoInodeId(itemIdentifier);
  if (!inodeId) {
    Metrics::sendNoSuchItemMetricWithFailureReason(*tarnelIpc, std::string("INVALID_ITEM_IDENTIFIER"),
                                                   std::string(kFetchModuleName));
    completionHandler(std::nullopt, nullptr, FpeError::nonExistentItem(itemIdentifier));
    return progress;
  }

  std::uint64_t requestId = 0;
  bool joined = false;
  std::int64_t total = 0;
  std::int64_t completed = 0;
  // Looking up and inserting happen in one step on the queue, so two simultaneous requests for an
  // inode cannot both start a download. The completion handler moves into the table here; from now
  // on it can be reached only by taking the waiter out.
  fetches_->queue->sync([&] {
    requestId = ++fetches_->lastRequestId;
    Waiter waiter{requestId, itemIdentifier, std::move(completionHandler), progress};
    const auto it = fetches_->contentFetches.find(*inodeId);
    if (it != fetches_->contentFetches.end()) {
      it->second.waiters.push_back(std::move(waiter));
      joined = true;
      // A joining request starts from the download's current counts, for example 300 of 1000, not
      // from its own initial 0 of 100.
      total = it->second.totalUnitCount;
      completed = it->second.completedUnitCount;
      return;
    }
    ContentFetchInfo info;
    info.generation = ++fetches_->lastGeneration;
    info.waiters.push_back(std::move(waiter));
    fetches_->contentFetches.emplace(*inodeId, std::move(info));
  });

  std::weak_ptr<ContentFetcher> weakSelf = weak_from_this();
  const std::uint64_t inode = *inodeId;
  // Installed after the waiter is in the table, so that a cancellation can find it. The request id
  // picks out this request among those sharing the inode, and the weak reference lets a progress
  // outlive the fetcher.
  progress->setCancellationHandler([weakSelf, tarnelIpc, inode, requestId] {
    if (auto self = weakSelf.lock()) {
      self->cancelRequest(tarnelIpc, inode, requestId);
    }
  });
  if (joined) {
    KIVFP_LOG_INFO << "Request for inode " << inode << " joins its pending download";
    progress->setTotalUnitCount(total);
    progress->setCompletedUnitCount(completed);
    return progress;
  }
  activeDownloadReporter_->requestReport();

  // An item known from search may not exist for the engine yet, so it takes the longer way that
  // first asks the engine to create it.
  const bool fromSearch = fileProviderItemFactory_ &&
                          fileProviderItemFactory_->searchEnsureInfo(static_cast<std::int64_t>(inode));
  if (fromSearch) {
    ensureItemThenFetch(tarnelIpc, inode);
  } else {
    fetchItemContentsAsyncDirect(tarnelIpc, inode, 0);
  }
  return progress;
}

void ContentFetcher::ensureItemThenFetch(const std::shared_ptr<TarnelIPC>& tarnelIpc, std::uint64_t inodeId) {
  // Looked up again because the entry may have gone since the caller's check; the plain fetch then
  // takes over.
  const auto info = fileProviderItemFactory_->searchEnsureInfo(static_cast<std::int64_t>(inodeId));
  if (!info) {
    fetchItemContentsAsyncDirect(tarnelIpc, inodeId, 0);
    return;
  }
  std::int64_t requestId = 0;
  try {
    auto engine = ipcManager_->queue().syncValue([this] { return ipcManager_->getFpeToEngineClient(); });
    // Only the sending happens here; the returned id is what the answer is awaited under.
    requestId = engine->ensureItemExistsForSearch(info->kivId, info->itemType, info->ancestorPathIds);
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Failed to send ensure-item request for inode " << inodeId << ": " << e.what()
                    << ". Falling back to direct fetch path.";
    fetchItemContentsAsyncDirect(tarnelIpc, inodeId, 0);
    return;
  }
  std::weak_ptr<ContentFetcher> weakSelf = weak_from_this();
  // Each way the ensure step can end leads to a fetch, as long as somebody still waits. Its
  // failure alone does not fail the request: the direct fetch decides.
  auto outcome = [weakSelf, tarnelIpc, inodeId](std::optional<int32_t> code,
                                                const std::optional<FpeError>& error) {
    auto self = weakSelf.lock();
    // All waiters may have been cancelled or answered while the engine worked, and then there is
    // nothing left to download for.
    if (!self || !self->hasEntry(inodeId)) {
      return;
    }
    if (error || !code) {
      KIVFP_LOG_ERROR << "Ensure-item IPC failed for inode " << inodeId << ": "
                      << (error ? error->what() : "no answer") << ". Falling back to direct fetch path.";
      self->fetchItemContentsAsyncDirect(tarnelIpc, inodeId, 0);
      return;
    }
    // Only a confirmed item (code 0) earns retries, as it may take a moment to become visible to
    // the fetch. Any other code still gets a single attempt.
    self->fetchItemContentsAsyncDirect(tarnelIpc, inodeId, *code == 0 ? kSearchFetchRetryCount : 0);
  };
  // A negative id means the engine refused the request, so no answer would come; the outcome is
  // run directly with an error.
  if (requestId < 0) {
    outcome(std::nullopt, makeServerUnreachableError("Engine rejected ensureItemExistsForSearch request"));
    return;
  }
  // A code returned at once is handled here; otherwise the outcome passed along runs when the
  // answer comes.
  if (const auto code = ipcManager_->awaitEnsureItemExistsForSearchResponse(requestId, outcome)) {
    outcome(code, std::nullopt);
  }
}

// Makes one attempt to start the download. It ends in one of three ways: the engine accepts and
// the name lookup starts, a retry is scheduled with the waiters left in the table, or the waiters
// are answered with the error.
void ContentFetcher::fetchItemContentsAsyncDirect(const std::shared_ptr<TarnelIPC>& tarnelIpc,
                                                  std::uint64_t inodeId, int remainingRetries) {
  const bool pending = fetches_->queue->syncValue([&] {
    const auto it = fetches_->contentFetches.find(inodeId);
    if (it == fetches_->contentFetches.end()) {
      return false;
    }
    // Set before the engine is called, not after, so that a cancellation running at the same time
    // sees that this download may already have been asked for and can be lost to it.
    it->second.requested = true;
    return true;
  });
  if (!pending) {
    return;
  }
  try {
    tarnelIpc->fetchItemContentsAsync(static_cast<std::int64_t>(inodeId));
  } catch (...) {
    const FpeError error = FpeError::from(std::current_exception());
    const bool noSuchItem =
        error.domain() == fp::kFileProviderErrorDomain && error.code() == fp::code::kNoSuchItem;
    // Retried only for "no such item" on an item known from search, where the item may still be on
    // its way. Starting with 3 retries, the calls run with 3, 2, 1 and 0 left, 300 ms apart; the
    // fourth failure goes to the waiters.
    if (remainingRetries > 0 && noSuchItem && fileProviderItemFactory_ &&
        fileProviderItemFactory_->searchIdentity(static_cast<std::int64_t>(inodeId))) {
      KIVFP_LOG_WARNING << "Retrying fetchItemContentsAsync for inode " << inodeId
                        << ", remainingRetries=" << (remainingRetries - 1);
      std::weak_ptr<ContentFetcher> weakSelf = weak_from_this();
      kp::dispatch::Queue::global().asyncAfter(
          kSearchFetchRetryDelay, [weakSelf, tarnelIpc, inodeId, remainingRetries] {
            // The wait may outlast the requests, so the entry is checked again before the next
            // attempt.
            if (auto self = weakSelf.lock(); self && self->hasEntry(inodeId)) {
              self->fetchItemContentsAsyncDirect(tarnelIpc, inodeId, remainingRetries - 1);
            }
          });
      return;
    }
    Metrics::sendNoSuchItemMetricIfNeeded(*tarnelIpc, error);
    answerWithError(inodeId, error);
    return;
  }
  // Reached only when the engine took the request, so a failed attempt does not start a lookup.
  startNameLookup(inodeId, tarnelIpc);
}

void ContentFetcher::reportFetchItemContentsProgress(std::uint64_t inodeId, std::uint64_t bytesCompleted,
                                                     std::uint64_t totalBytes) {
  const auto [total, completed] = unitCounts(bytesCompleted, totalBytes);
  std::vector<std::shared_ptr<kp::Progress>> progresses;
  const bool found = fetches_->queue->syncValue([&, total = total, completed = completed] {
    const auto it = fetches_->contentFetches.find(inodeId);
    if (it == fetches_->contentFetches.end()) {
      return false;
    }
    ContentFetchInfo& info = it->second;
    // Stored in the entry as well as sent to the progresses, so that a request joining later can
    // start from them.
    info.totalUnitCount = total;
    info.completedUnitCount = completed;
    // The 1 of 1 stored for an unknown total is no byte count; this flag records that a real total
    // has been seen.
    if (totalBytes != 0) {
      info.hasRealByteTotal = true;
    }
    for (const Waiter& waiter : info.waiters) {
      progresses.push_back(waiter.progress);
    }
    return true;
  });
  if (!found) {
    KIVFP_LOG_ERROR << "Unknown inode ID: " << inodeId;
    return;
  }
  KIVFP_LOG_DEBUG << "Updating progress for inode ID " << inodeId << " to " << completed << " of " << total
                  << " bytes complete";
  // Outside the queue: a progress tells its observers on the thread that changes it.
  for (const auto& progress : progresses) {
    progress->setTotalUnitCount(total);
    progress->setCompletedUnitCount(completed);
  }
  resolveFetchNameAfterProgress(inodeId);
}

void ContentFetcher::reportFetchItemContentsError(std::uint64_t inodeId, FetchItemContentsError::type error) {
  // Only for the log: the entry may still go before the next step, but answerWithError() takes it
  // out itself and answers nobody if it is gone.
  if (!hasEntry(inodeId)) {
    KIVFP_LOG_ERROR << "Unknown inode ID: " << inodeId;
    return;
  }
  KIVFP_LOG_INFO << "Calling completion handler for inode " << inodeId
                 << " error: " << static_cast<int>(error);
  answerWithError(inodeId, fetchError(error));
}

// Takes one waiter out and answers it. While others wait for the same inode the download goes on;
// with the last waiter the entry goes too, the engine is told to cancel, and a newer download of
// the inode that this may have hit is asked for again.
void ContentFetcher::cancelRequest(const std::shared_ptr<TarnelIPC>& tarnelIpc, std::uint64_t inodeId,
                                   std::uint64_t requestId) {
  std::optional<Waiter> cancelled;
  FetchRemoval removal;
  std::uint64_t generation = 0;
  fetches_->queue->sync([&] {
    const auto it = fetches_->contentFetches.find(inodeId);
    if (it == fetches_->contentFetches.end()) {
      return;
    }
    auto& waiters = it->second.waiters;
    const auto w = std::find_if(waiters.begin(), waiters.end(),
                                [&](const Waiter& x) { return x.requestId == requestId; });
    if (w == waiters.end()) {
      return;
    }
    // Taking the waiter out on the queue settles the race with a normal answer: whoever removes it
    // first is the one to call its handler.
    cancelled = std::move(*w);
    waiters.erase(w);
    if (waiters.empty()) {
      // Remembered to tell this download from one that a new request may start under the same
      // inode once the entry is erased.
      generation = it->second.generation;
      removal.info = std::move(it->second);
      fetches_->contentFetches.erase(it);
      removal.downloadsDrained = fetches_->contentFetches.empty();
    }
  });
  if (!cancelled) {
    // Answered already: the one answer it had stays the only one.
    KIVFP_LOG_DEBUG << "Ignoring the cancellation of an answered request for inode " << inodeId;
    return;
  }
  // An empty info means other waiters remain, so the engine must not hear of this cancellation.
  if (!removal.info) {
    KIVFP_LOG_INFO << "Request for inode " << inodeId << " cancelled; the download goes on for the others";
    cancelled->completionHandler(std::nullopt, nullptr, userCancelledError());
    return;
  }
  activeDownloadReporter_->requestReport();
  try {
    tarnelIpc->cancelDownload(static_cast<std::int64_t>(inodeId));
    cancelled->completionHandler(std::nullopt, nullptr, userCancelledError());
  } catch (...) {
    // When the engine cannot be told, the request gets that error instead of "user cancelled"; its
    // entry stays removed.
    const FpeError error = FpeError::from(std::current_exception());
    KIVFP_LOG_ERROR << "Cancellation handler failed to cancel download for inode " << inodeId << ": "
                    << error.what();
    Metrics::sendNoSuchItemMetricIfNeeded(*tarnelIpc, error);
    cancelled->completionHandler(std::nullopt, nullptr, error);
  }
  // A request that came after the removal may have asked the engine before the cancellation
  // reached it, and lost its download to it: it asks again.
  const bool askAgain = fetches_->queue->syncValue([&] {
    const auto it = fetches_->contentFetches.find(inodeId);
    // For example, with generation 4 cancelled, a new request has made generation 5. If 5 is
    // already marked as requested, its download may have been stopped and is asked for again; if
    // not, its own request is still to come and nothing is needed here.
    return it != fetches_->contentFetches.end() && it->second.generation != generation &&
           it->second.requested;
  });
  if (askAgain) {
    KIVFP_LOG_INFO << "Asking the engine again for inode " << inodeId << " after the cancellation";
    try {
      tarnelIpc->fetchItemContentsAsync(static_cast<std::int64_t>(inodeId));
    } catch (...) {
      // If asking again fails, the newer download's waiters are answered now, as no report from
      // the engine may ever reach them.
      answerWithError(inodeId, FpeError::from(std::current_exception()));
    }
  }
  // Uses the state noted at the removal, and comes last so that the cancelled request has its
  // answer before the handler runs.
  runDrainedHandler(removal);
}

// Empties the table in one step and answers afterwards, so requests made by the completions start
// new downloads and are not failed by this call.
void ContentFetcher::cancelAllPendingDownloads(const FpeError& error) {
  KIVFP_LOG_INFO << "Canceling pending downloads";
  std::vector<Waiter> waiters;
  fetches_->queue->sync([&] {
    for (auto& [inodeId, info] : fetches_->contentFetches) {
      for (auto& waiter : info.waiters) {
        // The waiters are moved out, which leaves the entries useless; they are cleared before the
        // queue is released.
        waiters.push_back(std::move(waiter));
      }
    }
    fetches_->contentFetches.clear();
  });
  // Nothing was pending, so there is neither a change to report nor a reason to run the drained
  // handler.
  if (waiters.empty()) {
    return;
  }
  activeDownloadReporter_->requestReport();
  for (const Waiter& waiter : waiters) {
    waiter.completionHandler(std::nullopt, nullptr, error);
  }
  // Built by hand because this path does not use remove(); one record for the whole batch makes
  // the handler run once, however many downloads were dropped.
  FetchRemoval drained;
  drained.downloadsDrained = true;
  runDrainedHandler(drained);
}

}  // namespace kiv::extension
