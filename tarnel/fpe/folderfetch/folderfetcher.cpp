/*
 * Carries a caller's fetch from the first check of the folder to the message sent, and an answer
 * back to those who asked. Callers meet in fetchWithWaitOrRefetchIfNecessary, which leaves
 * detached folders alone, hands fetched ones to refetchIfNecessary and otherwise registers a
 * request in requests_ before sending. The answer methods change the folder first, then take the
 * request out of the map and wake its waiters, which read the result from the folder and not from
 * the request. Prefetches, refetches and the background fetch add nothing to requests_, so nobody
 * can wait for them.
 */
#include "tarnel/fpe/folderfetch/folderfetcher.h"

#include <algorithm>
#include <boost/chrono/system_clocks.hpp>
#include <limits>
#include <utility>

#include "shared/logging/log.h"
#include "sync_types.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/fpe/filelevelevent/baseflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/folderfetch/folderfetchrequest.h"
#include "tarnel/fpe/process/processaggregator.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv {

namespace {

using SteadyTime = boost::chrono::steady_clock::time_point;

// A wait sleeps at most this long at a time and then looks at the clock again, so that a
// deadline far away never reaches the platform's timed wait as an overflowing value.
constexpr boost::chrono::hours kLongestSingleWait(1);

// now + maxWait, held at the largest time point instead of overflowing.
SteadyTime deadlineAfter(SteadyTime now, std::chrono::milliseconds maxWait) {
  // Subtracting first avoids the overflow that adding maxWait could cause. The cast drops
  // fractions, so with 1.5 ms left room is 1, and a wait of 1 ms is already held at the largest
  // time point.
  const auto room = boost::chrono::duration_cast<boost::chrono::milliseconds>(SteadyTime::max() - now);
  if (maxWait.count() >= room.count()) {
    return SteadyTime::max();
  }
  // The count is carried over by hand from a std::chrono duration to a boost::chrono one. A wait
  // of -5 ms gives a deadline already past, and the waiting loop then returns after one look at
  // the folder.
  return now + boost::chrono::milliseconds(maxWait.count());
}

}  // namespace

// Nothing is connected or sent here; the exit signal is connected only for the length of each
// wait.
FolderFetcher::FolderFetcher(IpcSender& ipcSender, std::uint64_t folderPrefetchDepth, ExitSignal& exitSignal,
                             const SystemClock& clock, ProcessAggregator& processAggregator,
                             FileTreeManager& fileTreeManager, boost::chrono::seconds refetchTimeout)
    : ipcSender_(ipcSender),
      processAggregator_(processAggregator),
      clock_(clock),
      folderPrefetchDepth_(folderPrefetchDepth),
      fileTreeManager_(fileTreeManager),
      exitSignal_(exitSignal),
      refetchTimeout_(refetchTimeout) {}

FolderFetcher::~FolderFetcher() = default;

FolderFetchOutcome FolderFetcher::tryFetchWithMaxWait(const FSFolderPtr& folder, CheckableMutexLock& lock,
                                                      std::chrono::milliseconds maxWait,
                                                      const FolderFetchAdditionalDataPtr& data) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Handing on the lock is what permits a wait; the mutex can be released only through it.
  return fetchWithWaitOrRefetchIfNecessary(folder, maxWait, &lock, data);
}

void FolderFetcher::startFolderFetch(const FSFolderPtr& folder, const FolderFetchAdditionalDataPtr& data) {
  KIV_ASSERT_ENGINE_LOCKED();
  // Without a lock this path cannot release the mutex. The outcome is dropped, so the caller is
  // not told whether the folder was detached, refetched or requested.
  fetchWithWaitOrRefetchIfNecessary(folder, std::chrono::milliseconds(0), nullptr, data);
}

