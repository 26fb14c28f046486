/*
 * Matches the engine's asynchronous answers with the observers that wait for them. A request is
 * registered before its answer can be matched; the answer then takes the entry out again, and
 * items, an ending or an error go to its observer. Folders keep a map of waiting requests per
 * enumerator, while the working set has one slot for pages and one for changes. A count per folder
 * tracks enumeration runs across their pages, and start times feed the duration metrics. The state
 * has no lock: it belongs to the manager's serial queue.
 */
#include "FileProviderExt/enumeratormanager.h"

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "FileProviderExt/basefileproviderenumerator.h"
#include "FileProviderExt/fileprovideritemfactory.h"
#include "FileProviderExt/fpcontainerenumerator.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fpworkingsetenumerator.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/iworkitems.h"
#include "shared/mac/fpeutil.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

constexpr std::int64_t kWorkingSetFolder = -1;

// A steady clock does not jump when the system time is set. Only differences are used, so its
// starting point does not matter.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

FpeError fileProviderError(std::int64_t code) {
  return FpeError(fp::kFileProviderErrorDomain, code);
}

// Accepts null, so that a log line can be written without a check at the caller.
std::string describe(const std::shared_ptr<BaseFileProviderEnumerator>& base) {
  return base ? base->description() : "<none>";
}

// Items of the engine's records, in order; a record that makes no item is left out.
std::vector<fp::ItemPtr> makeItems(FileProviderItemFactory& factory,
                                   const std::vector<TarnelToFpeNodeMetadata>& records,
                                   bool canConnectToKiv) {
  // The result can be shorter than the records, or even empty. Callers test the records for
  // emptiness, so an observer may be handed an empty list when no record made an item.
  std::vector<fp::ItemPtr> items;
  items.reserve(records.size());
  for (const auto& record : records) {
    if (auto item = factory.makeItem(record, canConnectToKiv)) {
      items.push_back(std::move(item));
    } else {
      KIVFP_LOG_ERROR << "Can't create item";
    }
  }
  return items;
}

// The pages of a run that ended with `pageMarker`.
std::int64_t pagesUpTo(std::int64_t pageMarker) {
  // Markers count from 0, so a run that ended with marker 2 had 3 pages. The largest marker is
  // returned as it is, because adding one would overflow.
  return pageMarker < std::numeric_limits<std::int64_t>::max() ? pageMarker + 1 : pageMarker;
}

}  // namespace

// An empty clock selects the steady one. The serial queue created here is where the pending
// requests are to be touched.
EnumeratorManager::EnumeratorManager(std::shared_ptr<IPCManager> ipcManager,
                                     std::shared_ptr<IWorkItems> iWorkItems,
                                     std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory,
                                     fp::Domain domain, Clock clock)
    : ipcManager_(std::move(ipcManager)),
      iWorkItems_(std::move(iWorkItems)),
      fileProviderItemFactory_(std::move(fileProviderItemFactory)),
      domain_(std::move(domain)),
      queue_(kp::dispatch::Queue::serial("enumerator_manager")),
      clock_(clock ? std::move(clock) : Clock(steadySeconds)) {}

// Builds a new enumerator on each call. Trash is refused by throwing rather than by returning
// null, and the working set is recognised before the iWork lookup, so neither identifier is sent
// there. The enumerators receive shared_from_this(), so the manager itself must be owned by a
// shared_ptr.
std::shared_ptr<fp::Enumerator> EnumeratorManager::enumeratorForContainerItemIdentifier(
    const std::string& containerItemIdentifier, const fp::Request& request) {
  KIVFP_LOG_INFO << "Enumerating Container " << containerItemIdentifier << ", requested by "
                 << request.description();
  if (containerItemIdentifier == fp::kTrashContainerItemIdentifier) {
    throw FpeError(fp::kCocoaErrorDomain, fp::code::kCocoaFeatureUnsupported);
  }
  if (containerItemIdentifier == fp::kWorkingSetContainerItemIdentifier) {
    auto enumerator =
        std::make_shared<FPWorkingSetEnumerator>(shared_from_this(), ipcManager_, fileProviderItemFactory_);
    KIVFP_LOG_INFO << "Returning enumerator for Working Set container " << enumerator->description();
    return enumerator;
  }
  // No answer reads as "not an iWork document".
  const auto iWorkAnswer = iWorkItems_ ? iWorkItems_->isIWorkFile(containerItemIdentifier) : std::nullopt;
  // True only for a definite yes: a missing lookup object, a missing answer and a negative one all
  // lead to an ordinary container.
  const bool isIWorkFile = iWorkAnswer && iWorkAnswer->first;
  auto enumerator = FPContainerEnumerator::make(shared_from_this(), containerItemIdentifier, ipcManager_,
                                                fileProviderItemFactory_, isIWorkFile);
  KIVFP_LOG_INFO << "Returning enumerator for container identifier " << containerItemIdentifier
                 << " container: " << enumerator->description();
  return enumerator;
}

// Registration.

