/*
 * Sends thumbnail requests to the engine and matches the answers, which arrive later through a
 * separate call, to the handlers waiting for them. fetchThumbnails answers some items at once and
 * files the rest in the request map under a fresh id before sending one call for each. An answer,
 * a failed send or a cancellation claims its items, runs their handlers off the queue and then
 * releases the claim. The release that finds no item waiting and no other claim open ends the
 * request with its overall completion. The request map is touched only on requestQueue_, while the
 * tracker has its own lock and holds back repeats of recent requests.
 */
#include "FileProviderExt/Services/thumbnailmanager.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cmath>
#include <utility>

#include "FileProviderExt/fileprovideritemfactory.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fperror.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/metrics.h"
#include "shared/mac/fpeutil.h"
#include "shared/mac/overrides.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

// --- the tracker ---

FPEThumbnailRequestTracker::FPEThumbnailRequestTracker(Clock clock) : clock_(std::move(clock)) {}

// Entries keep the times the old clock gave them, so under a new clock an age may come out
// negative.
void FPEThumbnailRequestTracker::setClock(Clock clock) {
  MutexLock lock(mutex_);
  clock_ = std::move(clock);
}

// The caller must hold mutex_. This is more than a query: a recent entry moves to the front of the
// use list, and an expired one is removed from both list and map.
bool FPEThumbnailRequestTracker::recentLocked(std::int64_t inodeId) {
  const auto it = requestsTrackerByInodeId_.find(inodeId);
  if (it == requestsTrackerByInodeId_.end()) {
    return false;
  }
  const std::chrono::duration<double> age = clock_() - it->second.requestedAt;
  // The absolute value matters when the clock is set back. An entry stamped an hour ahead has an
  // age of -3600 s, which would otherwise pass as recent until the clock caught up. An age of
  // exactly the time-out still counts as recent.
  if (std::fabs(age.count()) <= requestsTrackerTimeout) {
    // Splicing moves the list node without invalidating the iterator stored in the map. The
    // request time is not renewed, so an item asked for again and again still expires on schedule.
    use_.splice(use_.begin(), use_, it->second.use);
    return true;
  }
  // The list node goes first, because the iterator to it lives in the map entry erased next.
  use_.erase(it->second.use);
  requestsTrackerByInodeId_.erase(it);
  return false;
}

bool FPEThumbnailRequestTracker::recentlyRequested(std::int64_t inodeId) {
  MutexLock lock(mutex_);
  return recentLocked(inodeId);
}

void FPEThumbnailRequestTracker::markRequested(std::int64_t inodeId) {
  MutexLock lock(mutex_);
  // A recent entry keeps its first request time. The check also removes an expired entry, so the
  // push below cannot leave two list nodes for one inode.
  if (recentLocked(inodeId)) {
    return;
  }
  use_.push_front(inodeId);
  requestsTrackerByInodeId_[inodeId] = {clock_(), use_.begin()};
  // Drops the least recently used inodes from the back until the limit holds. The new one sits at
  // the front, so it is the last that could go.
  while (static_cast<std::int64_t>(requestsTrackerByInodeId_.size()) > requestsTrackerLimit) {
    requestsTrackerByInodeId_.erase(use_.back());
    use_.pop_back();
  }
}

// Lets the inode be requested again at once; an inode that is not tracked is ignored.
void FPEThumbnailRequestTracker::forget(std::int64_t inodeId) {
  MutexLock lock(mutex_);
  const auto it = requestsTrackerByInodeId_.find(inodeId);
  if (it != requestsTrackerByInodeId_.end()) {
    use_.erase(it->second.use);
    requestsTrackerByInodeId_.erase(it);
  }
}

void FPEThumbnailRequestTracker::clear() {
  MutexLock lock(mutex_);
  requestsTrackerByInodeId_.clear();
  use_.clear();
}

// --- the manager ---

ThumbnailManager::ThumbnailManager(std::shared_ptr<IPCManager> ipcManager,
                                   std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory)
    : ipcManager_(std::move(ipcManager)),
      fileProviderItemFactory_(std::move(fileProviderItemFactory)),
      thumbnailRequestTracker_([] { return std::chrono::system_clock::now(); }),
      requestQueue_(kp::dispatch::Queue::serial("thumbnail_request_manager")),
      responseQueue_(kp::dispatch::Queue::serial("thumbnail_response_manager")) {
  // Read once, at construction: the setter writes the flag while the overrides are applied, and
  // nothing in this code reads the setting again later.
  GenericOverrideParam<bool> testMode("EnableMarmoIPC",
                                      [this](const bool& value) { isThumbnailTestMode_ = value; });
  applyOverridesFromSandboxedPlist({&testMode});
  KIVFP_LOG_INFO << "Is thumbnail manager running in test mode " << boolText(isThumbnailTestMode_);
}