FolderFetchOutcome FolderFetcher::fetchWithWaitOrRefetchIfNecessary(
    const FSFolderPtr& folder, std::chrono::milliseconds maxWait, CheckableMutexLock* lock,
    const FolderFetchAdditionalDataPtr& data) {
  // Tested before anything else, so a detached folder gets neither a request nor a message.
  if (folder->wasDetached()) {
    return FolderFetchOutcome::Detached;
  }
  if (folder->wasFetched()) {
    KIV_LOG_DEBUG << "Folder already fetched " << fmt::log(*folder);
    // This path does not wait, whatever maxWait says: the caller goes on with the listing it has,
    // even if a refetch has just been sent.
    return refetchIfNecessary(folder, data->initiatorProcess);
  }
  // Taken once, before any wait, so children prefetched later are weighed by the time of this call
  // and not by the time of the answer.
  const std::uint64_t weight = steadyMilliseconds();
  // Declared outside the try block because the handler compares it with the entry now in the map.
  std::shared_ptr<FolderFetchRequest> request;
  try {
    KIV_LOG_INFO << "Fetching " << fmt::log(*folder) << ", priority: " << weight
                 << ", fetching state: " << static_cast<int>(folder->getFetchingState())
                 << ", max wait: " << maxWait.count() << " ms"
                 << ", additional data: " << fmt::log(*data);
    processAggregator_.postProcessMSync(data->initiatorProcess.name);
    // The entry is made before the send; if the send throws, the handler below takes it out again,
    // so it does not outlive a message that failed.
    request = addFolderFetchRequest(folder, data);
    requestFetch(folder, weight, data->initiatorProcess);
    if (maxWait.count() != 0 && lock != nullptr) {
      waitForSpecifiedTimeoutForFolderFetchCompletionAndGiveUpAfterTimeout(request, maxWait, *lock);
      // The mutex was released during the wait: the pointer held may no longer be the tree's.
      const FSFolderPtr current = fileTreeManager_.getFolder(folder->getInodeId());
      // A reported failure leaves through the handler below. After a wait that merely ran out
      // there is no error, and the call goes on.
      throwAppropriateFetchErrorIfNecessary(current);
      // Also reached when the wait ran out. The depth since the last fetched folder then decides
      // whether the prefetch looks at any children at all.
      if (data->shouldPrefetch) {
        prefetchChildrenIfNecessary(current, weight, current->getDepthFromLastFetched(),
                                    data->initiatorProcess, "parent fetch");
      }
    } else if (data->shouldPrefetch) {
      // Nobody stays here for the answer, so the weight is left with the request and
      // setFolderFetched starts the prefetch from it.
      request->setPrefetchOnCompletion(weight);
    }
  } catch (...) {
    // Only this caller's request: while it waited, an answer may have ended it and another
    // caller may have made a new one, which is not this caller's to end.
    const auto found = requests_.find(folder->getInodeId());
    if (found != requests_.end() && (!request || found->second == request)) {
      removeFolderFetchRequest(*folder);
    }
    throw;
  }
  // The outcome is the same whether the answer came in time or not; a caller that waited must ask
  // the folder itself.
  return FolderFetchOutcome::FetchRequested;
}

// What is waited for is the folder's state; the request only lends its condition variable and its
// ended flag. A wake-up without a result therefore just goes round the loop again.
void FolderFetcher::waitForSpecifiedTimeoutForFolderFetchCompletionAndGiveUpAfterTimeout(
    const std::shared_ptr<FolderFetchRequest>& request, std::chrono::milliseconds maxWait,
    CheckableMutexLock& lock) {
  // Connected while the mutex is held, so a firing between the checks below and the wait cannot
  // be missed: the slot needs the mutex, which only the wait releases.
  const ScopedExitSignalConnection exitConnection(exitSignal_.connect(
      [this, request] {
        // Looked up by inode when the signal fires, because the folder may have left the tree
        // during the wait. The isFolder test has to come before the cast, which checks nothing
        // itself.
        const FSNodePtr node = fileTreeManager_.maybeGetNode(request->getInodeId());
        if (node && node->isFolder()) {
          cancelFolderFetchForExitSignal(std::static_pointer_cast<MacFSFolder>(node));
        } else {
          // The folder has left the tree; the waiter wakes to find that out.
          request->getCondition().notify_all();
        }
      },
      lock.mutex()));
  // Fixed once before the loop, so early wake-ups do not lengthen the wait.
  const SteadyTime deadline = deadlineAfter(clock_.steadyNow(), maxWait);
  for (;;) {
    // The folder is looked at before the first sleep and before the clock, so an answer that
    // arrives just as time runs out still counts. A folder gone from the tree ends the wait here
    // with an exception.
    const FSFolderPtr folder = fileTreeManager_.getFolder(request->getInodeId());
    // An ended request gets no further wake-up: a fetch started since may already have cleared
    // the reported error, and its answer wakes only the new request's waiters.
    if (fetchCompletedOrFailed(*folder) || request->hasEnded()) {
      return;
    }
    const SteadyTime now = clock_.steadyNow();
    if (now >= deadline) {
      return;
    }
    // With 90 minutes left this sleeps for one hour, goes round the loop, and then sleeps for the
    // remaining 30 minutes.
    clock_.waitUntil(request->getCondition(), lock, std::min(deadline, now + kLongestSingleWait));
  }
}