bool EnumeratorManager::addFolderEnumerationInfo(std::int64_t folderInodeId,
                                                 const std::string& enumeratorIdentifier,
                                                 std::shared_ptr<BaseFileProviderEnumerator> baseEnumerator,
                                                 std::shared_ptr<fp::EnumerationObserver> observer,
                                                 std::int64_t pageMarker, std::weak_ptr<void> link) {
  // An enumerator may have one page of a folder waiting at a time. A second request is refused
  // with false and leaves the first untouched, unless the first was sent on a link that has been
  // replaced: its answer can no longer be expected, so it is ended to make room.
  if (auto pending = folderEnumerations_.find(folderInodeId); pending != folderEnumerations_.end()) {
    if (const auto it = pending->second.find(enumeratorIdentifier); it != pending->second.end()) {
      if (!linkReplaced(it->second.link, link)) {
        KIVFP_LOG_WARNING << "Folder enumeration info already exists for folder ID: " << folderInodeId
                          << ", enumerator identifier: " << enumeratorIdentifier
                          << ", page marker: " << it->second.pageMarker
                          << "; refusing page marker: " << pageMarker;
        return false;
      }
      KIVFP_LOG_WARNING << "Ending folder enumeration of page marker " << it->second.pageMarker
                        << " sent on a link since replaced, enumerator identifier: " << enumeratorIdentifier;
      // Moved out and erased before its observer is told, so a call back into the manager does not
      // meet the old entry.
      const auto displaced = std::move(it->second);
      pending->second.erase(it);
      // A request for page 0 opened a run of its own, which is closed here; a later page belongs
      // to a run that stays counted. Closing the last run may erase the folder's whole map and
      // leave pending dangling, which is why the insertion below looks the folder up again.
      if (displaced.pageMarker == 0) {
        endFolderRun(folderInodeId);
      }
      displaced.enumerationObserver->finishEnumeratingWithError(
          frameworkErrorOf(overlappingRequestError(false)));
    }
  }
  folderEnumerations_[folderInodeId].emplace(
      enumeratorIdentifier, EnumeratorInfo{std::move(baseEnumerator), std::move(observer), pageMarker,
                                           enumeratorIdentifier, std::move(link)});
  // Counts runs, not pages. Two enumerators that start the same folder make it 1 and then 2, and
  // their later pages leave it at 2. The start time is set with the first run and not moved by the
  // ones that join it.
  if (const auto count = folderEnumerationCount_.find(folderInodeId);
      count != folderEnumerationCount_.end()) {
    if (pageMarker == 0) {
      ++count->second;
    }
  } else {
    // Starts at 1 even for a later page, such as marker 3 after a cancellation cleared the counts,
    // so that the end of this run has a count to take down.
    folderEnumerationCount_[folderInodeId] = 1;
    folderEnumerationsTime_[folderInodeId] = clock_();
  }
  return true;
}

bool EnumeratorManager::addFolderChangeEnumerationInfo(
    std::int64_t folderInodeId, const std::string& enumeratorIdentifier,
    std::shared_ptr<BaseFileProviderEnumerator> baseEnumerator, std::shared_ptr<fp::ChangeObserver> observer,
    std::int64_t syncAnchor, std::weak_ptr<void> link) {
  // Same rule as for pages: one waiting change request for each enumerator of a folder, and a
  // second one is accepted only if the link of the first has been replaced. The lookup may create
  // the folder's map, which then always receives the entry below, since a refusal needs an entry
  // that already exists.
  auto& pending = folderChangeEnumerations_[folderInodeId];
  if (const auto it = pending.find(enumeratorIdentifier); it != pending.end()) {
    if (!linkReplaced(it->second.link, link)) {
      KIVFP_LOG_WARNING << "Folder change enumeration info already exists for folder ID: " << folderInodeId
                        << ", enumerator identifier: " << enumeratorIdentifier
                        << ", sync anchor: " << it->second.syncAnchor
                        << "; refusing sync anchor: " << syncAnchor;
      return false;
    }
    KIVFP_LOG_WARNING << "Ending folder change enumeration from sync anchor " << it->second.syncAnchor
                      << " sent on a link since replaced, enumerator identifier: " << enumeratorIdentifier;
    // Taken out of the map first, then ended with an expired anchor, so the observer hears of it
    // once and not again from a late answer.
    const auto displaced = std::move(it->second);
    pending.erase(it);
    displaced.changeObserver->finishEnumeratingWithError(frameworkErrorOf(overlappingRequestError(true)));
  }
  pending.emplace(enumeratorIdentifier,
                  ChangeEnumeratorInfo{std::move(baseEnumerator), std::move(observer), syncAnchor,
                                       enumeratorIdentifier, std::move(link)});
  // Restarts with each request, unlike the start time of folder pages. When changes come in
  // several answers, the duration thus covers the last request.
  folderChangeEnumerationsTime_[folderInodeId] = clock_();
  return true;
}

bool EnumeratorManager::addWorkingSetEnumerationInfo(
    const std::string& enumeratorIdentifier, std::shared_ptr<BaseFileProviderEnumerator> baseEnumerator,
    std::shared_ptr<fp::EnumerationObserver> observer, std::int64_t pageMarker, std::weak_ptr<void> link) {
  // There is one slot for the whole working set, so a waiting page blocks the others whichever
  // enumerator asks. The identifier is not compared here, only the link.
  if (workingSetEnumeration_) {
    if (!linkReplaced(workingSetEnumeration_->link, link)) {
      KIVFP_LOG_WARNING << "Working set enumeration info already exists for page marker: "
                        << workingSetEnumeration_->pageMarker;
      return false;
    }
    KIVFP_LOG_WARNING << "Ending working set enumeration of page marker "
                      << workingSetEnumeration_->pageMarker << " sent on a link since replaced";
    // Moving out of an optional leaves it engaged, so the reset is needed to free the slot before
    // the old observer is told.
    const auto displaced = std::move(*workingSetEnumeration_);
    workingSetEnumeration_.reset();
    displaced.enumerationObserver->finishEnumeratingWithError(
        frameworkErrorOf(overlappingRequestError(false)));
  }
  KIVFP_LOG_INFO << "Adding working set enumeration - Enumerator: " << describe(baseEnumerator)
                 << ", observer: " << observer->description() << ", syncAnchor: " << pageMarker;
  workingSetEnumeration_ = EnumeratorInfo{std::move(baseEnumerator), std::move(observer), pageMarker,
                                          enumeratorIdentifier, std::move(link)};
  // Set anew for each page, so the duration sent at the end is that of the final page's request.
  workingSetEnumerationTime_ = clock_();
  return true;
}