// The caller's size is not used; the engine is asked for the fixed thumbnailSize and
// thumbnailFormat. The progress counts items dealt with, not images received: with three items of
// which one is skipped, it reads 1 after the first loop and 3 on return, while two answers may
// still be pending.
std::shared_ptr<kp::Progress> ThumbnailManager::fetchThumbnails(
    const std::vector<fp::ItemIdentifier>& itemIdentifiers, ThumbnailSize,
    const PerThumbnailCompletion& perThumbnailCompletionHandler,
    const ThumbnailsCompletion& completionHandler) {
  auto progress = std::make_shared<kp::Progress>(static_cast<std::int64_t>(itemIdentifiers.size()));
  const std::string requestID = boost::uuids::to_string(boost::uuids::random_generator()());
  std::int64_t done = 0;
  // Answers with neither image nor error, so the item counts as done without being reported as
  // failed.
  auto skip = [&](const fp::ItemIdentifier& identifier) {
    perThumbnailCompletionHandler(identifier, std::nullopt, std::nullopt);
    progress->setCompletedUnitCount(++done);
  };

  std::vector<std::pair<fp::ItemIdentifier, FileInfo>> kept;
  for (const auto& identifier : itemIdentifiers) {
    const auto inode = FpeUtils::convertItemIdtoInodeId(identifier);
    // The tracker and the calls to the engine take signed inodes; a larger value would turn
    // negative in the cast below.
    if (!inode || *inode > static_cast<std::uint64_t>(INT64_MAX)) {
      KIVFP_LOG_ERROR << "Can't convert " << identifier;
      skip(identifier);
      continue;
    }
    const auto inodeId = static_cast<std::int64_t>(*inode);
    if (fileProviderItemFactory_ && fileProviderItemFactory_->hasSearchPresentation(inodeId)) {
      KIVFP_LOG_DEBUG << "Request: " << requestID
                      << " Skipping Spotlight search thumbnail for inode: " << inodeId;
      skip(identifier);
      continue;
    }
    auto fileInfo = resolveThumbnailFileInfo(inodeId);
    if (!fileInfo) {
      KIVFP_LOG_DEBUG << "Request: " << requestID
                      << " Skipping thumbnail for unresolved fileInfo inode: " << inodeId;
      skip(identifier);
      continue;
    }
    // An item listed twice in one request is asked for once; its second place is answered now.
    const bool listedTwice =
        std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == identifier; });
    // The tracker alone would miss a repeat within this request, because items are marked only
    // when they are sent, after this loop.
    if (listedTwice || thumbnailRequestTracker_.recentlyRequested(inodeId)) {
      KIVFP_LOG_DEBUG << "Request: " << requestID
                      << " Skipping duplicate thumbnail request for inode: " << inodeId;
      skip(identifier);
      continue;
    }
    kept.emplace_back(identifier, std::move(*fileInfo));
  }
  // Also the path for an empty list of items. There is no answer to wait for, so the completion
  // runs here and no map entry is made.
  if (kept.empty()) {
    completionHandler(std::nullopt);
    return progress;
  }

  // The entry must exist before the first send, since an answer can arrive before the send returns
  // and would then find no request. It lists all kept items from the start, so an early answer to
  // the first cannot end the request while others are unsent.
  requestQueue_->sync([&] {
    ThumbnailRequestInfo info;
    for (const auto& k : kept) {
      info.itemIdentifiers.push_back(k.first);
    }
    info.perThumbnailCompletionHandler = perThumbnailCompletionHandler;
    info.overallThumbnailCompletionHandler = completionHandler;
    thumbnailRequestMap_[requestID] = std::move(info);
  });
  for (const auto& [identifier, fileInfo] : kept) {
    // The result can be ignored: when a send fails, the scheduler has already seen to the item's
    // answer, so it counts as done either way.
    thumbnailRequestScheduler(fileInfo, thumbnailSize, thumbnailFormat, requestID, identifier);
    KIVFP_LOG_DEBUG << "Request: " << requestID << " Fetch thumbnail for: " << identifier;
    progress->setCompletedUnitCount(++done);
  }
  return progress;
}