// An error left from an earlier fetch would end a new wait at once, so requestFetch, which clears
// it, has to run before the waiting starts.
bool FolderFetcher::fetchCompletedOrFailed(const MacFSFolder& folder) {
  return folder.wasFetched() || folder.getFolderFetchError() != TarnelFolderFetchError::NoError;
}

void FolderFetcher::cancelFolderFetchForExitSignal(const FSFolderPtr& folder) {
  KIV_LOG_INFO << "Exit signalled during folder fetch for " << fmt::log(*folder);
  // The returned records are dropped; each waiter learns of the stop from the folder's error when
  // it wakes.
  setFolderFetchError(folder, TarnelFolderFetchError::ExitSignalled);
}

std::vector<FolderFetchAdditionalDataPtr> FolderFetcher::setFolderFetchError(
    const FSFolderPtr& folder, const TarnelFolderFetchError& error) {
  KIV_ASSERT_ENGINE_LOCKED();
  // The error must be on the folder before the request is removed: the metric sent during removal
  // depends on the result, and the woken waiters read it from the folder.
  folder->setFolderFetchError(error);
  const std::shared_ptr<FolderFetchRequest> request = removeFolderFetchRequest(*folder);
  if (!request) {
    return {};
  }
  // Several callers may share the request, so all are woken. They need the mutex held here and run
  // only after it is released.
  request->getCondition().notify_all();
  return request->getAdditionalData();
}

std::vector<FolderFetchAdditionalDataPtr> FolderFetcher::setFolderFetched(const FSFolderPtr& folder,
                                                                          FSTimePoint fetchedAt) {
  KIV_ASSERT_ENGINE_LOCKED();
  // As with an error, the folder changes first, so that the metric and the waiters see it as
  // fetched.
  folder->setFetched(fetchedAt);
  const std::shared_ptr<FolderFetchRequest> request = removeFolderFetchRequest(*folder);
  std::vector<FolderFetchAdditionalDataPtr> result;
  if (request) {
    request->getCondition().notify_all();
    result = request->getAdditionalData();
    if (request->getPrefetchOnCompletion() && request->getPrefetchPriorityWeight()) {
      // The prefetch runs in the name of the first caller, even when a later one asked for it. The
      // front element exists because a request starts out with the record of the caller that made
      // it.
      prefetchChildrenIfNecessary(folder, *request->getPrefetchPriorityWeight(),
                                  folder->getDepthFromLastFetched(), result.front()->initiatorProcess,
                                  "parent folder fetch completed");
    }
  }
  // An answer without a request, such as one to a prefetch or a refetch, has no starting time and
  // is logged with the time Unknown.
  KIV_LOG_INFO << "Folder successfully fetched: " << fmt::log(*folder)
               << ", NumLinks: " << folder->getNumLinks() << ", time: "
               << (request ? std::to_string(request->getElapsed().count()) : std::string("Unknown")) << " ms";
  return result;
}

// Requests leave the map only here, which is why each is marked ended and has its metric logged
// exactly once.
std::shared_ptr<FolderFetchRequest> FolderFetcher::removeFolderFetchRequest(const MacFSFolder& folder) {
  const auto found = requests_.find(folder.getInodeId());
  if (found == requests_.end()) {
    return nullptr;
  }
  // Moved out before the erase, which would otherwise drop what may be the last reference.
  std::shared_ptr<FolderFetchRequest> request = std::move(found->second);
  requests_.erase(found);
  request->markEnded();
  request->logMetric(ipcSender_);
  return request;
}

