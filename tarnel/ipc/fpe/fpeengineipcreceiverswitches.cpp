// Feature switches and preferences that the sync application sets in File Provider mode: each
// change is stored, then made visible through the working set, the extension, the domain or the
// component that owns the behaviour. Also marking for offline, item icon and collaboration
// states, and normalized package checksums.
#include <boost/filesystem/path.hpp>
#include <boost/io/quoted.hpp>
#include <boost/none.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/domain/macfpenotifier.h"
#include "tarnel/fpe/drive/dbmismatchchecker.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/ipc/enginepreferences.h"
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/ports/fpesender.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

namespace prefs = enginepreferences;

// Makes a switch read as 1 or 0 in the log whatever the stream's bool formatting is. The tests
// search for this form, for example "for fpe: 1".
int logged(bool value) {
  return value ? 1 : 0;
}

// The IDL name of an enumeration value, or its number when it has none.
template <typename Names>
std::string enumName(const Names& names, int value) {
  // Looks the value up instead of indexing, so a number the other side sends that has no name here
  // is still logged: 42 without an entry gives "42".
  const auto name = names.find(value);
  return name != names.end() ? std::string(name->second) : std::to_string(value);
}

// Ids cross the channel as signed 64-bit numbers but are unsigned in the engine. The cast keeps
// the bit pattern, so an id of 2^63 or more arrives negative and becomes the right number again.
InodeId toInodeId(std::int64_t inodeId) {
  return InodeId(static_cast<std::uint64_t>(inodeId));
}

// By name; no reason stands for IGNORED_ITEM.
UploadingErrorReason::type problemItemReasonToUploadingErrorReason(ProblemItemReason::type reason) {
  // The two enumerations are matched case by case because their numbers differ even where the
  // names agree, so a plain cast would store a wrong reason. A new problem reason needs its own
  // case here, or it is stored as UNKNOWN.
  switch (reason) {
    // A Problem icon that carries NONE therefore ends with no uploading error on the node.
    case ProblemItemReason::NONE:
      return UploadingErrorReason::NONE;
    case ProblemItemReason::PERMISSION_ERROR_CANNOT_MOVE_ITEM:
      return UploadingErrorReason::PERMISSION_ERROR_CANNOT_MOVE_ITEM;
    case ProblemItemReason::PERMISSION_ERROR_CANNOT_RENAME_ITEM:
      return UploadingErrorReason::PERMISSION_ERROR_CANNOT_RENAME_ITEM;
    case ProblemItemReason::PERMISSION_ERROR_CANNOT_UPLOAD_ITEM:
      return UploadingErrorReason::PERMISSION_ERROR_CANNOT_UPLOAD_ITEM;
    case ProblemItemReason::DEPENDENCY_FAILED:
      return UploadingErrorReason::DEPENDENCY_FAILED;
    case ProblemItemReason::ITEM_DELETED:
      return UploadingErrorReason::ITEM_DELETED;
    case ProblemItemReason::ITEM_LOCKED:
      return UploadingErrorReason::ITEM_LOCKED;
    case ProblemItemReason::ITEM_NAME_IN_USE:
      return UploadingErrorReason::ITEM_NAME_IN_USE;
    case ProblemItemReason::NETWORK_ERROR:
      return UploadingErrorReason::NETWORK_ERROR;
    case ProblemItemReason::LEGACY_FUSE_PACKAGE_NEEDS_CONVERSION:
      return UploadingErrorReason::LEGACY_FUSE_PACKAGE_NEEDS_CONVERSION;
    case ProblemItemReason::PARENT_ITEM_DELETED:
      return UploadingErrorReason::PARENT_ITEM_DELETED;
    case ProblemItemReason::PERMISSION_ERROR:
      return UploadingErrorReason::PERMISSION_ERROR;
    case ProblemItemReason::QUOTA_EXCEEDED:
      return UploadingErrorReason::QUOTA_EXCEEDED;
    case ProblemItemReason::RETRY_AFTER:
      return UploadingErrorReason::RETRY_AFTER;
    case ProblemItemReason::TOO_LARGE:
      return UploadingErrorReason::TOO_LARGE;
    case ProblemItemReason::UNSUPPORTED_NAME:
      return UploadingErrorReason::UNSUPPORTED_NAME;
    case ProblemItemReason::VERSION_MISMATCH_AFTER_LOCAL_EDIT_OF_LOCKED_FILE:
      return UploadingErrorReason::VERSION_MISMATCH_AFTER_LOCAL_EDIT_OF_LOCKED_FILE;
    case ProblemItemReason::COPY_FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY:
      return UploadingErrorReason::COPY_FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY;
    case ProblemItemReason::COPY_FORBIDDEN_BY_SHIELD_MALICIOUS_POLICY:
      return UploadingErrorReason::COPY_FORBIDDEN_BY_SHIELD_MALICIOUS_POLICY;
    case ProblemItemReason::COPY_FORBIDDEN_BY_UNKNOWN_POLICY:
      return UploadingErrorReason::COPY_FORBIDDEN_BY_UNKNOWN_POLICY;
    case ProblemItemReason::INFORMATION_BARRIER_POLICY_CANNOT_UPLOAD_ITEM:
      return UploadingErrorReason::INFORMATION_BARRIER_POLICY_CANNOT_UPLOAD_ITEM;
    case ProblemItemReason::INFORMATION_BARRIER_POLICY_CANNOT_COPY_ITEM:
      return UploadingErrorReason::INFORMATION_BARRIER_POLICY_CANNOT_COPY_ITEM;
    case ProblemItemReason::USER_CANCELLED:
      return UploadingErrorReason::USER_CANCELLED;
    // Takes the reasons without a namesake, such as DOWNLOAD_ERROR_UNKNOWN, the reason called
    // UNKNOWN itself, and any number outside the enumeration.
    default:
      return UploadingErrorReason::UNKNOWN;
  }
}

}  // namespace

