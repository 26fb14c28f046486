// Known-folder redirection on the extension channel: results, unsynced items, and the checks
// that a restarted extension triggers.
#include <deque>
#include <exception>
#include <string>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/domain/macfpenotifier.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/ipc/enginepreferences.h"
#include "tarnel/ipc/fpe/fpeipcreceiver.h"
#include "tarnel/ipc/fpe/fpeipcutils.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/ports/fpesender.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/platformutils.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

namespace prefs = enginepreferences;

// Path roots used in the reported items. The folders on disk carry the host name as a suffix, but
// the reported paths start with these plain names.
constexpr char kDesktopDisplayName[] = "Desktop";
constexpr char kDocumentsDisplayName[] = "Documents";

// Drops the claim held in memory by the sender and leaves the persisted preferences alone. The two
// stores are separate steps, with the flag going first and the parent inode after it.
void clearPendingClaim(FpeSender& sender) {
  sender.pendingKnownFolderClaim.store(false);
  sender.pendingKnownFolderClaimParentInodeId.store(0);
}

// Commits by itself, so the write neither waits for nor depends on what the caller does next.
// Callers here already hold engineMutex_.
void writeTextPreferenceInOwnUnit(FpeDatabase& database, std::string_view key, std::string_view value) {
  TransactionsOnThread transactions(database);
  database.setPreference(key, value);
  transactions.commit();
}

// A file the server may not have yet: an upload that failed, or a creation or edit whose event
// the sync application has not processed.
bool isUnsynced(FpeDatabase& database, const MacFSNode& file) {
  // A failed upload is enough on its own, even when the file has no change rows at all.
  if (file.getUploadingErrorReason() != UploadingErrorReason::NONE) {
    return true;
  }
  // One matching row settles it, so a file with several open rows still counts once. Open Move,
  // Delete and BecameIgnored rows do not count, and neither does an Edit row that is already
  // processed.
  for (const ItemChangeFleMappingEntry& row : database.getItemChangeFleMappings(file.getInodeId())) {
    if (!row.fleProcessedInEngine &&
        (row.operationType == FleOperationType::Create || row.operationType == FleOperationType::Edit ||
         row.operationType == FleOperationType::BecameNotIgnored)) {
      return true;
    }
  }
  return false;
}

// Finder writes these files by itself, so they are left out of the report even when they have open
// change rows. The comparison is exact and case sensitive.
bool isSystemBookkeepingFile(const MacFSNode& file) {
  const std::string_view name = file.getNameView();
  return name == ".DS_Store" || name == ".localized";
}

}  // namespace