std::shared_ptr<FolderFetchRequest> FolderFetcher::addFolderFetchRequest(
    const FSFolderPtr& folder, const FolderFetchAdditionalDataPtr& data) {
  // A later caller joins the outstanding request and shares its condition variable and its start
  // time; only its record is added.
  const auto found = requests_.find(folder->getInodeId());
  if (found != requests_.end()) {
    found->second->addAdditionalData(data);
    return found->second;
  }
  auto request = std::make_shared<FolderFetchRequest>(folder->getInodeId(), fileTreeManager_, clock_, data);
  requests_.emplace(folder->getInodeId(), request);
  return request;
}

void FolderFetcher::requestFetch(const FSFolderPtr& folder, std::uint64_t weight,
                                 const FolderFetchInitiatorProcess& initiator) {
  // Sent even while an earlier fetch of the folder is outstanding, so the message goes out again
  // with the newer, larger weight.
  sendAndTrackFolderFetch(folder, weight, false, initiator, true);
}

void FolderFetcher::sendAndTrackFolderFetch(const FSFolderPtr& folder, std::uint64_t weight, bool isPrefetch,
                                            const std::optional<FolderFetchInitiatorProcess>& initiator,
                                            bool shouldSendTimeMetric) {
  // A caller's fetch overrides an earlier prefetch state, but a prefetch leaves a folder already
  // requested as it is and so cannot turn FetchRequested into PrefetchRequested.
  if (!isPrefetch) {
    folder->setFetchingState(FetchingState::FetchRequested);
  } else if (!folder->wasFetchRequested()) {
    folder->setFetchingState(FetchingState::PrefetchRequested);
  }
  sendFetchFolder(*folder, weight, isPrefetch, initiator, shouldSendTimeMetric);
}

void FolderFetcher::sendFetchFolder(const MacFSFolder& folder, std::uint64_t weight, bool isPrefetch,
                                    const std::optional<FolderFetchInitiatorProcess>& initiator,
                                    bool shouldSendTimeMetric) {
  FolderFetchParams params;
  params.folderInodeId = folder.getInodeId().toIpc();
  params.priorityWeight = static_cast<std::int64_t>(weight);
  params.isPrefetch = isPrefetch;
  params.__set_shouldSendTimeMetric(shouldSendTimeMetric);
  // The process id stays unset for the engine's background fetch, which has no initiator, and for
  // an initiator without a known id.
  if (initiator && initiator->pid) {
    params.__set_requestingProcessId(static_cast<std::int64_t>(*initiator->pid));
  }
  // For /a/b/c the list holds b and then a, without the root. A folder directly below the root has
  // no such ancestors, and the field stays unset.
  std::vector<std::int64_t> ancestorIds = BaseFleFactory::buildAncestorIds(folder);
  if (!ancestorIds.empty()) {
    params.__set_ancestorIds(std::move(ancestorIds));
  }
  ipcSender_.fetchFolder(params);
}

FolderFetchOutcome FolderFetcher::refetchIfNecessary(const FSFolderPtr& folder,
                                                     const FolderFetchInitiatorProcess& initiator) {
  KIV_ASSERT_ENGINE_LOCKED();
  const FolderFetchState state = folder->getFetchState();
  if (state == FolderFetchState::Detached) {
    return FolderFetchOutcome::Detached;
  }
  const std::uint64_t weight = steadyMilliseconds();
  // These starting values stand for a folder that was never fetched; the reason only goes into the
  // prefetch's log lines.
  FolderFetchOutcome outcome = FolderFetchOutcome::NotFetched;
  std::string reason = "parent refetch not started";
  if (state != FolderFetchState::NotFetched) {
    if (shouldRefetchAnAlreadyFetchedFolder(*folder)) {
      refetch(folder, weight, initiator);
      outcome = FolderFetchOutcome::RefetchStarted;
      reason = "parent refetch started";
    } else {
      outcome = FolderFetchOutcome::AlreadyFetched;
    }
  }
  // Runs whether or not a refetch was sent, since a folder with a fresh listing may still have
  // unfetched children.
  prefetchChildrenIfNecessary(folder, weight, folder->getDepthFromLastFetched(), initiator, reason);
  return outcome;
}

