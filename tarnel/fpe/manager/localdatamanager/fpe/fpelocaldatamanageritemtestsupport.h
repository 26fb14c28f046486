// For the tests of the File Provider local data manager's item operations: the manager as the
// engine builds it, over the local data manager fixture's real database, cache, tree and handler,
// with senders that keep what it tells the sync application and the extension.
#pragma once

#include <boost/filesystem/path.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync_types.h"
#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"
#include "tarnel/fpe/manager/fpe/reimporttracker.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/fpe/manager/localdatamanager/localdatamanagertestsupport.h"
#include "tarnel/ports/fpesendertestsupport.h"

namespace kiv::test {

// Keeps the events, metrics, refused renames and conflict notices; the icon request of a
// completion is answered with nothing. Called on the thread of the operation under test.
class ItemRecordingIpcSender : public EventAndMetricRecordingIpcSender {
 public:
  void notifyRenameBlocked(RenameBlockedReason::type reason, const std::string& name) override {
    blockedRenames.emplace_back(reason, name);
  }
  void sendConflictFsChangeNotification(const ConflictFsNotification& notification) override {
    conflicts.push_back(notification);
  }
  CloudProviderIconAndMenu iconAndMenuForNodeMetadata(const NodeMetadata&, bool) override { return {}; }

  std::vector<std::pair<RenameBlockedReason::type, std::string>> blockedRenames;
  std::vector<ConflictFsNotification> conflicts;
};

// Keeps the completions reported to the extension and drops every other call.
class CompletionRecordingFpeSender : public NullFpeSender {
 public:
  void reportOperationCompleted(const TarnelToFpeNodeMetadata& item, const bool,
                                const std::string&) override {
    completed.push_back(item);
  }

  std::vector<TarnelToFpeNodeMetadata> completed;
};

// Made before the local data manager fixture, which sends to it.
struct OwnItemRecordingIpcSender {
  ItemRecordingIpcSender ipcRecorder;
};

// Unlike the local data manager fixture, the engine mutex is free between calls: the manager's
// operations for the extension take it themselves, and the helpers here take it while they work.
// Calls to the sync application go to `ipcRecorder` and those to the extension to `completions`
// unless other senders are given. Conflict copies carry the suffix "S".
struct FpeLocalDataManagerFixture : OwnItemRecordingIpcSender {
  FpeLocalDataManagerFixture() : FpeLocalDataManagerFixture(nullptr, nullptr) {}
  FpeLocalDataManagerFixture(IpcSender* ipcSender, std::shared_ptr<FpeSender> fpeSender)
      : f(ipcSender ? ipcSender : &ipcRecorder) {
    f.lock.unlock();
    manager = std::make_unique<FpeLocalDataManager>(
        f.ipc, *f.cache, *f.tree, f.factory, f.sender, f.engineMutex, f.folderFetcher, f.handler, *f.database,
        f.clock, f.exitSignal, f.lastUsedTimeHandler, f.markForOfflineHandler, f.pruner, f.backgroundCache,
        fpeSender ? std::move(fpeSender) : completions, workingSet, tombstones, f.counters,
        *f.isMarkedForOffline, reuploadedItems, reimports);
    manager->setConflictCopyNameSuffix("S");
  }

  FSFolderPtr root() { return f.root(); }
  FSFolderPtr folder(const FSFolderPtr& parent, const std::string& name) {
    CheckableMutexLock lock(f.engineMutex);
    return f.storedFolder(parent, name);
  }
  FSFilePtr file(const FSFolderPtr& parent, const std::string& name, const std::string& contents = "old") {
    CheckableMutexLock lock(f.engineMutex);
    return f.storedFile(parent, name, contents);
  }
  // A content file of the extension in the domain's temporary directory.
  boost::filesystem::path content(const std::string& name, const std::string& contents) {
    const boost::filesystem::path path = f.temporaryDirectory() / name;
    writeFile(path, contents);
    return path;
  }
  std::optional<std::string> dataOf(const MacFSFile& file) {
    CheckableMutexLock lock(f.engineMutex);
    return f.dataOf(file);
  }
  FSNodePtr nodeAt(const std::string& path) {
    CheckableMutexLock lock(f.engineMutex);
    return f.tree->maybeGetNode(boost::filesystem::path(path));
  }

  // A request about `node` as the extension last saw it: its inode, type and versions.
  static FpeNodeMetadata request(const MacFSNode& node) {
    FpeNodeMetadata metadata;
    metadata.__set_inodeId(node.getInodeId().toIpc());
    metadata.__set_type(node.getItemType());
    metadata.__set_metadataVersion(static_cast<std::int64_t>(node.getMetadataVersion()));
    metadata.__set_contentVersion(static_cast<std::int64_t>(node.getContentVersion()));
    return metadata;
  }

  LocalDataManagerFixture f;
  std::shared_ptr<CompletionRecordingFpeSender> completions =
      std::make_shared<CompletionRecordingFpeSender>();
  WorkingSetChangeTracker workingSet{f.counters, {}};
  DeleteTombstoneManager tombstones{*f.tree, {}, {}};
  FpeReuploadedItemsTracker reuploadedItems{*f.database, {}, f.exitSignal, f.ipc, f.clock};
  ReimportTracker reimports{*f.database, f.clock, f.ipc};
  std::unique_ptr<FpeLocalDataManager> manager;
};

}  // namespace kiv::test
