/*
 * Builds the two channels between the engine and the sync application and sends the opening report
 * on the file tree. Incoming calls pass from the served socket through the processor and the
 * wrapper to the receiver, while the sender and the receiver make outgoing calls through one
 * shared client. The report is gathered under the engine mutex, which the caller must not already
 * hold.
 */
#include "tarnel/ipc/engineipcmanager.h"

#include <vector>

#include "SyncToTarnel.h"
#include "TarnelToSync.h"
#include "shared/IPC/socketpath.h"
#include "shared/logging/log.h"
#include "sync_constants.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/ipc/engineipcreceiverwrapper.h"
#include "tarnel/ipc/synctotarnelhandler.h"
#include "tarnel/ipc/synctotarnelprocessor.h"
#include "tarnel/ipc/thriftipcmanager.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/syncablenames.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/platformutils.h"
#include "tarnel_constants.h"

namespace kiv {

// The client is handed out last, so if the channel setup throws, neither the sender nor the
// receiver has been given one.
EngineIpcManager::EngineIpcManager(IpcSender& sender, std::shared_ptr<SyncToTarnelHandler> receiver,
                                   const std::string& productName, ExitSignal& exitSignal,
                                   CheckableMutex& engineMutex)
    : sender_(sender), engineMutex_(engineMutex) {
  auto wrapper = std::make_shared<EngineIpcReceiverWrapper>(receiver);
  auto processor = std::make_shared<SyncToTarnelChunkProcessor>(wrapper, &sender_);
  const std::string serverPipe = getFullPipeName(productName, g_tarnel_constants.SyncToTarnelPipeName);
  const std::string clientPipe = getFullPipeName(productName, g_sync_constants.TarnelToSyncPipeName);
  // The engine listens on the first path and connects to the second; both are plain strings, so
  // swapping them would still compile.
  thriftIpcManager_ = std::make_unique<ThriftIpcManager>(serverPipe, clientPipe, processor, exitSignal);

  // The sync info lets several threads have calls open on the one connection, each getting its own
  // reply.
  std::shared_ptr<TarnelToSyncIf> client = std::make_shared<TarnelToSyncConcurrentClient>(
      thriftIpcManager_->getSenderProtocol(),
      std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
  sender_.addSyncClient(client);
  receiver->addSyncClient(client);
}

EngineIpcManager::~EngineIpcManager() {
  // The sender's call in flight ends before the channel under it closes; later ones find no
  // client.
  sender_.addSyncClient(nullptr);
  thriftIpcManager_.reset();
}

std::string EngineIpcManager::getFullPipeName(const std::string& productName, const std::string& pipeName) {
  return ipc::socketPath(util::getHomePath(), productName, pipeName).string();
}

void EngineIpcManager::startServer() {
  thriftIpcManager_->startServer();
}

void EngineIpcManager::startThriftSender() {
  thriftIpcManager_->startSender();
}

void EngineIpcManager::startSender(FileTreeManager& fileTreeManager, const FpeFleFactory& fleFactory) {
  KIV_LOG_INFO << "Starting IPC sender";
  // Connecting comes first: if it throws, the mutex is never taken and the tree is not walked.
  startThriftSender();

  std::vector<std::int64_t> fetched;
  std::vector<std::int64_t> detached;
  std::vector<MfoTreeItem> markedForOffline;
  std::vector<MfoTreeItem> partial;  // stays empty
  NodeMetadata rootMetadata;
  {
    // The server may already be serving calls that change the tree.
    std::lock_guard<CheckableMutex> lock(engineMutex_);
    FileTree& tree = fileTreeManager.getFileTree();
    // The walk includes the root, and the filter cuts off whole subtrees: a marked file inside an
    // unsyncable folder is not reported.
    tree.forEachFilteredNode(
        [&](MacFSNode& node) {
          bool marked = false;
          if (node.isFolder()) {
            const auto& folder = static_cast<const BaseFSFolder&>(node);
            // A folder enters at most one of these two lists, and one in neither can still be
            // marked for offline.
            if (folder.wasFetched()) {
              fetched.push_back(node.getInodeId().toIpc());
            } else if (folder.wasDetached()) {
              detached.push_back(node.getInodeId().toIpc());
            }
            marked = folder.getMarkForOffline();
          } else if (const auto* file = dynamic_cast<const MacFSFile*>(&node)) {
            marked = file->getMarkForOffline();
          }
          if (marked) {
            MfoTreeItem item;
            item.__set_itemInodeId(node.getInodeId().toIpc());
            item.__set_itemType(node.getItemType());
            markedForOffline.push_back(item);
          }
        },
        [](const MacFSNode& node) { return isNodeSyncable(node); });
    // Read under the same lock as the lists, so that no tree change guarded by the mutex falls
    // between them.
    rootMetadata = fleFactory.getNodeMetadataAtLastConsistentState(*tree.getRootFolder());
  }

  // Fetched and detached ids share a type, so only their position tells them apart. A fetched root
  // with inode 2 arrives in the first list, as [2, ...].
  sender_.initFileSystemInfo(rootMetadata, fetched, markedForOffline, partial, detached);
  KIV_LOG_INFO << "IPC sender started";
}

}  // namespace kiv