bool EnumeratorManager::addWorkingSetChangesEnumerationInfo(
    const std::string& enumeratorIdentifier, std::shared_ptr<BaseFileProviderEnumerator> baseEnumerator,
    std::shared_ptr<fp::ChangeObserver> observer, std::int64_t syncAnchor, std::weak_ptr<void> link) {
  // This slot is separate from the one for pages: a page and a change request of the working set
  // can wait side by side, but not two change requests.
  if (workingSetChangesEnumeration_) {
    if (!linkReplaced(workingSetChangesEnumeration_->link, link)) {
      KIVFP_LOG_WARNING << "Working set change enumeration info already exists for sync anchor: "
                        << workingSetChangesEnumeration_->syncAnchor;
      return false;
    }
    KIVFP_LOG_WARNING << "Ending working set change enumeration from sync anchor "
                      << workingSetChangesEnumeration_->syncAnchor << " sent on a link since replaced";
    const auto displaced = std::move(*workingSetChangesEnumeration_);
    workingSetChangesEnumeration_.reset();
    displaced.changeObserver->finishEnumeratingWithError(frameworkErrorOf(overlappingRequestError(true)));
  }
  KIVFP_LOG_INFO << "Adding working set changes enumeration - Enumerator: " << describe(baseEnumerator)
                 << ", observer: " << observer->description() << ", syncAnchor: " << syncAnchor;
  workingSetChangesEnumeration_ = ChangeEnumeratorInfo{std::move(baseEnumerator), std::move(observer),
                                                       syncAnchor, enumeratorIdentifier, std::move(link)};
  workingSetChangeEnumerationTime_ = clock_();
  return true;
}

// Tells whether a waiting request was sent on another link than the new one. Comparing owners
// works where comparing pointers would not: an expired link still has its identity, and a new
// object at the same address has a different one.
bool EnumeratorManager::linkReplaced(const std::weak_ptr<void>& pending, const std::weak_ptr<void>& link) {
  const std::weak_ptr<void> none;
  // A weak pointer that was never bound to an object shares its owner with the empty one. An
  // expired pointer does not, so "no link given" and "link gone" stay distinct.
  const auto unknown = [&](const std::weak_ptr<void>& w) {
    return !w.owner_before(none) && !none.owner_before(w);
  };
  // Without a known link nothing proves that the request is lost, so it keeps its place.
  if (unknown(pending)) {
    return false;
  }
  // The link is gone and its answer with it. This holds even if the new request names no link.
  if (pending.expired()) {
    return true;
  }
  // Both links are known and the old one is still alive: only different owners mean a replacement.
  // A new request without a link does not displace a live one.
  return !unknown(link) && (pending.owner_before(link) || link.owner_before(pending));
}

FpeError EnumeratorManager::overlappingRequestError(bool changeRequest) {
  // A change request from an anchor that cannot be served now starts over; a page is asked again.
  return fileProviderError(changeRequest ? fp::code::kSyncAnchorExpired : fp::code::kServerUnreachable);
}

// Removal after a failed send.

bool EnumeratorManager::removeFolderEnumeratorInfo(const EnumerationRequest& enumerationRequest,
                                                   const std::shared_ptr<fp::EnumerationObserver>& observer) {
  // Withdraws a request without telling its observer, which is left to the caller. False means
  // that the entry is already gone or belongs to another request, so nothing was withdrawn.
  const auto folder = enumerationRequest.folderInodeId;
  const auto& identifier = enumerationRequest.enumeratorIdentifier;
  const auto pending = folderEnumerations_.find(folder);
  if (pending == folderEnumerations_.end()) {
    KIVFP_LOG_WARNING << "Unknown folderInodeId: " << folder;
    return false;
  }
  const auto it = pending->second.find(identifier);
  // The same enumerator may have registered another request in the meantime. Comparing the
  // observer keeps a late failure from removing that newer entry.
  if (it == pending->second.end() || it->second.enumerationObserver != observer) {
    KIVFP_LOG_WARNING << "Unknown enumerator Identifier: " << identifier;
    return false;
  }
  pending->second.erase(it);
  KIVFP_LOG_INFO << "Removing enumerator info for folder ID: " << folder
                 << ", enumerator identifier: " << identifier << ", observer: " << observer->description();
  // A failed first page takes back the run it was counted for. A failed later page leaves the
  // count alone, as its run began with an earlier page.
  if (enumerationRequest.pageMarker == 0) {
    endFolderRun(folder);
  } else if (pending->second.empty() && folderEnumerationCount_.count(folder) == 0) {
    // The count can be gone while this page was still waiting, when another enumerator's ending
    // brought it to zero. The folder's empty map then has to be cleared here.
    folderEnumerations_.erase(pending);
  }
  return true;
}

bool EnumeratorManager::removeFolderChangeEnumeratorInfo(
    const ChangeEnumerationRequest& enumerationRequest, const std::shared_ptr<fp::ChangeObserver>& observer) {
  // Works like the removal of a page request, including the comparison of observers, but changes
  // have no run count: the folder's map goes as soon as it is empty.
  const auto folder = enumerationRequest.folderInodeId;
  const auto& identifier = enumerationRequest.enumeratorIdentifier;
  const auto pending = folderChangeEnumerations_.find(folder);
  if (pending == folderChangeEnumerations_.end()) {
    KIVFP_LOG_WARNING << "Unknown folderInodeId: " << folder;
    return false;
  }
  const auto it = pending->second.find(identifier);
  if (it == pending->second.end() || it->second.changeObserver != observer) {
    KIVFP_LOG_WARNING << "Unknown enumerator Identifier: " << identifier;
    return false;
  }
  pending->second.erase(it);
  if (pending->second.empty()) {
    folderChangeEnumerations_.erase(pending);
  }
  KIVFP_LOG_INFO << "Removing enumerator change info for folder ID: " << folder
                 << ", enumerator identifier: " << identifier << ", observer: " << observer->description();
  return true;
}

