// Known-folder redirection on the sync application's channel: the feature switch, claims and
// releases relayed to the extension, the release that follows a claimed parent's deletion on
// the server, and the lookups of the redirection layout.
#include <exception>
#include <optional>
#include <string>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/ipc/enginepreferences.h"
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/ports/fpesender.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

namespace prefs = enginepreferences;

// The receiver compares these names with exact equality, without folding letter case. A folder
// whose name differs in case or by one character is outside the layout and goes to the base
// lookup.
constexpr char kRedirectedFoldersName[] = "Kiv Drive Redirected Folders";
constexpr char kPastRedirectedFoldersName[] = "Past Redirected Folders";
// The hyphen is part of the prefix, so "Desktop-mac" counts as a replica and a plain "Desktop"
// does not.
constexpr char kDesktopReplicaPrefix[] = "Desktop-";
constexpr char kDocumentsReplicaPrefix[] = "Documents-";

// Name and position must both match: a folder of this name below another folder is an ordinary
// one. The parent is tested for null first, since the last term dereferences it.
bool isRedirectedFoldersAtRoot(const MacFSFolder& folder) {
  const FSFolderConstPtr parent = folder.getParent();
  return parent && folder.getName().native() == kRedirectedFoldersName && parent->isRootFolder();
}

// The host name after the prefix is not compared: replicas of other machines count too.
bool isKnownFolderReplicaName(const std::string& name) {
  return name.starts_with(kDesktopReplicaPrefix) || name.starts_with(kDocumentsReplicaPrefix);
}

// A null folder has no name and gives false, so callers can pass the result of getParent()
// straight in.
bool hasName(const FSFolderConstPtr& folder, const char* name) {
  return folder && folder->getName().native() == name;
}

// Whether the lookup of `name` in `folder` concerns the redirection layout.
bool isRedirectionLayoutLookup(const MacFSFolder& folder, const std::string& name) {
  if (folder.isRootFolder() && name == kRedirectedFoldersName) {
    return true;
  }
  // Inside the redirected folders just the past folder and the replicas count. A child such as
  // "Notes" falls through to the end and is left to the base lookup.
  if (isRedirectedFoldersAtRoot(folder) &&
      (name == kPastRedirectedFoldersName || isKnownFolderReplicaName(name))) {
    return true;
  }
  // Inside the past folders any name counts, even one that is not a replica. The position is
  // checked through the parent, so a folder of the same name elsewhere does not qualify.
  const FSFolderConstPtr parent = folder.getParent();
  if (folder.getName().native() == kPastRedirectedFoldersName && parent &&
      isRedirectedFoldersAtRoot(*parent)) {
    return true;
  }
  // This covers one level further down. With root / redirected / past / "Old", looking up
  // "Desktop-old" in "Old" matches: the parent of "Old" is the past folder and its grandparent is
  // the redirected folder at the root. The name of "Old" itself is not checked. hasName() has
  // already ruled out a null parent, so the next line may dereference it.
  if (isKnownFolderReplicaName(name) && hasName(parent, kPastRedirectedFoldersName)) {
    const FSFolderConstPtr grandparent = parent->getParent();
    return grandparent && isRedirectedFoldersAtRoot(*grandparent);
  }
  return false;
}

// Forgets a claim the sender is still holding for an extension that has yet to connect. If it
// stayed, that extension could receive a claim that has since been released.
void clearPendingClaim(FpeSender& sender) {
  sender.pendingKnownFolderClaim.store(false);
  sender.pendingKnownFolderClaimParentInodeId.store(0);
}

}  // namespace