bool FolderFetcher::shouldRefetchAnAlreadyFetchedFolder(const MacFSFolder& folder) const {
  if (folder.wasFetchRequested()) {
    return false;
  }
  // Comes before the look at the timestamps, so a timeout of 0 refetches even a folder whose fetch
  // time lies in the future.
  if (refetchTimeout_.count() == 0) {
    return true;
  }
  const std::int64_t now = clock_.now();
  const std::int64_t fetchedAt = folder.getFetchedAtTimestamp().time_since_epoch().count();
  // A fetch time ahead of the clock counts as fresh, and leaving here keeps the unsigned
  // subtraction below from wrapping round.
  if (fetchedAt > now) {
    return false;
  }
  // A negative timeout has to be dealt with before the cast below, which would turn it into a huge
  // unsigned number that no age reaches.
  if (refetchTimeout_.count() < 0) {
    return true;
  }
  // The age is not negative here, and as an unsigned number it cannot overflow.
  const std::uint64_t age = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(fetchedAt);
  // With a timeout of 60, an age of 60 refetches and an age of 59 does not.
  return age >= static_cast<std::uint64_t>(refetchTimeout_.count());
}

void FolderFetcher::refetch(const FSFolderPtr& folder, std::uint64_t weight,
                            const FolderFetchInitiatorProcess& initiator) {
  KIV_LOG_INFO << "Requesting refetch of " << fmt::log(*folder) << " with priority " << (weight >> 1)
               << " original fetch by " << fmt::log(initiator);
  // Sent without sendAndTrackFolderFetch, so the fetching state stays as it was and the folder
  // still counts as fetched while the answer is on its way.
  sendFetchFolder(*folder, weight >> 1, false, initiator, false);
}

void FolderFetcher::prefetchChildrenIfNecessary(const FSFolderPtr& folder, std::uint64_t weight,
                                                std::uint64_t depth,
                                                const FolderFetchInitiatorProcess& initiator,
                                                const std::string& reason) {
  // Depth first, each folder's children newest first, with a stack of levels instead of
  // recursion: a large prefetch depth may lead far down through fetched folders.
  struct Level {
    std::vector<FSFolderPtr> children;
    // Index of the next child to look at; once it equals the number of children the level is
    // finished.
    std::size_t next;
    // Depth of the folder whose children these are, not of the children themselves.
    std::uint64_t depth;
  };
  std::vector<Level> levels;
  const auto enter = [&](const FSFolderPtr& parent, std::uint64_t parentDepth) {
    // With a prefetch depth of 1, a start at depth 0 opens the folder itself, while a fetched
    // child at depth 1 is turned back here.
    if (parentDepth >= folderPrefetchDepth_) {
      return;
    }
    if (parent->getFolderFetchError() != TarnelFolderFetchError::NoError) {
      KIV_LOG_DEBUG << "Not prefetching children for " << fmt::log(*parent)
                    << " as it has fetch error during " << reason;
      return;
    }
    std::vector<FSFolderPtr> children = parent->getChildrenFolderNodes();
    // Folders with equal modification times keep the order in which the parent lists them.
    std::stable_sort(children.begin(), children.end(), [](const FSFolderPtr& a, const FSFolderPtr& b) {
      return a->getModifiedAtTimestamp() > b->getModifiedAtTimestamp();
    });
    levels.push_back(Level{std::move(children), 0, parentDepth});
  };
  enter(folder, depth);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.children.size()) {
      levels.pop_back();
      continue;
    }
    // The child and the depth are copied out because enter may push onto the stack, and a vector
    // that grows leaves the reference to its last level dangling.
    const FSFolderPtr child = level.children[level.next++];
    const std::uint64_t levelDepth = level.depth;
    if (child->wasDetached() || child->wasPruned()) {
      KIV_LOG_DEBUG << "Not Prefetching folder for " << fmt::log(*child)
                    << " as it is pruned or detached during " << reason;
    } else if (child->wasFetched() || child->wasFetchRequested()) {
      // Such a folder needs no message of its own, but children it already has may still be
      // unfetched, so the walk goes one level down.
      enter(child, levelDepth + 1);
    } else {
      KIV_LOG_INFO << "Prefetching folder for " << fmt::log(*child) << " original fetch by "
                   << fmt::log(initiator) << " during " << reason;
      // From a weight of 900, direct children of a folder at depth 0 get 450, and children one
      // level further down get 300.
      sendAndTrackFolderFetch(child, weight / (levelDepth + 2), true, initiator, false);
    }
  }
}