// The slot holds one request, so the observer alone identifies it. If an answer or a replacement
// has already emptied or refilled the slot, nothing changes and the result is false.
bool EnumeratorManager::removeActiveWorkingSetEnumeratorInfo(
    const std::shared_ptr<fp::EnumerationObserver>& observer) {
  KIVFP_LOG_INFO << "Removing working set enumeration";
  if (!workingSetEnumeration_ || workingSetEnumeration_->enumerationObserver != observer) {
    return false;
  }
  workingSetEnumeration_.reset();
  return true;
}

// Same rule as for the page slot: only the request with this observer is withdrawn, and the
// observer itself is not told.
bool EnumeratorManager::removeActiveWorkingSetChangesEnumeratorInfo(
    const std::shared_ptr<fp::ChangeObserver>& observer) {
  KIVFP_LOG_INFO << "Removing working set changes enumeration";
  if (!workingSetChangesEnumeration_ || workingSetChangesEnumeration_->changeObserver != observer) {
    return false;
  }
  workingSetChangesEnumeration_.reset();
  return true;
}

// Lookup.

void EnumeratorManager::endFolderRun(std::int64_t folderInodeId) {
  // Closes one run of the folder. With two runs the count drops from 2 to 1 and the folder stays;
  // the next call erases it. A folder without a count is left alone, so an extra call cannot push
  // the count below zero.
  const auto count = folderEnumerationCount_.find(folderInodeId);
  if (count == folderEnumerationCount_.end()) {
    return;
  }
  if (--count->second > 0) {
    return;
  }
  folderEnumerationCount_.erase(count);
  // Another enumerator's request of the folder may still wait; its entry stays until answered.
  if (const auto pending = folderEnumerations_.find(folderInodeId);
      pending != folderEnumerations_.end() && pending->second.empty()) {
    folderEnumerations_.erase(pending);
  }
}

std::optional<EnumeratorInfo> EnumeratorManager::getFolderEnumeratorInfo(
    std::int64_t folderInodeId, const std::string& enumeratorIdentifier, bool shouldRemove) {
  // Takes the waiting request out in any case; shouldRemove only decides whether the folder's run
  // ends with it. After an unfinished page the entry is therefore gone while the run remains
  // counted for the next page.
  const auto pending = folderEnumerations_.find(folderInodeId);
  if (pending == folderEnumerations_.end()) {
    KIVFP_LOG_WARNING << "Unknown folderInodeId: " << folderInodeId;
    return std::nullopt;
  }
  const auto it = pending->second.find(enumeratorIdentifier);
  if (it == pending->second.end()) {
    KIVFP_LOG_WARNING << "Unknown enumerator Identifier: " << enumeratorIdentifier;
    return std::nullopt;
  }
  // The entry is moved out and erased before the run is closed, because endFolderRun may erase the
  // map that pending and it refer to.
  EnumeratorInfo info = std::move(it->second);
  pending->second.erase(it);
  if (shouldRemove) {
    endFolderRun(folderInodeId);
  }
  return info;
}

std::optional<ChangeEnumeratorInfo> EnumeratorManager::getFolderChangeEnumeratorInfo(
    std::int64_t folderInodeId, const std::string& enumeratorIdentifier) {
  // Hands the waiting request to the caller and forgets it, so a second answer to the same request
  // finds nothing and is dropped with a warning.
  const auto pending = folderChangeEnumerations_.find(folderInodeId);
  if (pending == folderChangeEnumerations_.end()) {
    KIVFP_LOG_WARNING << "Unknown folder ID: " << folderInodeId;
    return std::nullopt;
  }
  const auto it = pending->second.find(enumeratorIdentifier);
  if (it == pending->second.end()) {
    KIVFP_LOG_WARNING << "Unknown enumerator Identifier: " << enumeratorIdentifier;
    return std::nullopt;
  }
  // Every request is answered once; a "more coming" answer is followed by a new request.
  ChangeEnumeratorInfo info = std::move(it->second);
  pending->second.erase(it);
  // Changes are not counted in runs, so nothing else needs the folder's empty map.
  if (pending->second.empty()) {
    folderChangeEnumerations_.erase(pending);
  }
  return info;
}

std::optional<EnumeratorInfo> EnumeratorManager::getWorkingSetEnumeratorInfo(
    const std::string& enumeratorIdentifier) {
  if (!workingSetEnumeration_) {
    KIVFP_LOG_WARNING << "Working set enumerator info not found.";
    return std::nullopt;
  }
  // An answer for another enumerator leaves the slot as it is, and the waiting request can still
  // receive its own.
  if (workingSetEnumeration_->enumeratorIdentifier != enumeratorIdentifier) {
    KIVFP_LOG_WARNING << "Unknown enumerator Identifier: " << enumeratorIdentifier;
    return std::nullopt;
  }
  // A moved-from optional still counts as filled; without the reset, the next request would be
  // refused or would end a request without an observer.
  auto info = std::move(workingSetEnumeration_);
  workingSetEnumeration_.reset();
  return info;
}

