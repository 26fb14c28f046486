// For the tests of the local data manager: the shared operations of BaseLocalDataManager with the
// front end's hooks reduced to what every front end does (store and announce the node, stamp it
// with the clock), over the engine's real cache, database, event sender, handler, folder fetcher
// and last-used times.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/cache/backgroundcache.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/filelevelevent/fleoperationtype.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesendertestsupport.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/manager/basefolderpruner.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/fpe/manager/lastusedtimehandler.h"
#include "tarnel/fpe/manager/localdatamanager/baselocaldatamanager.h"
#include "tarnel/fpe/process/processaggregatortestsupport.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/transaction.h"

namespace kiv::test {

class CountingFolderPruner : public BaseFolderPruner {
 public:
  using BaseFolderPruner::BaseFolderPruner;
  void startFolderPruning() override { ++starts; }
  void pruneFolders() override {}
  int starts = 0;
};

// Marks as the engine does; tells nobody and queues nothing.
class QuietMarkForOfflineHandler : public FpeMarkForOfflineHandler {
 public:
  using FpeMarkForOfflineHandler::FpeMarkForOfflineHandler;
  void notifyMarkForOffline(const MacFSNode&, bool) override {}
  void queueNodesForProcessing(const std::vector<InodeId>&, bool) override {}
};

// The front end's hooks as every front end has them: a new node is stamped with the clock's time
// and stored and announced through the handler.
class PlainLocalDataManager : public BaseLocalDataManager {
 public:
  using BaseLocalDataManager::BaseLocalDataManager;

  FSNodePtr maybeGetNodeInfoPtr(const boost::filesystem::path& path,
                                const FolderFetchInitiatorProcess&) override {
    return fileTreeManager_.maybeGetNode(path);
  }
  // The new file has an empty cache record, as one made without contents.
  void handleFileAdded(const FSFilePtr& file, const AdditionalFSCreateData&) override {
    ++hooks;
    cache_.CoreCache::createCacheFile(*file, 0);
    dataModificationHandler_.handleNodeAdded(file, true, boost::none);
  }
  void handleFolderAdded(const FSFolderPtr& folder, const AdditionalFSCreateData&) override {
    ++hooks;
    dataModificationHandler_.handleNodeAdded(folder, true, boost::none);
  }
  FSTimePoint setTimestampsForCreate(const FSNodePtr& node, const AdditionalFSCreateData&) override {
    const FSTimePoint now{std::chrono::seconds(clock_.now())};
    node->setCreatedAtTimestamp(now);
    node->setModifiedAtTimestamp(now);
    node->setAccessedAtTimestamp(now);
    return now;
  }

  int hooks = 0;
};

// Keeps the events and the metrics it is handed.
class EventAndMetricRecordingIpcSender : public MetricRecordingIpcSender {
 public:
  void newEvent(const FileLevelEvent& event) override { events.push_back(event); }
  std::vector<FileLevelEvent> events;
};

// Made before the event fixture, whose sender it may be.
struct OwnIpcSender {
  EventAndMetricRecordingIpcSender ownIpc;
};

// The event fixture's drive with a local data manager over it; events and metrics go to `ownIpc`
// unless another IPC sender is given. The engine mutex is held as in the event fixture; the
// destructor lets it go before the last-used-time thread stops.
struct LocalDataManagerFixture : OwnIpcSender, FleFixture {
  LocalDataManagerFixture() : LocalDataManagerFixture(nullptr) {}
  explicit LocalDataManagerFixture(IpcSender* ipcSender)
      : FleFixture(ipcSender ? ipcSender : &ownIpc),
        ipc(ipcSender ? *ipcSender : ownIpc),
        backgroundCache(boost::filesystem::path((dir.path() / "background").string()), downloader,
                        forwarder) {
    connection = sender.listen(
        [this](const FileLevelEvent& event, const boost::optional<InodeId>&, FleOperationType type) {
          queued.emplace_back(
              InodeId(event.newNode.inodeId != 0 ? event.newNode.inodeId : event.oldNode.inodeId), type);
        });
  }
  ~LocalDataManagerFixture() {
    if (lock.owns_lock()) {
      lock.unlock();
    }
  }

  // A file with complete contents stored with its rows, without events.
  FSFilePtr storedFile(const FSFolderPtr& parent, const std::string& name,
                       const std::string& contents = "0123") {
    FSFilePtr node = file(parent, name, contents);
    store(node);
    return node;
  }
  FSFolderPtr storedFolder(const FSFolderPtr& parent, const std::string& name) {
    FSFolderPtr node = folder(parent, name);
    store(node);
    return node;
  }
  void store(const FSNodePtr& node) {
    TransactionsOnThread transactions(*database);
    handler.handleNodeAdded(node, false, boost::none);
    transactions.commit();
  }

  // The events queued since the last look: the item of the side that exists, and the kind.
  std::vector<std::pair<InodeId, FleOperationType>> takeQueued() { return std::exchange(queued, {}); }

  IpcSender& ipc;
  IdleProcessAggregator processAggregator;
  BackgroundCache backgroundCache;
  FpeDataModificationHandler handler{*database, *cache,     *tree,       factory, sender,
                                     ipc,       exitSignal, engineMutex, clock,   "instance"};
  FolderFetcher folderFetcher{
      ipc, 0, exitSignal, clock, processAggregator, *tree, boost::chrono::seconds(300)};
  LastUsedTimeHandler lastUsedTimeHandler{*database, clock, *tree, engineMutex, exitSignal};
  WorkingSetChangeTracker markForOfflineWorkingSet{counters, {}};
  QuietMarkForOfflineHandler markForOfflineHandler{
      *database,  *tree,       folderFetcher, downloader,          *cache,  backgroundCache,
      ipc,        engineMutex, exitSignal,    *isMarkedForOffline, handler, markForOfflineWorkingSet,
      itemTracker};
  CountingFolderPruner pruner{ipc,     *database,   clock,      lastUsedTimeHandler,        *tree,
                              handler, engineMutex, exitSignal, FolderPrunerConfiguration{}};
  PlainLocalDataManager manager{ipc,
                                *cache,
                                *tree,
                                factory,
                                sender,
                                engineMutex,
                                folderFetcher,
                                handler,
                                *database,
                                clock,
                                exitSignal,
                                lastUsedTimeHandler,
                                markForOfflineHandler,
                                pruner,
                                backgroundCache};
  std::vector<std::pair<InodeId, FleOperationType>> queued;
  boost::signals2::scoped_connection connection;
};

}  // namespace kiv::test