// Walks the host's two known folders below the persisted parent and reports files only, never
// folders. A missing or malformed parent, or an empty host name, gives an empty list rather than
// an error. The mutex is held for the whole walk so that the tree and the change rows belong
// together.
void FpeIpcReceiver::getUnsyncedKnownFolderItems(std::vector<UnsyncedKnownFolderItem>& _return) {
  KIV_LOG_INFO;
  try {
    CheckableMutexLock lock(engineMutex_);
    // Cleared before the first early return, so that every such return hands back an empty list
    // whatever the caller passed in.
    _return.clear();
    // Logs a malformed parent itself.
    const std::optional<InodeId> parentInodeId = claimedKnownFolderParentInodeId();
    if (!parentInodeId) {
      return;
    }
    // The isFolder check here is what makes the unchecked static_pointer_cast below valid. The
    // persisted inode may belong to a plain file or to no node at all.
    const FSNodePtr parentNode = fileTreeManager_.maybeGetNode(*parentInodeId);
    if (!parentNode || !parentNode->isFolder()) {
      return;
    }
    const std::string host = util::getHostName();
    // Without a host name the lookups below would ask for "Desktop-" and "Documents-", which name
    // no host's folders.
    if (host.empty()) {
      KIV_LOG_ERROR << "Known Folder Redirection: empty hostname, skipping archive";
      return;
    }
    const auto parent = std::static_pointer_cast<MacFSFolder>(parentNode);

    // Breadth first, Desktop before Documents; each folder with its path relative to the parent.
    std::deque<std::pair<FSFolderPtr, std::string>> queue;
    // The first string finds the folder, the second starts the reported path. With host "mac1",
    // a.txt in "Desktop-mac1" is reported as "Desktop/a.txt".
    const std::pair<std::string, std::string> knownFolders[] = {{"Desktop-" + host, kDesktopDisplayName},
                                                                {"Documents-" + host, kDocumentsDisplayName}};
    for (const auto& [folderName, displayName] : knownFolders) {
      // Looked up by exact name, so "Desktop-mac1-old" is not taken for the folder of "mac1". If
      // one of the two folders is missing, the other is still walked.
      const FSNodePtr knownFolder = parent->getChild(folderName);
      if (knownFolder && knownFolder->isFolder()) {
        queue.emplace_back(std::static_pointer_cast<MacFSFolder>(knownFolder), displayName);
      }
    }
    while (!queue.empty()) {
      // Moved into locals first, because pop_front destroys the queue element while the folder and
      // its path are still needed below.
      const auto [folder, relativePath] = std::move(queue.front());
      queue.pop_front();
      for (const FSNodePtr& child : folder->getChildrenNodes()) {
        std::string childPath = relativePath + "/" + child->getName().native();
        if (child->isFolder()) {
          // Subfolders go to the back of the queue, so Documents is read before a folder nested in
          // Desktop.
          queue.emplace_back(std::static_pointer_cast<MacFSFolder>(child), std::move(childPath));
        } else if (!isSystemBookkeepingFile(*child) && isUnsynced(database_, *child)) {
          UnsyncedKnownFolderItem item;
          item.inodeId = static_cast<std::int64_t>(child->getInodeId().get());
          item.relativePath = std::move(childPath);
          _return.push_back(std::move(item));
        }
      }
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getUnsyncedKnownFolderItems");
  }
}

// Works in two stages: the persisted claim is updated under the mutex, then the messages go out
// without it, guided by three flags. Failures are logged here and not passed back to the
// extension.
void FpeIpcReceiver::knownFolderRedirectionResult(KnownFolderRedirectionResultCode::type resultCode,
                                                  const std::string& preservedContentPath) {
  KIV_LOG_INFO << "Known Folder Redirection result: resultCode=" << ::to_string(resultCode);
  try {
    // Decided under the lock and acted on after it. The re-add takes engineMutex_ itself, so it
    // has to wait until the scope below has ended.
    bool reinjectChildren = false;
    bool sendReleasedEvent = false;
    bool signalWorkingSet = false;
    {
      CheckableMutexLock lock(engineMutex_);
      const std::string pendingRelease =
          database_.getPreference(prefs::kKnownFolderRedirectionRemoteDeleteReleaseInodeId, "");
      const std::string parentText = database_.getPreference(prefs::kKnownFolderRedirectionParentInodeId, "");
      // The emptiness test matters: with no release and no parent stored, both texts are "" and
      // would otherwise compare equal.
      if (!pendingRelease.empty() && pendingRelease == parentText) {
        // The extension answers a release the engine sent for a parent deleted on the server.
        if (resultCode == KnownFolderRedirectionResultCode::SUCCESS) {
          // Runs before the identity is cleared, because clearKnownFolderParentIdentity also
          // unsets the protected parent in the factory.
          signalWorkingSet =
              dataModificationHandler_.setProtectedKnownFolderParent(std::nullopt, workingSetChangeTracker_);
          clearKnownFolderParentIdentity();
          // A separate commit after the identity is gone. If the process stops in between, the
          // pending text no longer equals the empty parent text, and the next
          // resendRemoteDeleteReleaseIfPending drops it.
          writeTextPreferenceInOwnUnit(database_, prefs::kKnownFolderRedirectionRemoteDeleteReleaseInodeId,
                                       "");
          sendReleasedEvent = true;
          // The parent preference is empty by now, so the re-add logs that and returns without
          // writing rows.
          reinjectChildren = true;
        }
      } else {
        // A release for some other parent is out of date. It is dropped whatever the result code,
        // and the result is then handled as the answer to a claim.
        if (!pendingRelease.empty()) {
          writeTextPreferenceInOwnUnit(database_, prefs::kKnownFolderRedirectionRemoteDeleteReleaseInodeId,
                                       "");
        }
        // The claim ends but the parent inode preference stays. SUCCESS leaves the claim flag as
        // it is, and codes not named here change no claim state.
        if (resultCode == KnownFolderRedirectionResultCode::USER_CANCELLED ||
            resultCode == KnownFolderRedirectionResultCode::CLAIM_FAILED) {
          setKnownFolderClaimActive(false);
          signalWorkingSet =
              dataModificationHandler_.setProtectedKnownFolderParent(std::nullopt, workingSetChangeTracker_);
        } else if (resultCode == KnownFolderRedirectionResultCode::SUCCESS) {
          reinjectChildren = true;
        }
      }
    }
    // Forwarded for every code, including those that changed nothing, and ahead of the released
    // event.
    ipcSender_.knownFolderRedirectionResult(resultCode, preservedContentPath);
    if (sendReleasedEvent) {
      ipcSender_.knownFolderRedirectionParentEvent(KnownFolderRedirectionParentEvent::REMOTE_DELETE_RELEASED);
    }
    // Throws when the persisted parent text is malformed. The catch below logs that, and the
    // result has already been forwarded by then.
    if (reinjectChildren) {
      reinjectKnownFolderRedirectionChildrenIntoWorkingSet();
    }
    if (signalWorkingSet) {
      domain_.signalWSEnumerator();
    }
  } catch (...) {
    KIV_LOG_ERROR << "Known Folder Redirection: failed to process result: "
                  << currentExceptionDiagnosticInformation();
  }
}

// Reads only the persisted parent text, not the claim-active flag, so a caller that needs an
// active claim has to check the flag itself. Empty and malformed text both give nullopt, but only
// malformed text is logged.
std::optional<InodeId> FpeIpcReceiver::claimedKnownFolderParentInodeId() {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  const std::string text = database_.getPreference(prefs::kKnownFolderRedirectionParentInodeId, "");
  if (text.empty()) {
    return std::nullopt;
  }
  try {
    return prefs::parseInodeIdText(text);
  } catch (const prefs::MalformedInodeIdPreferenceException&) {
    KIV_LOG_ERROR << "Known Folder Redirection: malformed parent inode ID: " << text;
    return std::nullopt;
  }
}

// Returns true if a release was sent. The pending preference is kept, so each restart sends the
// release again until a SUCCESS result clears it.
bool FpeIpcReceiver::resendRemoteDeleteReleaseIfPending() {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  const std::string pendingRelease =
      database_.getPreference(prefs::kKnownFolderRedirectionRemoteDeleteReleaseInodeId, "");
  if (pendingRelease.empty()) {
    return false;
  }
  const std::string parentText = database_.getPreference(prefs::kKnownFolderRedirectionParentInodeId, "");
  if (pendingRelease != parentText) {
    // The parent changed since the release was sent: the release no longer concerns it.
    writeTextPreferenceInOwnUnit(database_, prefs::kKnownFolderRedirectionRemoteDeleteReleaseInodeId, "");
    return false;
  }
  KIV_LOG_INFO << "Known Folder Redirection: re-sending release for deleted parent inode " << pendingRelease;
  // Announced as releasing, not released: the released event follows only when the extension
  // confirms.
  ipcSender_.knownFolderRedirectionParentEvent(KnownFolderRedirectionParentEvent::REMOTE_DELETE_RELEASING);
  // Cleared before the release goes out, so that no claim for the deleted parent stays queued in
  // the sender.
  clearPendingClaim(*fpeSender_);
  fpeSender_->releaseKnownFolders();
  return true;
}

// Covers an active claim whose parent has vanished with no release on record. Unlike the resend
// above, it forgets the parent at once and reports it as released without waiting for an answer.
bool FpeIpcReceiver::releaseKnownFoldersIfClaimedParentIsMissing() {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  if (!database_.getPreference(prefs::kKnownFolderRedirectionClaimActive, false)) {
    return false;
  }
  const std::optional<InodeId> parent = claimedKnownFolderParentInodeId();
  // Malformed text ends here too: with no inode to look up, nothing can be said to be missing.
  if (!parent) {
    return false;
  }
  const FSNodePtr node = fileTreeManager_.maybeGetNode(*parent);
  // A node may still be in the tree while marked deleted, and that counts as gone as well.
  if (node && !node->isDeleted()) {
    return false;
  }
  KIV_LOG_INFO << "Known Folder Redirection: claimed parent folder inode " << *parent
               << " is gone, releasing known folders";
  // The stored state goes first, so a release that throws does not leave the claim behind.
  clearKnownFolderParentIdentity();
  clearPendingClaim(*fpeSender_);
  fpeSender_->releaseKnownFolders();
  ipcSender_.knownFolderRedirectionParentEvent(KnownFolderRedirectionParentEvent::REMOTE_DELETE_RELEASED);
  return true;
}

// Changes the flag only. The parent inode stays stored, unlike in clearKnownFolderParentIdentity.
void FpeIpcReceiver::setKnownFolderClaimActive(bool active) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  TransactionsOnThread transactions(database_);
  database_.setPreference(prefs::kKnownFolderRedirectionClaimActive, active);
  transactions.commit();
}