std::optional<ChangeEnumeratorInfo> EnumeratorManager::getWorkingSetChangeEnumeratorInfo(
    const std::string& enumeratorIdentifier) {
  if (!workingSetChangesEnumeration_) {
    KIVFP_LOG_WARNING << "Working set change enumerator info not found.";
    return std::nullopt;
  }
  if (workingSetChangesEnumeration_->enumeratorIdentifier != enumeratorIdentifier) {
    KIVFP_LOG_WARNING << "Unknown enumerator Identifier: " << enumeratorIdentifier;
    return std::nullopt;
  }
  // As for pages, the move alone does not empty the slot.
  auto info = std::move(workingSetChangesEnumeration_);
  workingSetChangesEnumeration_.reset();
  return info;
}

// The engine's answers.

bool EnumeratorManager::skipWhileDisconnected(const char* call) const {
  // Checked before an entry is looked up, because the lookup removes it. A skipped answer leaves
  // its request waiting with the observer untold, until cancelAllPendingEnumerations ends it or a
  // request on a newer link displaces it.
  if (domain_.isDisconnected) {
    KIVFP_LOG_INFO << "Skipping " << call << " due to domain disconnected";
    return true;
  }
  return false;
}

namespace {

// An answer names its folder and enumerator; one without them is not an answer of ours.
bool hasRecord(const char* call, std::int64_t folderInodeId, const std::string& enumeratorIdentifier,
               bool workingSet) {
  if (enumeratorIdentifier.empty()) {
    KIVFP_LOG_WARNING << "Dropping " << call << ": no enumeration record";
    return false;
  }
  // Inode 0 passes. The working set is exempt because it is not looked up by folder.
  if (!workingSet && folderInodeId < 0) {
    KIVFP_LOG_WARNING << "Dropping " << call << ": negative folderInodeId " << folderInodeId;
    return false;
  }
  return true;
}

}  // namespace

// Filters the answer, takes the matching request out and passes both on. An answer without a
// waiting request is dropped after the lookup has logged the reason.
void EnumeratorManager::reportFolderEnumerationResponse(const EnumerationResponse& response) {
  const char* call = "reportFolderEnumerationResponse";
  if (skipWhileDisconnected(call) ||
      !hasRecord(call, response.folderInodeId, response.enumeratorIdentifier, false)) {
    return;
  }
  // The finished flag closes the folder's run. The entry is gone before the observer is called, so
  // an observer that asks for the next page from inside its callback is not refused as a
  // duplicate.
  auto info =
      getFolderEnumeratorInfo(response.folderInodeId, response.enumeratorIdentifier, response.finished);
  if (!info) {
    return;
  }
  KIVFP_LOG_INFO << "Enumeration succeeded for folder ID: " << response.folderInodeId
                 << ", enumerator Identifier: " << response.enumeratorIdentifier
                 << ", finished: " << boolText(response.finished);
  processEnumeratedItems(response, false, *info);
}

void EnumeratorManager::reportWorkingSetEnumerationResponse(const EnumerationResponse& response) {
  const char* call = "reportWorkingSetEnumerationResponse";
  if (skipWhileDisconnected(call) ||
      !hasRecord(call, response.folderInodeId, response.enumeratorIdentifier, true)) {
    return;
  }
  // The lookup frees the slot whether or not the answer is the last one; a further page registers
  // itself anew.
  auto info = getWorkingSetEnumeratorInfo(response.enumeratorIdentifier);
  if (!info) {
    return;
  }
  KIVFP_LOG_INFO << "Enumeration succeeded for working set, enumerator identifier: "
                 << response.enumeratorIdentifier << ", finished: " << boolText(response.finished);
  processEnumeratedItems(response, true, *info);
}

void EnumeratorManager::reportFolderChangeEnumerationResponse(const ChangeEnumerationResponse& response) {
  const char* call = "reportFolderChangeEnumerationResponse";
  if (skipWhileDisconnected(call) ||
      !hasRecord(call, response.folderInodeId, response.enumeratorIdentifier, false)) {
    return;
  }
  // Removes the request for unfinished answers too, so the observer's next change request, made
  // from the returned anchor, finds its place free.
  auto info = getFolderChangeEnumeratorInfo(response.folderInodeId, response.enumeratorIdentifier);
  if (!info) {
    return;
  }
  KIVFP_LOG_INFO << "Updated nodes count: " << response.updatedItems.size()
                 << ", deleted items count: " << response.deletedItems.size()
                 << ", folder ID: " << response.folderInodeId
                 << ", enumerator Identifier: " << response.enumeratorIdentifier;
  processChangeEnumeratedItems(response, false, *info);
}

void EnumeratorManager::reportWorkingSetChangeEnumerationResponse(const ChangeEnumerationResponse& response) {
  const char* call = "reportWorkingSetChangeEnumerationResponse";
  if (skipWhileDisconnected(call) ||
      !hasRecord(call, response.folderInodeId, response.enumeratorIdentifier, true)) {
    return;
  }
  // Frees the single change slot before the observer is told, so it can ask for more changes from
  // its callback.
  auto info = getWorkingSetChangeEnumeratorInfo(response.enumeratorIdentifier);
  if (!info) {
    return;
  }
  KIVFP_LOG_INFO << "Updated nodes count: " << response.updatedItems.size()
                 << ", deleted items count: " << response.deletedItems.size()
                 << ", enumerator identifier: " << response.enumeratorIdentifier;
  processChangeEnumeratedItems(response, true, *info);
}