// Shared path of the context-menu switches: log the request, store the value if it differs, renew
// the anchors in the same transaction, then signal the root. The request is logged before the
// comparison, so a repeated value still leaves a "Changing" line but no "preference changed" line.
void FpeEngineIpcReceiver::handlePreferenceChangeWithContextMenuRefresh(std::string_view key, bool value) {
  KIV_LOG_INFO << "Changing " << key << " for fpe: " << logged(value);
  try {
    {
      // The mutex covers the comparison, the write and the walk over the tree, so no other holder
      // can change the value or the nodes in between. It is released at the end of this block,
      // before the notifier is called.
      CheckableMutexLock lock(engineMutex_);
      const std::string keyText(key);
      // A preference that was never stored reads as false, so switching off a feature that was
      // never on writes nothing and renews no anchor.
      if (database_.getPreference(keyText, false) != value) {
        // Opened before the first write so that the preference and the new anchors share one
        // transaction. If the walk throws, commit() is not reached.
        TransactionsOnThread transactions(database_);
        database_.setPreference(keyText, value);
        KIV_LOG_INFO << key << " preference changed. Refreshing context menus.";
        // A new working-set anchor on every item makes the system fetch each one again, with
        // its current context menu.
        fileTreeManager_.getFileTree().forEachNode([&](MacFSNode& node) {
          dataModificationHandler_.updateWorkingSetChangeTracker(node.getInodeId(), workingSetChangeTracker_,
                                                                 node.getParent(), false);
        });
        transactions.commit();
      }
    }
    // Outside the comparison on purpose of the flow: a repeated value also signals the root, once.
    // It comes after the commit, so an enumeration prompted by it finds the new anchors.
    fpeNotifier_->signalEnumeration(FileTree::getRootFolderInodeId());
  } catch (...) {
    // Has to be called from inside the handler, because it works on the exception being handled.
    // The file-system codes thrown in these methods, such as NOT_SUPPORTED, still reach the caller
    // as such.
    translateCurrentExceptionToIPCException(__LINE__, "handlePreferenceChangeWithContextMenuRefresh", false);
  }
}