// Gives nothing only when the lookup says the inode is reserved. A failed lookup is logged and the
// item treated as an ordinary one, so a broken link here does not by itself cost the thumbnail.
std::optional<FileInfo> ThumbnailManager::resolveThumbnailFileInfo(std::int64_t inodeId) {
  try {
    auto tarnel = ipcManager_->queue().syncValue([this] { return ipcManager_->getFpeToTarnelClient(); });
    if (tarnel->getReservedInodeLookup(inodeId).found) {
      KIVFP_LOG_DEBUG << "Skipping reserved Spotlight thumbnail for inode: " << inodeId;
      return std::nullopt;
    }
  } catch (...) {
    KIVFP_LOG_DEBUG << "Failed to resolve reserved inode lookup for " << inodeId << ": "
                    << errorText(std::current_exception());
  }
  FileInfo fileInfo;
  // The type is FILE for every item; no record is fetched to find the real one.
  fileInfo.__set_type(static_cast<std::int32_t>(ItemType::FILE));
  fileInfo.__set_inodeId(inodeId);
  return fileInfo;
}

bool ThumbnailManager::thumbnailRequestScheduler(const FileInfo& fileInfo, std::int64_t size,
                                                 std::int32_t format, const std::string& requestID,
                                                 const fp::ItemIdentifier& item) {
  try {
    auto engine = ipcManager_->queue().syncValue([this] { return ipcManager_->getFpeToEngineClient(); });
    engine->scheduleThumbnailRequest(fileInfo, size, format, requestID);
    // Reached only when the send did not throw, so a failed send does not mark the item, and a
    // retry is not held back as a duplicate.
    thumbnailRequestTracker_.markRequested(fileInfo.inodeId);
    return true;
  } catch (...) {
    const auto failure = std::current_exception();
    KIVFP_LOG_ERROR << "IPC Error: " << errorText(failure);
    // The item leaves the request with the error; the request's completion reports the first
    // failed send once the request ends.
    ThumbnailRequestInfo claimed;
    const auto claim = requestQueue_->syncValue([&] {
      const auto outcome = claimPendingItem(requestID, item, -1, claimed);
      if (outcome == Claim::claimed) {
        // The successful claim proves that the entry exists, so the subscript finds it and does
        // not create an empty one. Only the first failure is kept for the overall completion.
        auto& info = thumbnailRequestMap_[requestID];
        if (!info.sendError) {
          info.sendError = FpeError::from(failure);
        }
      }
      return outcome;
    });
    // Without a claim, an answer or a cancellation got to the item first and its handler is taken
    // care of there; calling it again would answer the item twice.
    if (claim == Claim::claimed) {
      claimed.perThumbnailCompletionHandler(item, std::nullopt, FpeError::from(failure));
      if (auto end = releaseOutstandingCallback(requestID)) {
        end->first(end->second);
      }
    }
    return false;
  }
}

// Must run on requestQueue_. On success the caller receives a copy of the request, so it can run
// the handler off the queue, and owes exactly one releaseOutstandingCallback, without which the
// request would never end.
ThumbnailManager::Claim ThumbnailManager::claimPendingItem(const std::string& requestID,
                                                           const fp::ItemIdentifier& itemIdentifier,
                                                           std::int32_t status,
                                                           ThumbnailRequestInfo& claimed) {
  const auto it = thumbnailRequestMap_.find(requestID);
  if (it == thumbnailRequestMap_.end()) {
    return Claim::unmapped;
  }
  auto& info = it->second;
  // In test mode an IN_PROGRESS answer leaves the item waiting, so a later answer can still claim
  // it. In all other cases the item is removed, and a second answer for it gets notPending.
  if (!(isThumbnailTestMode_ && status == ThumbnailStatusCode::IN_PROGRESS)) {
    const auto item = std::find(info.itemIdentifiers.begin(), info.itemIdentifiers.end(), itemIdentifier);
    if (item == info.itemIdentifiers.end()) {
      return Claim::notPending;
    }
    info.itemIdentifiers.erase(item);
  } else if (std::find(info.itemIdentifiers.begin(), info.itemIdentifiers.end(), itemIdentifier) ==
             info.itemIdentifiers.end()) {
    return Claim::notPending;
  }
  // The open claim keeps the entry alive while the handler runs, even if this was the last waiting
  // item.
  ++info.outstandingCallbacks;
  claimed = info;
  return Claim::claimed;
}