void EnumeratorManager::reportFolderEnumerationError(const EnumerationRequest& request,
                                                     EnumerationError::type errorCode) {
  const char* call = "reportFolderEnumerationError";
  if (skipWhileDisconnected(call) ||
      !hasRecord(call, request.folderInodeId, request.enumeratorIdentifier, false)) {
    return;
  }
  // The error names its request: one for another page of the enumerator is not this one's.
  if (const auto pending = folderEnumerations_.find(request.folderInodeId);
      pending != folderEnumerations_.end()) {
    const auto it = pending->second.find(request.enumeratorIdentifier);
    // Compared before the lookup below, which would remove the entry. If marker 2 is waiting, a
    // late error for marker 1 is dropped and page 2 can still be answered.
    if (it != pending->second.end() && it->second.pageMarker != request.pageMarker) {
      KIVFP_LOG_WARNING << "Dropping " << call << " for page marker " << request.pageMarker
                        << ": the pending request has page marker " << it->second.pageMarker;
      return;
    }
  }
  // An error closes the run whichever page it hit, in contrast to a failed send of a later page,
  // which leaves the run counted.
  auto info = getFolderEnumeratorInfo(request.folderInodeId, request.enumeratorIdentifier, true);
  if (!info) {
    return;
  }
  KIVFP_LOG_INFO << "Folder enumeration error for folder ID: " << request.folderInodeId
                 << ", enumeratorIdentifier: " << request.enumeratorIdentifier
                 << ", errorCode: " << errorCode;
  finishEnumeratingWithIPCError(*info->enumerationObserver, errorCode);
}

void EnumeratorManager::reportWorkingSetEnumerationError(const EnumerationRequest& request,
                                                         EnumerationError::type errorCode) {
  const char* call = "reportWorkingSetEnumerationError";
  if (skipWhileDisconnected(call) ||
      !hasRecord(call, request.folderInodeId, request.enumeratorIdentifier, true)) {
    return;
  }
  // The slot must survive an error for another page, so the marker is compared first. An error
  // from another enumerator with the same marker is turned away by the lookup that follows.
  if (workingSetEnumeration_ && workingSetEnumeration_->pageMarker != request.pageMarker) {
    KIVFP_LOG_WARNING << "Dropping " << call << " for page marker " << request.pageMarker
                      << ": the pending request has page marker " << workingSetEnumeration_->pageMarker;
    return;
  }
  auto info = getWorkingSetEnumeratorInfo(request.enumeratorIdentifier);
  if (!info) {
    return;
  }
  KIVFP_LOG_INFO << "Enumeration error for working set, enumerator Identifier: "
                 << request.enumeratorIdentifier << ", errorCode: " << errorCode;
  finishEnumeratingWithIPCError(*info->enumerationObserver, errorCode);
}

void EnumeratorManager::reportFolderChangeEnumerationError(const ChangeEnumerationRequest& request) {
  const char* call = "reportFolderChangeEnumerationError";
  if (skipWhileDisconnected(call) ||
      !hasRecord(call, request.folderInodeId, request.enumeratorIdentifier, false)) {
    return;
  }
  if (const auto pending = folderChangeEnumerations_.find(request.folderInodeId);
      pending != folderChangeEnumerations_.end()) {
    const auto it = pending->second.find(request.enumeratorIdentifier);
    // The anchor plays the part that the marker has for pages: if a request from anchor 9 is
    // waiting, an error for one from anchor 7 leaves it in place.
    if (it != pending->second.end() && it->second.syncAnchor != request.syncAnchor) {
      KIVFP_LOG_WARNING << "Dropping " << call << " for sync anchor " << request.syncAnchor
                        << ": the pending request has sync anchor " << it->second.syncAnchor;
      return;
    }
  }
  auto info = getFolderChangeEnumeratorInfo(request.folderInodeId, request.enumeratorIdentifier);
  if (!info) {
    return;
  }
  KIVFP_LOG_INFO << "Change enumeration error for folder ID: " << request.folderInodeId
                 << ", enumerator identifier: " << request.enumeratorIdentifier;
  // A change error carries no code, so the observer is told that the server was unreachable,
  // whatever the cause.
  info->changeObserver->finishEnumeratingWithError(frameworkErrorOf(FpeError::serverUnreachable()));
}

void EnumeratorManager::reportWorkingSetChangeEnumerationError(const ChangeEnumerationRequest& request) {
  const char* call = "reportWorkingSetChangeEnumerationError";
  if (skipWhileDisconnected(call) ||
      !hasRecord(call, request.folderInodeId, request.enumeratorIdentifier, true)) {
    return;
  }
  // Compared while the request is still in its slot, so that an error for an older anchor does not
  // take the current one away.
  if (workingSetChangesEnumeration_ && workingSetChangesEnumeration_->syncAnchor != request.syncAnchor) {
    KIVFP_LOG_WARNING << "Dropping " << call << " for sync anchor " << request.syncAnchor
                      << ": the pending request has sync anchor "
                      << workingSetChangesEnumeration_->syncAnchor;
    return;
  }
  auto info = getWorkingSetChangeEnumeratorInfo(request.enumeratorIdentifier);
  if (!info) {
    return;
  }
  KIVFP_LOG_INFO << "Change enumeration error for working set, enumerator Identifier: "
                 << request.enumeratorIdentifier;
  // As for folders, there is no error code to pass on.
  info->changeObserver->finishEnumeratingWithError(frameworkErrorOf(FpeError::serverUnreachable()));
}

void EnumeratorManager::finishEnumeratingWithIPCError(fp::EnumerationObserver& observer,
                                                      EnumerationError::type errorCode) {
  // The fallback for codes without a counterpart below. An expired marker and a missing item are
  // passed on as such, so the observer can tell them from a connection failure.
  std::int64_t code = fp::code::kServerUnreachable;
  if (errorCode == EnumerationError::MARKER_EXPIRED) {
    code = fp::code::kPageExpired;
  } else if (errorCode == EnumerationError::NO_SUCH_ITEM) {
    code = fp::code::kNoSuchItem;
  }
  observer.finishEnumeratingWithError(frameworkErrorOf(fileProviderError(code)));
}

// Pages and changes.

