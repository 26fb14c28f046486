// Carries out the file-system operations on the engine's local model that do not depend on the
// front end: the drive mounted, a folder opened (with a bounded wait for its listing), a file or
// folder added, an item renamed or moved (possibly replacing another), an item deleted. Each is
// one unit of work over the tree, the database, both caches, the file-level events, the folders'
// last-used times and the offline marks: on commit all agree, on rollback none has changed.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tarnel/fpe/folderfetch/folderfetchadditionaldata.h"
#include "tarnel/fpe/folderfetch/folderfetchoutcome.h"
#include "tarnel/fpe/manager/localdatamanager/additionalfsdata.h"
#include "tarnel/fpe/manager/localdatamanager/localdatamanagerexceptions.h"
#include "tarnel/fpe/manager/localdatamanager/macnodeinfo.h"
#include "tarnel/model/filetree/additionaldataforfsnode.h"
#include "tarnel/model/filetree/fsnode/basefsnode.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class BackgroundCache;
class BaseFolderPruner;
class ExitSignal;
class FileTreeManager;
class FolderFetcher;
class FpeCache;
class FpeDataModificationHandler;
class FpeDatabase;
class FpeFleFactory;
class FpeFleSender;
class FpeMarkForOfflineHandler;
class IpcSender;
class LastUsedTimeHandler;
class SystemClock;
class TarnelInfo;
struct FolderFetchInitiatorProcess;

// tryOpenDirectory takes the engine-wide mutex itself; every other operation expects the caller
// to hold it. addFile, addFolder and renameImpl open their own transaction scope (nested in the
// caller's when there is one); deleteNodeImpl works in the caller's. Names that are not valid
// (empty, ".", "..", holding "/" or NUL) are refused with InvalidNodeNameException before
// anything changes. Every reference must outlive the manager.
class BaseLocalDataManager : private NonCopyable {
 public:
  BaseLocalDataManager(IpcSender& ipcSender, FpeCache& cache, FileTreeManager& fileTreeManager,
                       FpeFleFactory& fleFactory, FpeFleSender& fleSender, CheckableMutex& mutex,
                       FolderFetcher& folderFetcher, FpeDataModificationHandler& dataModificationHandler,
                       FpeDatabase& database, SystemClock& clock, ExitSignal& exitSignal,
                       LastUsedTimeHandler& lastUsedTimeHandler,
                       FpeMarkForOfflineHandler& markForOfflineHandler, BaseFolderPruner& folderPruner,
                       BackgroundCache& backgroundCache);
  virtual ~BaseLocalDataManager();

  virtual FSNodePtr maybeGetNodeInfoPtr(const boost::filesystem::path& path,
                                        const FolderFetchInitiatorProcess& initiator) = 0;
  virtual MacNodeInfo getNodeInfo(std::shared_ptr<const MacFSNode> node) const;
  // Counts an item created or moved where the system's listing does not show it.
  virtual void sendInvisibleItemMetricIfNeeded(const FSNodePtr& node, const std::string& operation);
  virtual void updatePlatformSpecificFileMetadata(const FSFilePtr& file);
  virtual void updatePlatformSpecificFolderMetadata(const FSFolderPtr& folder);
  // Store and announce the new node (through the data modification handler).
  virtual void handleFileAdded(const FSFilePtr& file, const AdditionalFSCreateData& data) = 0;
  virtual void handleFolderAdded(const FSFolderPtr& folder, const AdditionalFSCreateData& data) = 0;
  virtual void handleItemRenamed(const FSNodePtr& node, const AdditionalFSRenameData& data);
  // Sets the new node's times; returns the creation time.
  virtual FSTimePoint setTimestampsForCreate(const FSNodePtr& node, const AdditionalFSCreateData& data) = 0;
  virtual void platformSpecificTransactionsForRename(const FSNodePtr& node,
                                                     const AdditionalFSRenameData& data);
  // True when a target exists and is another node than `source` (a rename that only changes
  // the letter case finds the node itself).
  virtual bool shouldOverwriteNode(const FSNodePtr& target, const FSNodePtr& source);

  // Reports the engine ready, starts the root's fetch without waiting and the folder pruner.
  void fileSystemMounted(const TarnelInfo& info);
  void tryOpenDirectory(const boost::filesystem::path& path, const FolderFetchAdditionalDataPtr& data,
                        const std::chrono::milliseconds& maxWait);
  // Filtered (without fetching) for a folder inside a filtered folder; otherwise the fetcher's
  // outcome. The wait may release the lock.
  FolderFetchOutcome tryOpenDirectoryImpl(const FSFolderPtr& folder, const FolderFetchAdditionalDataPtr& data,
                                          const std::chrono::milliseconds& maxWait, CheckableMutexLock& lock);

  // `onCreated` runs inside the unit of work; an empty one fails the file's creation (and is
  // skipped for a folder).
  FSFilePtr addFile(const boost::filesystem::path& path, const AdditionalFSCreateData& createData,
                    const AdditionalDataForFsNode& nodeData,
                    const std::function<void(const MacFSFile&)>& onCreated);
  FSFilePtr addFile(const FSFolderPtr& parent, const boost::filesystem::path& name,
                    const AdditionalFSCreateData& createData, const AdditionalDataForFsNode& nodeData,
                    const std::function<void(const MacFSFile&)>& onCreated);
  FSFolderPtr addFolder(const boost::filesystem::path& path, const AdditionalFSCreateData& createData,
                        const AdditionalDataForFsNode& nodeData,
                        const std::function<void(const MacFSFolder&)>& onCreated);
  FSFolderPtr addFolder(const FSFolderPtr& parent, const boost::filesystem::path& name,
                        const AdditionalFSCreateData& createData, const AdditionalDataForFsNode& nodeData,
                        const std::function<void(const MacFSFolder&)>& onCreated);

  // An existing target of another inode is replaced: a non-empty folder refuses
  // (DirectoryNotEmptyException with `newPath`, nothing changed).
  void renameImpl(const boost::filesystem::path& oldPath, const boost::filesystem::path& newPath,
                  const AdditionalFSRenameData& renameData);
  // Before a rename that would hide content that is not local: a file is downloaded first (the
  // wait releases the lock), a folder refuses (InvalidMoveMakesUncachedFileIgnorableException).
  void downloadFileIfNeededForRename(MacFSNode& node, const boost::filesystem::path& oldPath,
                                     const boost::filesystem::path& newPath, CheckableMutexLock& lock);
  // In the caller's unit of work; a folder's descendants are not visited.
  void deleteNodeImpl(const FSNodePtr& node, const boost::optional<std::string>& processName);
  // A prefetched folder opened for the first time becomes fetched, with a metric.
  void logMetricAndUpdateFolderStateIfNeeded(const FSFolderPtr& folder);

 protected:
  IpcSender& ipcSender_;
  FileTreeManager& fileTreeManager_;
  FpeCache& cache_;
  BackgroundCache& backgroundCache_;
  FpeDatabase& database_;
  FpeFleFactory& fleFactory_;
  FpeFleSender& fleSender_;
  FpeDataModificationHandler& dataModificationHandler_;
  LastUsedTimeHandler& lastUsedTimeHandler_;
  FpeMarkForOfflineHandler& markForOfflineHandler_;
  BaseFolderPruner& folderPruner_;
  CheckableMutex& mutex_;
  FolderFetcher& folderFetcher_;
  SystemClock& clock_;
  ExitSignal& exitSignal_;
};

}  // namespace kiv