// Validates, marks under the mutex, then signals the item itself. A refusal leaves through the
// handler, so nothing is signalled for it.
void FpeEngineIpcReceiver::setMarkForOffline(std::int64_t folderInodeId, bool state) {
  KIV_LOG_INFO << "folderInodeId: " << folderInodeId << ", state: " << logged(state);
  try {
    const InodeId inodeId = toInodeId(folderInodeId);
    {
      CheckableMutexLock lock(engineMutex_);
      // Only marking the root is refused. Unmarking it goes on to the checks below, which it
      // passes because the root is a folder.
      if (state && inodeId == FileTree::getRootFolderInodeId()) {
        KIV_LOG_INFO << "MFO on root folder not supported.";
        throw util::ipc::IpcFSException(FSErrorCode::NOT_SUPPORTED);
      }
      // Throws ITEM_DOESNT_EXIST for an unknown id, so node can be dereferenced below and a
      // missing item is never reported as NOT_A_FOLDER.
      const FSNodePtr node = fileTreeManager_.getNode(inodeId);
      // Single files need their own switch, the one set through
      // ContextMenuFeature::SINGLE_FILE_MFO. The test does not look at state, so it governs
      // marking and unmarking alike.
      if (!database_.getPreference(prefs::kSingleFileMFOEnabled, false) && !node->isFolder()) {
        throw util::ipc::IpcFSException(FSErrorCode::NOT_A_FOLDER);
      }
      markForOfflineHandler_.markForOffline(*node, state);
    }
    fpeNotifier_->signalEnumeration(inodeId);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "setMarkForOffline", false);
  }
}

// Compares the stored switch here but leaves writing it to the handler, which runs inside the
// transaction opened for it. The root is signalled even when the value was already stored.
void FpeEngineIpcReceiver::enableMarkForOffline(bool enable) {
  KIV_LOG_INFO << "enabling mfo for fpe: " << logged(enable);
  try {
    {
      CheckableMutexLock lock(engineMutex_);
      if (database_.getPreference(prefs::kMfoEnabled, false) != enable) {
        TransactionsOnThread transactions(database_);
        markForOfflineHandler_.enableMarkForOffline(enable);
        transactions.commit();
      }
    }
    fpeNotifier_->signalEnumeration(FileTree::getRootFolderInodeId());
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "enableMarkForOffline", false);
  }
}

void FpeEngineIpcReceiver::enableHideUnhide(bool enable) {
  handlePreferenceChangeWithContextMenuRefresh(prefs::kHideUnhideEnabled, enable);
}

// Only translates the feature into its preference key; logging, locking, storing and error
// translation happen in the shared helper. A new feature needs a case here and a key of its own.
void FpeEngineIpcReceiver::setContextMenuFeatureEnabled(ContextMenuFeature::type feature, bool enable) {
  const char* key = nullptr;
  switch (feature) {
    case ContextMenuFeature::SEND_TO_KIV_SIGN:
      key = prefs::kSendToKivSignEnabled;
      break;
    case ContextMenuFeature::ASK_KIV_AI:
      key = prefs::kAskKivAIEnabled;
      break;
    case ContextMenuFeature::SUMMARIZE_WITH_KIV_AI:
      key = prefs::kSummarizeWithKivAIEnabled;
      break;
    case ContextMenuFeature::USM:
      key = prefs::kUsmEnabled;
      break;
    // This key does more than change menus: setMarkForOffline reads it to decide whether a file
    // may be marked.
    case ContextMenuFeature::SINGLE_FILE_MFO:
      key = prefs::kSingleFileMFOEnabled;
      break;
    case ContextMenuFeature::OPEN_IN_CLAUDE:
      key = prefs::kOpenInClaudeEnabled;
      break;
    case ContextMenuFeature::OPEN_IN_CURSOR:
      key = prefs::kOpenInCursorEnabled;
      break;
    case ContextMenuFeature::OPEN_IN_CODEX:
      key = prefs::kOpenInCodexEnabled;
      break;
    default:
      // Thrown outside any try block, so it goes to the caller as it is, and before the helper
      // runs: no log line, no stored value, no signal. It also means that key is never null below.
      throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
  }
  handlePreferenceChangeWithContextMenuRefresh(key, enable);
}