void EnumeratorManager::processEnumeratedItems(const EnumerationResponse& response, bool workingSet,
                                               const EnumeratorInfo& info) {
  // The request has already left the maps; info holds the last link to its observer here. Items
  // are delivered first, then exactly one ending follows: complete, next page or error.
  auto& observer = *info.enumerationObserver;
  const auto& base = *info.baseEnumerator;
  KIVFP_LOG_INFO << "Enumeration Observer: " << observer.description();
  // An iWork document is listed as a container with one item. Another number, zero included, is
  // logged and the page is still delivered.
  if (base.enumeratedItemIsIWorkFile() && response.items.size() != 1) {
    KIVFP_LOG_WARNING << "Found more than 1 item in the enumeration result when a single iWork file was "
                         "expected for enumerator item ID "
                      << base.enumeratedItemIdentifier() << ".";
  }
  if (!response.items.empty()) {
    KIVFP_LOG_INFO << "Tarnel returned " << response.items.size() << " items";
    // The iWork flag is passed to the item factory as its canConnectToKiv argument.
    observer.didEnumerateItems(
        makeItems(*fileProviderItemFactory_, response.items, base.enumeratedItemIsIWorkFile()));
  } else {
    KIVFP_LOG_INFO << "Tarnel returned 0 items";
  }
  if (response.finished) {
    KIVFP_LOG_INFO << "Finished enumeration";
    // No next page means complete. The observer is told before the metrics are sent, so it does
    // not wait for that call to the engine.
    observer.finishEnumeratingUpToPage(std::nullopt);
    const auto minutes = enumerationDurationMetric(workingSet, response.folderInodeId);
    sendMetrics(response.folderInodeId, minutes,
                workingSet ? "FPE_WORKING_SET_ENUMERATION_DURATION" : "FPE_FOLDER_ENUMERATION_DURATION",
                workingSet ? std::nullopt : std::optional<std::int64_t>(pagesUpTo(info.pageMarker)));
    return;
  }
  // Tested before the addition below, since one more than the largest value would overflow.
  if (info.pageMarker == std::numeric_limits<std::int64_t>::max()) {
    // No page follows the last marker there is.
    observer.finishEnumeratingWithError(frameworkErrorOf(fileProviderError(fp::code::kPageExpired)));
    return;
  }
  KIVFP_LOG_INFO << "enumerated upto page: " << info.pageMarker;
  // The page just answered had this marker, so marker 0 leads to page 1. The observer hands this
  // value back with its next request.
  observer.finishEnumeratingUpToPage(anchorData(info.pageMarker + 1));
}

void EnumeratorManager::processChangeEnumeratedItems(const ChangeEnumerationResponse& response,
                                                     bool workingSet, const ChangeEnumeratorInfo& info) {
  // Compares the anchor the request started from with the one the engine has reached, delivers
  // updates before deletions, and ends the request in every branch.
  auto& observer = *info.changeObserver;
  const auto curr = response.currSyncAnchor;
  const auto prev = info.syncAnchor;
  KIVFP_LOG_INFO << "Enumeration Observer: " << observer.description();
  if (curr < 0) {
    // No anchor of the engine is negative: what the observer holds cannot be continued from.
    KIVFP_LOG_WARNING << "Refusing change answer with negative currSyncAnchor: " << curr;
    observer.finishEnumeratingWithError(frameworkErrorOf(fileProviderError(fp::code::kSyncAnchorExpired)));
    return;
  }
  // Changes count only if the engine has moved on. A request from anchor 7 that is answered with
  // anchor 7 delivers no items, even if the answer lists some, yet is still finished below.
  if (prev < curr) {
    if (!response.updatedItems.empty()) {
      KIVFP_LOG_INFO << "Tarnel returned " << response.updatedItems.size() << " updated items";
      // Updates do not take the iWork flag into account; the factory is given false for all of
      // them.
      observer.didUpdateItems(makeItems(*fileProviderItemFactory_, response.updatedItems, false));
    } else {
      KIVFP_LOG_INFO << "Tarnel did not return any updated items";
    }
    if (!response.deletedItems.empty()) {
      KIVFP_LOG_INFO << "Tarnel returned " << response.deletedItems.size() << " deleted items";
      std::vector<fp::ItemIdentifier> identifiers;
      identifiers.reserve(response.deletedItems.size());
      for (const auto inodeId : response.deletedItems) {
        // The conversion takes an unsigned inode, so -1 would turn into a huge number and name an
        // item that does not exist. Leaving it out does not affect the other deletions.
        if (inodeId <= 0) {
          KIVFP_LOG_WARNING << "Leaving out deleted item with invalid inode: " << inodeId;
          continue;
        }
        identifiers.push_back(FPEUtil::convertInodeIdtoItemId(static_cast<std::uint64_t>(inodeId)));
      }
      // The list may be empty if all inodes were left out.
      observer.didDeleteItemsWithIdentifiers(identifiers);
    } else {
      KIVFP_LOG_INFO << "Tarnel did not return any deleted items";
    }
  } else {
    KIVFP_LOG_INFO << "currSyncAnchor: " << curr << ", prevSyncAnchor: " << prev << ", ignoring";
  }
  // Sent with the last answer only. A failure to send is caught inside sendMetrics, so the
  // observer's ending below is still reached.
  if (response.finished) {
    const auto minutes = changeEnumerationDurationMetric(workingSet, response.folderInodeId);
    sendMetrics(
        response.folderInodeId, minutes,
        workingSet ? "FPE_WORKING_SET_CHANGE_ENUMERATION_DURATION" : "FPE_FOLDER_CHANGE_ENUMERATION_DURATION",
        std::nullopt);
  }
  const bool moreComing = !response.finished;
  KIVFP_LOG_DEBUG << "finishEnumeratingChangesUpToSyncAnchor with more coming: " << boolText(moreComing);
  // Called for ignored answers as well, because the observer waits for an ending. With more
  // coming, it is expected to ask again from this anchor.
  observer.finishEnumeratingChangesUpToSyncAnchor(anchorData(curr), moreComing);
}

