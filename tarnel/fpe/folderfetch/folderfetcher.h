// The engine's side of folder listings: it asks the main sync application to list a folder
// (fetchFolder), keeps one request per folder while the answer is outstanding, lets a caller wait
// for the answer with the engine-wide mutex released, turns a reported failure into an engine
// exception, asks again for stale folders and asks ahead for subfolders ("prefetch").
#pragma once

#include <boost/chrono/duration.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarnel/fpe/folderfetch/folderfetchadditionaldata.h"
#include "tarnel/fpe/folderfetch/folderfetchoutcome.h"
#include "tarnel/model/filetree/fsfolder/folderfetchstate.h"
#include "tarnel/model/filetree/fsnode/basefsnode.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"
#include "tarnel_enums.h"

namespace kiv {

class ExitSignal;
class FileTreeManager;
class FolderFetchRequest;
class IpcSender;
class ProcessAggregator;
class SystemClock;

// Priority weights: a caller's fetch weighs the steady clock's time in milliseconds (later
// requests weigh more), a prefetch at depth d below it that weight divided by d + 2, a refetch of
// a stale folder half of it, and the engine's own background fetch 0.
//
// Every operation runs with the engine-wide mutex held; the fetcher has no lock of its own. The
// answer (setFolderFetched, setFolderFetchError) comes on the sync-application server thread,
// which takes the same mutex. The referenced objects must outlive the fetcher.
class FolderFetcher : private NonCopyable {
 public:
  // `folderPrefetchDepth` levels below a fetched folder are prefetched (0: none). A fetched
  // folder older than `refetchTimeout` is fetched again; the largest value never expires.
  FolderFetcher(IpcSender& ipcSender, std::uint64_t folderPrefetchDepth, ExitSignal& exitSignal,
                const SystemClock& clock, ProcessAggregator& processAggregator,
                FileTreeManager& fileTreeManager, boost::chrono::seconds refetchTimeout);
  ~FolderFetcher();

  // Sends a fetch of a folder that is not fetched yet (of a fetched one, a refetch when it is
  // stale) and, when `maxWait` is not 0, waits up to that long for the answer, releasing the
  // mutex of `lock` only inside the wait. After the wait the folder is looked up again by its
  // inode: NodeNotFoundException when it has left the tree, the exception of its reported error
  // (throwAppropriateFetchErrorIfNecessary; ExitSignalledException when the engine stops during
  // the wait). A wait that runs out is no error: FetchRequested with the folder still unfetched.
  FolderFetchOutcome tryFetchWithMaxWait(const FSFolderPtr& folder, CheckableMutexLock& lock,
                                         std::chrono::milliseconds maxWait,
                                         const FolderFetchAdditionalDataPtr& data);
  // The same without waiting; with prefetching asked, the children are prefetched when the
  // answer arrives.
  void startFolderFetch(const FSFolderPtr& folder, const FolderFetchAdditionalDataPtr& data);
  // The engine's own fetch at the lowest priority, with nobody to wait for it; true when sent,
  // false when the folder is fetched or a fetch of it is already requested.
  bool startFetchAtLowerPriorityIfNotFetched(const FSFolderPtr& folder, bool isPrefetch);
  // Refetches a fetched folder whose listing is stale, and prefetches below it.
  FolderFetchOutcome refetchIfNecessary(const FSFolderPtr& folder,
                                        const FolderFetchInitiatorProcess& initiator);

  // The sync application's answers. Each ends the folder's request, wakes its waiters and
  // returns its callers' records, first caller first (empty when none was outstanding).
  std::vector<FolderFetchAdditionalDataPtr> setFolderFetched(const FSFolderPtr& folder,
                                                             FSTimePoint fetchedAt);
  std::vector<FolderFetchAdditionalDataPtr> setFolderFetchError(const FSFolderPtr& folder,
                                                                const TarnelFolderFetchError& error);

  // A fetch caused by the engine itself ("tarnel", no process id), with prefetching.
  static FolderFetchAdditionalDataPtr getTarnelFolderFetchAdditionalData();

 private:
  FolderFetchOutcome fetchWithWaitOrRefetchIfNecessary(const FSFolderPtr& folder,
                                                       std::chrono::milliseconds maxWait,
                                                       CheckableMutexLock* lock,
                                                       const FolderFetchAdditionalDataPtr& data);
  void waitForSpecifiedTimeoutForFolderFetchCompletionAndGiveUpAfterTimeout(
      const std::shared_ptr<FolderFetchRequest>& request, std::chrono::milliseconds maxWait,
      CheckableMutexLock& lock);
  static bool fetchCompletedOrFailed(const MacFSFolder& folder);
  void cancelFolderFetchForExitSignal(const FSFolderPtr& folder);
  void refetch(const FSFolderPtr& folder, std::uint64_t weight, const FolderFetchInitiatorProcess& initiator);
  bool shouldRefetchAnAlreadyFetchedFolder(const MacFSFolder& folder) const;
  void prefetchChildrenIfNecessary(const FSFolderPtr& folder, std::uint64_t weight, std::uint64_t depth,
                                   const FolderFetchInitiatorProcess& initiator, const std::string& reason);
  std::shared_ptr<FolderFetchRequest> addFolderFetchRequest(const FSFolderPtr& folder,
                                                            const FolderFetchAdditionalDataPtr& data);
  void requestFetch(const FSFolderPtr& folder, std::uint64_t weight,
                    const FolderFetchInitiatorProcess& initiator);
  std::shared_ptr<FolderFetchRequest> removeFolderFetchRequest(const MacFSFolder& folder);
  void sendAndTrackFolderFetch(const FSFolderPtr& folder, std::uint64_t weight, bool isPrefetch,
                               const std::optional<FolderFetchInitiatorProcess>& initiator,
                               bool shouldSendTimeMetric);
  void sendFetchFolder(const MacFSFolder& folder, std::uint64_t weight, bool isPrefetch,
                       const std::optional<FolderFetchInitiatorProcess>& initiator,
                       bool shouldSendTimeMetric);
  std::uint64_t steadyMilliseconds() const;

  IpcSender& ipcSender_;
  ProcessAggregator& processAggregator_;
  const SystemClock& clock_;
  std::uint64_t folderPrefetchDepth_;
  FileTreeManager& fileTreeManager_;
  ExitSignal& exitSignal_;
  std::unordered_map<InodeId, std::shared_ptr<FolderFetchRequest>> requests_;
  boost::chrono::seconds refetchTimeout_;
};

// Throws the engine exception of the folder's fetch error, with the folder's path and inode id
// as details; no error (or a value it does not know) returns quietly. Errors 1 and 3 give
// FSTimeoutException, 2 InsufficientPermissionsException, 4 NodeNotFoundException, 5
// OfflineException, 6 ExitSignalledException.
void throwAppropriateFetchErrorIfNecessary(const FSFolderConstPtr& folder);

// The folder's error for a failure the sync application reports: PERMISSION, TIMEOUT, NOT_FOUND
// and OFFLINE have their own, UNKNOWN and any value outside the enumeration give Unknown.
TarnelFolderFetchError toTarnelFolderFetchError(FolderFetchErrorReason::type reason);

}  // namespace kiv