// Unlike the context-menu switches, this one and the two after it do not compare with a stored
// value: every call reaches the tracker. The held lock is passed along with the value, so it must
// be taken first.
void FpeEngineIpcReceiver::enableReuploadDetection(bool enable) {
  KIV_LOG_INFO << "enabling reupload detection (for fpe): " << logged(enable);
  try {
    CheckableMutexLock lock(engineMutex_);
    reuploadedItemsTracker_.enableReuploaderDetection(enable, lock);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "enableReuploadDetection", false);
  }
}

void FpeEngineIpcReceiver::enableAggressiveReuploadDetection(bool enable) {
  KIV_LOG_INFO << "Enabling aggressive reupload detection (for fpe): " << logged(enable);
  try {
    CheckableMutexLock lock(engineMutex_);
    reuploadedItemsTracker_.enableAggressiveReuploaderDetection(enable, lock);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "enableAggressiveReuploadDetection", false);
  }
}

void FpeEngineIpcReceiver::enableDeletionGapReuploadDetection(bool enable) {
  KIV_LOG_INFO << "Enabling deletion gap reupload detection (for fpe): " << logged(enable);
  try {
    CheckableMutexLock lock(engineMutex_);
    reuploadedItemsTracker_.enableDeletionGapReuploaderDetection(enable, lock);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "enableDeletionGapReuploadDetection", false);
  }
}

// With a mismatch already recorded, switching on triggers the exit signal and throws, while
// switching off clears the record. The lock is a local object, so it is released when the
// exception leaves the try block.
void FpeEngineIpcReceiver::enableDBMismatchDetection(bool enable) {
  KIV_LOG_INFO << "enabling db mismatch detection: " << logged(enable);
  try {
    CheckableMutexLock lock(engineMutex_);
    dbMismatchChecker_.enableDBMismatchDetection(enable, lock);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "enableDBMismatchDetection", false);
  }
}

void FpeEngineIpcReceiver::enableSpotlightSearchIntegration(bool enable) {
  KIV_LOG_INFO << "Enabling Spotlight Search Integration for FPE: " << logged(enable);
  try {
    {
      CheckableMutexLock lock(engineMutex_);
      // An unchanged value ends the whole call here, so neither the extension nor the domain is
      // told again. This differs from the context-menu switches, which always signal.
      if (database_.getPreference(prefs::kSpotlightSearchIntegrationEnabled, false) == enable) {
        return;
      }
      TransactionsOnThread transactions(database_);
      database_.setPreference(prefs::kSpotlightSearchIntegrationEnabled, enable);
      KIV_LOG_INFO << "spotlightSearchIntegrationEnabled preference changed";
      // Committed before anyone is told, so the extension and the domain never hear of a value
      // whose commit failed.
      transactions.commit();
      // An extension that connects later reads the preference when it announces itself.
      if (fpeSender_->getIsConnected()) {
        fpeSender_->setSpotlightSearchIntegrationEnabled(enable);
      }
    }
    // Reached for a changed value only, with the mutex already released. Switching on while no
    // extension is connected tells the domain alone; switching off later with one connected tells
    // both.
    domain_.setSpotlightSearchEnabled(enable);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "enableSpotlightSearchIntegration", false);
  }
}

void FpeEngineIpcReceiver::enableFpeRemoteWinsFolderMerging(bool enable) {
  KIV_LOG_INFO << "Enabling FPE remote-wins folder merging: " << logged(enable);
  try {
    CheckableMutexLock lock(engineMutex_);
    if (database_.getPreference(prefs::kFpeRemoteWinsFolderMergingEnabled, false) == enable) {
      return;
    }
    TransactionsOnThread transactions(database_);
    database_.setPreference(prefs::kFpeRemoteWinsFolderMergingEnabled, enable);
    KIV_LOG_INFO << "fpeRemoteWinsFolderMergingEnabled preference changed";
    // The manager is told before the commit, while the transaction is open. If it throws, commit()
    // is skipped; if the value is unchanged, the early return above keeps it from being told at
    // all.
    localDataManager_.enableFpeRemoteWinsFolderMerging(enable);
    transactions.commit();
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "enableFpeRemoteWinsFolderMerging", false);
  }
}