// Metrics.

std::int64_t EnumeratorManager::minutesSince(std::optional<double> start) const {
  // Without a recorded start there is no duration, and 0 is reported.
  if (!start) {
    return 0;
  }
  const double elapsed = clock_() - *start;
  // Whole minutes, rounded down: 59 seconds give 0 and 119 give 1. A clock that went backwards
  // gives 0 instead of a negative duration.
  return elapsed > 0 ? static_cast<std::int64_t>(elapsed / 60) : 0;
}

std::int64_t EnumeratorManager::enumerationDurationMetric(bool workingSet, std::int64_t folderInodeId) const {
  if (workingSet) {
    return minutesSince(workingSetEnumerationTime_);
  }
  // The start time is kept apart from the run count, so it can still be read here although the
  // lookup of the final answer may already have erased the count.
  const auto it = folderEnumerationsTime_.find(folderInodeId);
  return minutesSince(it == folderEnumerationsTime_.end() ? std::nullopt : std::optional<double>(it->second));
}

std::int64_t EnumeratorManager::changeEnumerationDurationMetric(bool workingSet,
                                                                std::int64_t folderInodeId) const {
  if (workingSet) {
    return minutesSince(workingSetChangeEnumerationTime_);
  }
  // Holds the time of the folder's latest change request, whichever enumerator made it.
  const auto it = folderChangeEnumerationsTime_.find(folderInodeId);
  return minutesSince(it == folderChangeEnumerationsTime_.end() ? std::nullopt
                                                                : std::optional<double>(it->second));
}

void EnumeratorManager::sendMetrics(std::int64_t folderInodeId, std::int64_t minutes, const char* metricName,
                                    std::optional<std::int64_t> pageCount) {
  try {
    // The client is fetched on the IPC manager's queue, while the calls are made on the current
    // one. This waits for that queue, so work on it must not in turn wait for the manager's queue.
    auto client = ipcManager_->queue().syncValue([&] { return ipcManager_->getFpeToTarnelClient(); });
    client->sendTimeMetric(folderInodeId, minutes, metricName);
    // The page count follows the duration on the same client; if the first call throws, the count
    // is not sent either.
    if (pageCount && folderInodeId != kWorkingSetFolder) {
      client->sendEnumerationPageCountMetric(folderInodeId, *pageCount);
    }
  } catch (...) {
    // Metrics must not disturb an enumeration, so every exception ends here with a log line.
    KIVFP_LOG_ERROR << "Could not get tarnel IPC Error to send FPE metrics "
                    << errorText(std::current_exception());
  }
}

// Reset.

void EnumeratorManager::cancelAllPendingEnumerations(const FpeError& error) {
  auto cancel = [&] {
    // Observers are collected first and told last. A callback may register a new request, which
    // would change a map during iteration, or be wiped by the clearing if that came afterwards.
    std::vector<std::shared_ptr<fp::EnumerationObserver>> pages;
    std::vector<std::shared_ptr<fp::ChangeObserver>> changes;
    for (auto& [folder, pending] : folderEnumerations_) {
      for (auto& [identifier, info] : pending) {
        pages.push_back(std::move(info.enumerationObserver));
      }
    }
    for (auto& [folder, pending] : folderChangeEnumerations_) {
      for (auto& [identifier, info] : pending) {
        changes.push_back(std::move(info.changeObserver));
      }
    }
    if (workingSetEnumeration_) {
      pages.push_back(std::move(workingSetEnumeration_->enumerationObserver));
    }
    if (workingSetChangesEnumeration_) {
      changes.push_back(std::move(workingSetChangesEnumeration_->changeObserver));
    }
    folderEnumerations_.clear();
    folderChangeEnumerations_.clear();
    // The runs end together with their requests. The next page request of a folder then starts
    // again with a count of 1 and a new start time.
    folderEnumerationCount_.clear();
    workingSetEnumeration_.reset();
    workingSetChangesEnumeration_.reset();
    if (!pages.empty() || !changes.empty()) {
      KIVFP_LOG_INFO << "Canceling " << pages.size() << " pending enumerations and " << changes.size()
                     << " pending change enumerations";
    }
    // Converted once and given to all waiting observers, pages before changes.
    const auto frameworkError = frameworkErrorOf(error);
    for (const auto& observer : pages) {
      observer->finishEnumeratingWithError(frameworkError);
    }
    for (const auto& observer : changes) {
      observer->finishEnumeratingWithError(frameworkError);
    }
  };
  // Waiting on a serial queue from one of its own blocks would never return, so the work runs
  // directly there. From other threads the call waits, and on return the requests that were
  // pending have been ended.
  if (queue_->isCurrent()) {
    cancel();
  } else {
    queue_->sync(cancel);
  }
}

// No value means that no run is open. Zero is not returned, because endFolderRun erases a count
// that reaches it.
std::optional<std::int64_t> EnumeratorManager::folderEnumerationCount(std::int64_t folderInodeId) const {
  const auto it = folderEnumerationCount_.find(folderInodeId);
  return it == folderEnumerationCount_.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
}

// Counts waiting requests, not runs: between two pages of a single enumerator this is 0 while
// folderEnumerationCount is still 1.
std::size_t EnumeratorManager::pendingFolderEnumerations(std::int64_t folderInodeId) const {
  const auto it = folderEnumerations_.find(folderInodeId);
  return it == folderEnumerations_.end() ? 0 : it->second.size();
}

}  // namespace kiv::extension