void FpeEngineIpcReceiver::enableMacKnownFolderRedirection(bool enable) {
  KIV_LOG_INFO << "Enabling Known Folder Redirection (macOS): " << (enable ? 1 : 0);
  try {
    CheckableMutexLock lock(engineMutex_);
    // A value never written reads as false, so switching off on a fresh database returns here
    // without a write or a message.
    if (database_.getPreference(prefs::kMacKnownFolderRedirectionEnabled, false) == enable) {
      return;
    }
    TransactionsOnThread transactions(database_);
    database_.setPreference(prefs::kMacKnownFolderRedirectionEnabled, enable);
    KIV_LOG_INFO << "macKnownFolderRedirectionEnabled preference changed";
    transactions.commit();
    // An extension that connects later reads the preference when it announces itself.
    if (fpeSender_->getIsConnected()) {
      // The value is committed before it is sent, and the engine mutex is still held, so two
      // concurrent switches reach the sender in the order in which they were stored.
      fpeSender_->setMacKnownFolderRedirectionEnabled(enable);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "enableMacKnownFolderRedirection", false);
  }
}

// Records the claim under the engine mutex, then signals and relays it without the mutex. If the
// sender throws, the record is undone under a fresh lock and the error goes on to the caller.
void FpeEngineIpcReceiver::claimKnownFolders(std::int64_t parentFolderInodeId) {
  KIV_LOG_INFO << "Known Folder Redirection: claimKnownFolders with parentFolderInodeId: "
               << parentFolderInodeId;
  try {
    {
      CheckableMutexLock lock(engineMutex_);
      {
        TransactionsOnThread transactions(database_);
        // The parent is stored as decimal text, 42 as "42", which releaseClaimForDeletedParent()
        // parses and compares later. Both preferences share one transaction, so the active flag is
        // not committed without its parent.
        database_.setPreference(prefs::kKnownFolderRedirectionParentInodeId,
                                std::to_string(parentFolderInodeId));
        database_.setPreference(prefs::kKnownFolderRedirectionClaimActive, true);
        transactions.commit();
      }
      // The protection in memory follows the commit under the same lock, so other holders of the
      // engine mutex see the stored claim and the protected parent change together.
      dataModificationHandler_.setProtectedKnownFolderParent(
          InodeId(static_cast<std::uint64_t>(parentFolderInodeId)), workingSetChangeTracker_);
    }
    // A failed signal must not end the call here: the claim is already stored as active, and
    // leaving now would skip both the sender and the undo below.
    try {
      domain_.signalWSEnumerator();
    } catch (...) {
      KIV_LOG_INFO << "Known Folder Redirection: signalWSEnumerator failed, proceeding with claim";
    }
    try {
      fpeSender_->claimKnownFolders(parentFolderInodeId);
    } catch (...) {
      // The claim holds only once the extension sender has it; the parent text stays as written.
      {
        CheckableMutexLock lock(engineMutex_);
        {
          TransactionsOnThread transactions(database_);
          database_.setPreference(prefs::kKnownFolderRedirectionClaimActive, false);
          transactions.commit();
        }
        // The undo leads to no claim at all, not back to an earlier one. If 42 was claimed and 43
        // is refused, nothing is protected afterwards and the stored parent reads "43".
        dataModificationHandler_.setProtectedKnownFolderParent(std::nullopt, workingSetChangeTracker_);
      }
      // The working set was signalled for a claim that no longer holds, so it is signalled again
      // once the protection is gone.
      domain_.signalWSEnumerator();
      throw;
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "claimKnownFolders", false);
  }
}

// Runs in full whether or not a claim is active. The parent text is left in the database; the
// cleared flag alone marks the claim as ended.
void FpeEngineIpcReceiver::releaseKnownFolders() {
  KIV_LOG_INFO << "Known Folder Redirection: releaseKnownFolders";
  try {
    {
      CheckableMutexLock lock(engineMutex_);
      {
        TransactionsOnThread transactions(database_);
        database_.setPreference(prefs::kKnownFolderRedirectionClaimActive, false);
        transactions.commit();
      }
      dataModificationHandler_.setProtectedKnownFolderParent(std::nullopt, workingSetChangeTracker_);
    }
    // The pending claim goes before the release is handed over, so the sender does not hold both a
    // claim and its release.
    clearPendingClaim(*fpeSender_);
    fpeSender_->releaseKnownFolders();
    domain_.signalWSEnumerator();
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "releaseKnownFolders", false);
  }
}

