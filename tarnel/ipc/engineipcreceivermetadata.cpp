// The sync application's look-ups of single items and its inode reservations for cloud items.
#include <boost/filesystem/path.hpp>
#include <boost/io/quoted.hpp>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/filelevelevent/flesender/baseflesender.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/ipc/baseengineipcreceiver.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/model/syncablenames.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// The ignorable verdict needs no lock: it is taken from copies read under the mutex.
void BaseEngineIpcReceiver::getItemMetadataByPath(NodeMetadata& _return, const std::string& vpath) {
  KIV_LOG_INFO << "vpath: " << boost::io::quoted(vpath, '&');
  try {
    // These two outlive the locked scope below, because the node itself may only be read while the
    // mutex is held.
    XattrMap xattrs;
    bool isSymlink = false;
    {
      CheckableMutexLock lock(engineMutex_);
      FSNodePtr node = fileTreeManager_.getNode(boost::filesystem::path(vpath));
      _return = fleFactory_.getNodeMetadataAtLastConsistentState(*node);
      xattrs = node->getXattrs();
      isSymlink = node->getIsSymlinkNode();
    }
    // The path and type come from the metadata just filled in, so the verdict describes the same
    // state that is returned. The field is the negation: an ignorable item gets false.
    _return.__set_sendsFLE(!BaseFleSender::isFleIgnorable(_return.vpath, _return.type == ItemType::FILE,
                                                          PlatformSpecificData{xattrs, isSymlink}));
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getItemMetadataByPath", false);
  }
}

// Does the same look-up by id but without the ignorable check, so sendsFLE is not worked out here
// as it is for a path.
void BaseEngineIpcReceiver::getItemMetadataByInode(NodeMetadata& _return, std::int64_t itemInodeId) {
  KIV_LOG_INFO << "itemInodeId: " << itemInodeId;
  try {
    CheckableMutexLock lock(engineMutex_);
    FSNodePtr node = fileTreeManager_.getNode(InodeId(itemInodeId));
    _return = fleFactory_.getNodeMetadataAtLastConsistentState(*node);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getItemMetadataByInode", false);
  }
}

std::int64_t BaseEngineIpcReceiver::resolveOrReserveInodeForKivId(const std::string& kivId,
                                                                  ItemType::type itemType) {
  try {
    CheckableMutexLock lock(engineMutex_);
    // Declared after the lock and therefore destroyed before it, so the transaction ends while the
    // mutex is still held.
    TransactionsOnThread transactions(database_);
    const InodeId inodeId = database_.resolveOrReserveInodeForKivId(kivId, itemType);
    // Committed before the id is returned: the caller never receives an id whose commit failed.
    transactions.commit();
    return static_cast<std::int64_t>(inodeId.get());
  } catch (...) {
    // No return statement follows, so this call has to leave by throwing.
    translateCurrentExceptionToIPCException(__LINE__, "resolveOrReserveInodeForKivId", false);
  }
}

}  // namespace kiv