// Gives one claim back and, if it was the last and no item waits, removes the request and returns
// its completion with the first send error. The caller runs the completion, off the queue, so it
// may safely call into the manager again.
std::optional<std::pair<ThumbnailManager::ThumbnailsCompletion, std::optional<FpeError>>>
ThumbnailManager::releaseOutstandingCallback(const std::string& requestID) {
  return requestQueue_->syncValue(
      [&]() -> std::optional<std::pair<ThumbnailsCompletion, std::optional<FpeError>>> {
        const auto it = thumbnailRequestMap_.find(requestID);
        if (it == thumbnailRequestMap_.end()) {
          return std::nullopt;
        }
        auto& info = it->second;
        const auto count = info.outstandingCallbacks;
        // The count still includes the caller's own claim, so 1 means that it is the last. If the
        // final two items are claimed at once, the count is 2: the first release lowers it to 1
        // and returns nothing, and the second ends the request.
        if (!info.itemIdentifiers.empty() || count >= 2) {
          info.outstandingCallbacks = std::max<std::int64_t>(count - 1, 0);
          return std::nullopt;
        }
        // Moved out before the erase, which destroys the entry that info refers to.
        auto end =
            std::make_pair(std::move(info.overallThumbnailCompletionHandler), std::move(info.sendError));
        thumbnailRequestMap_.erase(it);
        return end;
      });
}

void ThumbnailManager::thumbnailResponseHandler(const std::string& requestID, const FileInfo& fileInfo,
                                                std::int64_t, const ThumbnailResponse& thumbnail) {
  if (!fileInfo.__isset.inodeId || fileInfo.inodeId < 1) {
    KIVFP_LOG_ERROR << "Dropping a thumbnail answer without a valid inode for request ID " << requestID;
    return;
  }
  const std::int64_t inode = fileInfo.inodeId;
  if (isThumbnailTestMode_) {
    KIVFP_LOG_INFO << "isThumbnailTestMode is " << boolText(true);
    // Stored before the claim, so in test mode even an answer that matches no request can be read
    // back through thumbnailResponse. A later answer for the same inode replaces it.
    responseQueue_->sync([&] { thumbnailResponseMap_[inode] = thumbnail; });
  }
  const auto itemIdentifier = FPEUtil::convertInodeIdtoItemId(static_cast<std::uint64_t>(inode));
  // An answer without a status is handled as an error, not by whatever value the unset field
  // happens to hold.
  const std::int32_t status =
      thumbnail.__isset.status ? thumbnail.status : ThumbnailStatusCode::UNKNOWN_ERROR;

  ThumbnailRequestInfo claimed;
  const auto claim =
      requestQueue_->syncValue([&] { return claimPendingItem(requestID, itemIdentifier, status, claimed); });
  // The request is still open but this item has already been answered or cancelled, so the answer
  // is dropped.
  if (claim == Claim::notPending) {
    return;
  }
  if (claim == Claim::unmapped) {
    if (!isThumbnailTestMode_) {
      sendUnmappedMetric(requestID, fileInfo, itemIdentifier);
    }
    return;
  }
  switch (status) {
    case ThumbnailStatusCode::SUCCESS:
      // The answer is in, so a new request for the item may go to the engine straight away without
      // waiting for the tracker's time-out.
      thumbnailRequestTracker_.forget(inode);
      KIVFP_LOG_DEBUG << "Successfully returned thumbnail for inodeID: " << inode;
      claimed.perThumbnailCompletionHandler(
          itemIdentifier,
          thumbnail.__isset.thumbnail ? std::optional<std::string>(thumbnail.thumbnail) : std::nullopt,
          std::nullopt);
      break;
    case ThumbnailStatusCode::NOT_AVAILABLE:
    case ThumbnailStatusCode::OFFLINE:
      thumbnailRequestTracker_.forget(inode);
      KIVFP_LOG_INFO << "Thumbnail not available for inodeID: " << inode << ", or user is offline";
      claimed.perThumbnailCompletionHandler(itemIdentifier, std::nullopt, std::nullopt);
      break;
    // The one status that keeps the tracker entry: repeats within the time-out are still skipped.
    // The item gets an empty answer now, and outside test mode it has left the request, so a later
    // image is not delivered to this handler.
    case ThumbnailStatusCode::IN_PROGRESS:
      KIVFP_LOG_INFO << "Thumbnail request in progress for inodeID: " << inode;
      claimed.perThumbnailCompletionHandler(itemIdentifier, std::nullopt, std::nullopt);
      break;
    default:
      thumbnailRequestTracker_.forget(inode);
      KIVFP_LOG_ERROR << "Thumbnail Error " << status << " for inodeID " << inode;
      claimed.perThumbnailCompletionHandler(itemIdentifier, std::nullopt,
                                            FpeError(fp::kCocoaErrorDomain, -1));
      break;
  }
  // Released only after the item's handler has returned, so the overall completion cannot overtake
  // it.
  if (auto end = releaseOutstandingCallback(requestID)) {
    end->first(end->second);
  }
}