bool FolderFetcher::startFetchAtLowerPriorityIfNotFetched(const FSFolderPtr& folder, bool isPrefetch) {
  KIV_ASSERT_ENGINE_LOCKED();
  if (folder->wasFetched() || folder->wasFetchRequested()) {
    return false;
  }
  KIV_LOG_INFO << "Fetch folder for " << fmt::log(*folder) << " fetch by tarnel";
  // No request is registered, so nothing can be waited for. It is the folder's own state that
  // makes the test above refuse a second send.
  sendAndTrackFolderFetch(folder, 0, isPrefetch, std::nullopt, false);
  return true;
}

FolderFetchAdditionalDataPtr FolderFetcher::getTarnelFolderFetchAdditionalData() {
  return makeFolderFetchAdditionalData(FolderFetchInitiatorProcess{"tarnel", std::nullopt});
}

std::uint64_t FolderFetcher::steadyMilliseconds() const {
  // The steady clock does not jump when the wall clock is set, so later requests keep the larger
  // weights.
  return static_cast<std::uint64_t>(
      boost::chrono::duration_cast<boost::chrono::milliseconds>(clock_.steadyNow().time_since_epoch())
          .count());
}

void throwAppropriateFetchErrorIfNecessary(const FSFolderConstPtr& folder) {
  // The generic parameter keeps the concrete exception type, so the exception thrown is not cut
  // down to a base class when the details are attached.
  const auto details = [&folder](auto exception) {
    return exception << exceptionPathObject(folder->getLocalPath())
                     << exceptionInodeIdObject(folder->getInodeId().get());
  };
  switch (folder->getFolderFetchError()) {
    case TarnelFolderFetchError::Unknown:
    case TarnelFolderFetchError::Timeout:
      KIV_LOG_ERROR << "Timeout fetching folder " << fmt::log(*folder);
      KIV_THROW(details(FSTimeoutException()));
    case TarnelFolderFetchError::InsufficientPermissions:
      KIV_LOG_ERROR << "Insufficient permissions to fetch folder " << fmt::log(*folder);
      KIV_THROW(details(InsufficientPermissionsException()));
    case TarnelFolderFetchError::NotFound:
      KIV_LOG_ERROR << "Node not found when fetching folder " << fmt::log(*folder);
      KIV_THROW(details(NodeNotFoundException()));
    case TarnelFolderFetchError::Offline:
      KIV_LOG_ERROR << "Offline when fetching folder " << fmt::log(*folder);
      KIV_THROW(details(OfflineException()));
    case TarnelFolderFetchError::ExitSignalled:
      // The one error thrown without a log line of its own.
      KIV_THROW(details(ExitSignalledException()));
    default:
      return;
  }
}

TarnelFolderFetchError toTarnelFolderFetchError(FolderFetchErrorReason::type reason) {
  switch (reason) {
    case FolderFetchErrorReason::PERMISSION:
      return TarnelFolderFetchError::InsufficientPermissions;
    case FolderFetchErrorReason::TIMEOUT:
      return TarnelFolderFetchError::Timeout;
    case FolderFetchErrorReason::NOT_FOUND:
      return TarnelFolderFetchError::NotFound;
    case FolderFetchErrorReason::OFFLINE:
      return TarnelFolderFetchError::Offline;
    default:
      return TarnelFolderFetchError::Unknown;
  }
}

}  // namespace kiv