// Starts a release only if a claim is active, its parent is the deleted folder, no release for
// that parent has begun, and the tree no longer holds the folder as attached. Errors are logged
// and not passed to the caller.
void FpeEngineIpcReceiver::releaseClaimForDeletedParent(std::int64_t deletedInodeId) {
  try {
    {
      CheckableMutexLock lock(engineMutex_);
      if (!database_.getPreference(prefs::kKnownFolderRedirectionClaimActive, false)) {
        return;
      }
      const std::string parentText = database_.getPreference(prefs::kKnownFolderRedirectionParentInodeId, "");
      if (parentText.empty()) {
        return;
      }
      // The marker is compared as text with the current parent, so one left by an earlier parent,
      // say "41", does not hold back the release of "42".
      if (database_.getPreference(prefs::kKnownFolderRedirectionRemoteDeleteReleaseInodeId, "") ==
          parentText) {
        return;  // a release for this parent is under way
      }
      std::optional<InodeId> parent;
      try {
        parent = prefs::parseInodeIdText(parentText);
      } catch (const prefs::MalformedInodeIdPreferenceException&) {
        return;  // a malformed parent releases nothing
      }
      if (parent->get() != static_cast<std::uint64_t>(deletedInodeId)) {
        return;
      }
      // A node missing from the tree counts as deleted, and so does a folder that was detached.
      // Anything else is still in place and keeps its claim. isFolder() is tested before the cast,
      // which is valid for folders only.
      const FSNodePtr node = fileTreeManager_.maybeGetNode(*parent);
      if (node && !(node->isFolder() && std::static_pointer_cast<MacFSFolder>(node)->wasDetached())) {
        return;
      }
      TransactionsOnThread transactions(database_);
      // Written under the same lock as the checks above, so a second report of this deletion finds
      // the marker and returns without sending another release.
      database_.setPreference(prefs::kKnownFolderRedirectionRemoteDeleteReleaseInodeId, parentText);
      transactions.commit();
    }
    // The claim flag and the parent stay: the extension's answer completes the release.
    ipcSender_.knownFolderRedirectionParentEvent(KnownFolderRedirectionParentEvent::REMOTE_DELETE_RELEASING);
    clearPendingClaim(*fpeSender_);
    fpeSender_->releaseKnownFolders();
  } catch (...) {
    KIV_LOG_ERROR << "Known Folder Redirection: failed to release after remote parent delete: "
                  << currentExceptionDiagnosticInformation();
  }
}

void FpeEngineIpcReceiver::getItemMetadataByParentInodeAndName(NodeMetadata& _return,
                                                               std::int64_t parentInodeId,
                                                               const std::string& itemName) {
  try {
    {
      // The lock covers this block only; the base lookup below runs after it is released.
      CheckableMutexLock lock(engineMutex_);
      if (database_.getPreference(prefs::kMacKnownFolderRedirectionEnabled, false)) {
        KIV_LOG_DEBUG << "parentInodeId: " << parentInodeId << ", itemName: " << itemName;
        const FSFolderPtr folder =
            fileTreeManager_.getFolder(InodeId(static_cast<std::uint64_t>(parentInodeId)));
        if (isRedirectionLayoutLookup(*folder, itemName)) {
          const FSNodePtr child = folder->getChild(itemName);
          if (!child) {
            // A missing name in the layout is answered here and does not fall through to the base
            // lookup.
            throw util::ipc::IpcFSException(FSErrorCode::ITEM_DOESNT_EXIST);
          }
          _return = fleFactory_.getNodeMetadataAtLastConsistentState(*child);
          return;
        }
      }
    }
    BaseEngineIpcReceiver::getItemMetadataByParentInodeAndName(_return, parentInodeId, itemName);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getItemMetadataByParentInodeAndName", false);
  }
}

}  // namespace kiv