void ThumbnailManager::sendUnmappedMetric(const std::string& requestID, const FileInfo& fileInfo,
                                          const fp::ItemIdentifier& itemIdentifier) {
  std::shared_ptr<TarnelIPC> tarnel;
  try {
    tarnel = ipcManager_->queue().syncValue([this] { return ipcManager_->getFpeToTarnelClient(); });
  } catch (...) {
    KIVFP_LOG_ERROR << "Error while sending error metric for unmapped thumbnail request ID: "
                    << errorText(std::current_exception());
    // Without a link the metric is given up; the answer itself was already being dropped.
    return;
  }
  Metrics::sendThumbnailResponseForNoSuchRequestIDMetric(*tarnel, "", fileInfo.inodeId, "", fileInfo.type);
  KIVFP_LOG_ERROR << "Couldn't map thumbnail " << itemIdentifier << " to request ID " << requestID;
}

void ThumbnailManager::cancelAllThumbnailWork() {
  // Each request's waiting items are taken as one claim, so that a request whose answer is still
  // inside its per-item handler completes only after that handler, through the last release.
  struct Taken {
    std::string requestID;
    std::vector<fp::ItemIdentifier> items;
    PerThumbnailCompletion perThumbnail;
  };
  // One step on the queue takes the waiting items of all requests. An answer arriving afterwards
  // finds its item gone, or the whole request, and so cannot call a handler a second time.
  auto taken = requestQueue_->syncValue([&] {
    std::vector<Taken> all;
    for (auto& [requestID, info] : thumbnailRequestMap_) {
      ++info.outstandingCallbacks;
      all.push_back({requestID, std::exchange(info.itemIdentifiers, {}), info.perThumbnailCompletionHandler});
    }
    return all;
  });
  for (const auto& request : taken) {
    for (const auto& identifier : request.items) {
      // Cancelled items are answered like skipped ones, with neither image nor error.
      request.perThumbnail(identifier, std::nullopt, std::nullopt);
    }
    if (auto end = releaseOutstandingCallback(request.requestID)) {
      end->first(end->second);
    }
  }
  thumbnailRequestTracker_.clear();
  cancelEngineOnlyThumbnailWork();
}

// Leaves the requests waiting in the map as they are. The tracker is cleared before the engine is
// called, so items can be asked for again even if that call fails, which is only logged.
void ThumbnailManager::cancelEngineOnlyThumbnailWork() {
  thumbnailRequestTracker_.clear();
  try {
    auto engine = ipcManager_->queue().syncValue([this] { return ipcManager_->getFpeToEngineClient(); });
    engine->cancelPendingThumbnailWork();
  } catch (...) {
    KIVFP_LOG_DEBUG << "Failed to cancel pending thumbnail work in engine: "
                    << errorText(std::current_exception());
  }
}

// Reads back the last answer kept for the inode. Answers are stored only in test mode, so
// otherwise this returns nothing.
std::optional<ThumbnailResponse> ThumbnailManager::thumbnailResponse(std::uint64_t inodeId) {
  return responseQueue_->syncValue([&]() -> std::optional<ThumbnailResponse> {
    const auto it = thumbnailResponseMap_.find(static_cast<std::int64_t>(inodeId));
    return it == thumbnailResponseMap_.end() ? std::nullopt : std::optional<ThumbnailResponse>(it->second);
  });
}

}  // namespace kiv::extension