void FpeIpcReceiver::clearKnownFolderParentIdentity() {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  {
    // One transaction for both values, so the database does not show an active claim without a
    // parent.
    TransactionsOnThread transactions(database_);
    database_.setPreference(prefs::kKnownFolderRedirectionParentInodeId, "");
    database_.setPreference(prefs::kKnownFolderRedirectionClaimActive, false);
    transactions.commit();
  }
  fleFactory_.setProtectedKnownFolderParent(std::nullopt);
}

// Takes engineMutex_ itself, unlike the helpers above that expect it to be held. Malformed parent
// text makes it throw, while a missing or unknown parent only skips the work.
void FpeIpcReceiver::reinjectKnownFolderRedirectionChildrenIntoWorkingSet() {
  InodeId parentInodeId;
  {
    CheckableMutexLock lock(engineMutex_);
    const std::string parentText = database_.getPreference(prefs::kKnownFolderRedirectionParentInodeId, "");
    if (parentText.empty()) {
      KIV_LOG_INFO << "Known Folder Redirection: no persisted parent inode ID, skipping reinject";
      return;
    }
    parentInodeId = prefs::parseInodeIdText(parentText);
    const FSNodePtr parentNode = fileTreeManager_.maybeGetNode(parentInodeId);
    if (!parentNode || !parentNode->isFolder()) {
      KIV_LOG_INFO << "Known Folder Redirection: parent folder not in tree, skipping reinject";
      return;
    }
    const auto parent = std::static_pointer_cast<MacFSFolder>(parentNode);
    TransactionsOnThread transactions(database_);
    // Direct children only, one tracker update for each. Nothing deeper in the tree is visited.
    for (const FSNodePtr& child : parent->getChildrenNodes()) {
      dataModificationHandler_.updateWorkingSetChangeTracker(child->getInodeId(), workingSetChangeTracker_,
                                                             parent, false);
    }
    transactions.commit();
  }
  // Sent after the commit and outside the lock, so an enumeration started by the signal can take
  // the mutex and find the new rows.
  notifier_->signalEnumeration(parentInodeId);
}

}  // namespace kiv