// The caller must already hold the engine mutex, which is asserted and not taken here. Each call
// opens and commits a transaction of its own.
void FpeEngineIpcReceiver::transactionallySetUploadingErrorForNode(const FSNodePtr& node,
                                                                   UploadingErrorReason::type reason) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  TransactionsOnThread transactions(database_);
  // Set first, because the event below carries the node itself and so has to find the new reason
  // on it.
  node->setUploadingErrorReason(reason);
  dataModificationHandler_.handleNodeUpdated(
      BaseDataModificationHandler::SilentModificationEvent(node, false));
  transactions.commit();
}

// Handles an icon in three steps: adjust the node's uploading error, renew the item's anchor, and
// signal the folder to enumerate again. For a file in Docs the signal goes to Docs. A path without
// a node throws in the lookup or the update, so nothing is signalled for it.
void FpeEngineIpcReceiver::itemIconStatusChanged(const std::string& vpath, SyncIconOverlay::type newStatus,
                                                 ProblemItemReason::type problemItemReason) {
  KIV_LOG_DEBUG << "vpath: " << boost::io::quoted(vpath)
                << " is now: " << enumName(_SyncIconOverlay_VALUES_TO_NAMES, newStatus)
                << " with reason: " << enumName(_ProblemItemReason_VALUES_TO_NAMES, problemItemReason);
  try {
    // Declared outside the locked block so that the id found under the mutex is still there for
    // the signal sent after its release.
    std::optional<InodeId> toSignal;
    {
      CheckableMutexLock lock(engineMutex_);
      const boost::filesystem::path path(vpath);
      // Both states mean the item has no problem left. The error is compared first, so the usual
      // case of an item without one opens no transaction.
      if (newStatus == SyncIconOverlay::Synced || newStatus == SyncIconOverlay::AvailableOffline) {
        const FSNodePtr node = fileTreeManager_.getNode(path);
        if (node->getUploadingErrorReason() != UploadingErrorReason::NONE) {
          transactionallySetUploadingErrorForNode(node, UploadingErrorReason::NONE);
        }
      } else if (newStatus == SyncIconOverlay::Problem) {
        transactionallySetUploadingErrorForNode(fileTreeManager_.getNode(path),
                                                problemItemReasonToUploadingErrorReason(problemItemReason));
      }
      // Runs for every icon, including those such as Pending that leave the error alone. It
      // follows the error update, so the new anchor stands for an item already in its final state.
      // The item is named by path here, hence no inode id.
      toSignal = dataModificationHandler_.updateWorkingSetAndParentSyncAnchor(workingSetChangeTracker_, path,
                                                                              boost::none);
    }
    if (toSignal) {
      fpeNotifier_->signalEnumeration(*toSignal);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "itemIconStatusChanged", false);
  }
}

// The counterpart of the icon handler for a caller that knows the inode id and not the path, so
// the two optional arguments of the update swap roles. No uploading error is touched.
void FpeEngineIpcReceiver::collabStateChanged(std::int64_t itemInodeId) {
  KIV_LOG_INFO << "inodeId: " << itemInodeId;
  try {
    const InodeId inodeId = toInodeId(itemInodeId);
    std::optional<InodeId> parent;
    {
      CheckableMutexLock lock(engineMutex_);
      parent = dataModificationHandler_.updateWorkingSetAndParentSyncAnchor(workingSetChangeTracker_,
                                                                            boost::none, inodeId);
    }
    // Without a parent nothing is signalled, not even the item. Otherwise the item is signalled
    // first and its parent second.
    if (parent) {
      fpeNotifier_->signalEnumerationOnItemAndParent(inodeId, *parent);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "collabStateChanged", false);
  }
}

// Takes no engine mutex, unlike the other entry points that do work here. Code added to this
// method that touches the database or the file tree has to take it first. The log line names the
// request but not the checksum.
void FpeEngineIpcReceiver::sendNormalizedPackageChecksum(std::int64_t requestId,
                                                         const std::string& checksum) {
  KIV_LOG_DEBUG << "requestId: " << requestId;
  try {
    localDataManager_.receiveNormalizedPackageChecksum(requestId, checksum);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "sendNormalizedPackageChecksum", true);
  }
}

}  // namespace kiv
