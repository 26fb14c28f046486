/*
 * Asks the system to claim or release Desktop and Documents and turns its answer into one result
 * code for the engine. A claim stores the parent inode first, then asks, and the completion drops
 * the parent again on a cancel or failure before it reports. A release archives the unsynced items
 * first, then asks, and forgets the parent only on success. The parent and the timeout are shared
 * state, read and written through queue_. Results leave through reportResult, which logs a
 * delivery failure instead of passing it on.
 */
#include "FileProviderExt/knownfoldermanager.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fperror.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/localizedtext.h"
#include "shared/mac/fpeutil.h"
#include "shared/mac/localizedformat.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

constexpr unsigned kBothFolders = fp::kKnownFolderDesktop | fp::kKnownFolderDocuments;

// Yields an empty string when uname fails, so the folder names built from it then end at the dash,
// as in "Desktop-".
std::string nodeName() {
  utsname name{};
  return uname(&name) == 0 ? std::string(name.nodename) : std::string();
}

// The system's answer when the folders are claimed already: POSIX EINVAL "not a directory".
bool meansAlreadyClaimed(const fp::Error& error) {
  // Works on a lowercased copy, so "Not a Directory" matches too, while the logged description
  // keeps its case. The lambda takes unsigned char because std::tolower is undefined for negative
  // char values.
  std::string description = error.description;
  std::transform(description.begin(), description.end(), description.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Code 22 alone is too broad, since EINVAL covers many faults; the text has to match as well
  // before the error counts as success.
  return error.domain == "NSPOSIXErrorDomain" && error.code == 22 &&
         description.find("not a directory") != std::string::npos;
}

constexpr std::int64_t kUserCancelled = 3072;  // Cocoa: the user cancelled the consent prompt

// The system's consent prompt: "Keep your Desktop & Documents in sync with Kiv Drive."
std::string claimReason() {
  // Both folder names are looked up once per process and kept, whereas the sentence around them is
  // looked up on each call.
  static const std::string desktop = localizedText(
      "Desktop",
      "The macOS Desktop folder name (a standard macOS folder at ~/Desktop). Used in Known Folder "
      "Redirection system prompts.");
  static const std::string documents =
      localizedText("Documents",
                    "The macOS Documents folder name (a standard macOS folder at ~/Documents). Used in Known "
                    "Folder Redirection system prompts.");
  // The placeholders are numbered, so a translation may put the names in another order without a
  // change to the argument list.
  return formatLocalized(
      localizedText(
          "Keep your %1$@ & %2$@ in sync with %3$@.",
          "System consent prompt for Known Folder Redirection claim. %1$@ is the macOS Desktop folder "
          "name, %2$@ is the macOS Documents folder name, %3$@ is the product name (e.g. 'Kiv Drive')."),
      {desktop, documents, "Kiv Drive"});
}

}  // namespace

// The IPC manager is held weakly: this object does not keep it alive, and each use must lock it
// and cope with its being gone.
KnownFolderManager::KnownFolderManager(std::weak_ptr<IPCManager> ipcManager, ManagerFactory factory)
    : ipcManager_(std::move(ipcManager)),
      factory_(std::move(factory)),
      queue_(kp::dispatch::Queue::serial("com.kiv.desktop.known_folder_manager")) {}

std::optional<int64_t> KnownFolderManager::parentInodeId() {
  return queue_->syncValue([this] { return parentInodeId_; });
}

void KnownFolderManager::setParentInodeId(int64_t parentInodeId) {
  KIVFP_LOG_INFO << "Known Folder Redirection: setting parent inode ID to " << parentInodeId;
  // Capturing by reference works because sync returns only after the block has run.
  queue_->sync([&] { parentInodeId_ = parentInodeId; });
}

void KnownFolderManager::clearParentInodeId() {
  KIVFP_LOG_INFO << "Known Folder Redirection: clearing parent inode ID";
  queue_->sync([&] { parentInodeId_.reset(); });
}

void KnownFolderManager::setVisibleURLTimeout(std::chrono::milliseconds timeout) {
  queue_->sync([&] { visibleURLTimeout_ = timeout; });
}

std::chrono::milliseconds KnownFolderManager::visibleURLTimeout() {
  return queue_->syncValue([this] { return visibleURLTimeout_; });
}

// Null means either that the IPC manager is gone or that no manager could be made; claim and
// release treat both as a failure.
std::shared_ptr<fp::Manager> KnownFolderManager::makeFileProviderManager() {
  auto ipc = ipcManager_.lock();
  if (!ipc) {
    return nullptr;
  }
  return factory_ ? factory_(ipc->domain()) : fp::Manager::forDomain(ipc->domain());
}

KnownFolderLocations KnownFolderManager::knownFolderLocations(unsigned folders) {
  KnownFolderLocations locations;
  auto ipc = ipcManager_.lock();
  const auto parent = parentInodeId();
  // All three conditions lead to the same empty answer, in which
  // shouldCreateBinaryCompatibilitySymlink keeps its default of true.
  if (!ipc || !ipc->isMacKnownFolderRedirectionEnabled() || !parent) {
    KIVFP_LOG_INFO << "Known Folder Redirection: returning empty locations";
    return locations;
  }
  // The cast cannot wrap, because claimKnownFolders refuses negative inodes before it stores one.
  const auto parentItem = FPEUtil::convertInodeIdtoItemId(static_cast<std::uint64_t>(*parent));
  // The node name separates computers that share a parent: on a node called "mac1" the folders are
  // "Desktop-mac1" and "Documents-mac1".
  const std::string node = nodeName();
  if (folders & fp::kKnownFolderDesktop) {
    locations.desktop = KnownFolderLocations::Location{parentItem, "Desktop-" + node};
  }
  if (folders & fp::kKnownFolderDocuments) {
    locations.documents = KnownFolderLocations::Location{parentItem, "Documents-" + node};
  }
  return locations;
}

void KnownFolderManager::claimKnownFolders(int64_t parentInodeId) {
  if (parentInodeId < 0) {
    // No folder of the engine has a negative inode: nothing to claim under.
    KIVFP_LOG_ERROR << "Known Folder Redirection: refusing a claim under the parent inode ID "
                    << parentInodeId;
    reportResult(KnownFolderRedirectionResultCode::CLAIM_FAILED, std::nullopt);
    return;
  }
  // Stored before the system is asked, because knownFolderLocations returns nothing without a
  // parent, both for the log below and for calls made while the claim is pending.
  setParentInodeId(parentInodeId);
  auto manager = makeFileProviderManager();
  if (!manager) {
    KIVFP_LOG_ERROR << "Known Folder Redirection: failed to create NSFileProviderManager for claim";
    clearParentInodeId();
    reportResult(KnownFolderRedirectionResultCode::CLAIM_FAILED, std::nullopt);
    return;
  }
  // The platform's manager places the folders itself; the locations are what the system would be
  // told, and are logged only.
  const auto locations = knownFolderLocations(kBothFolders);
  KIVFP_LOG_INFO << "Known Folder Redirection: calling claimKnownFolders API"
                 << (locations.desktop ? " under " + locations.desktop->parentItemIdentifier : "");
  // Weak, so a consent prompt left open does not keep this object alive; an answer that comes
  // after its end is dropped without a report.
  std::weak_ptr<KnownFolderManager> weakSelf = weak_from_this();
  manager->claimKnownFolders(kBothFolders, claimReason(), [weakSelf](const std::optional<fp::Error>& error) {
    auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    if (!error) {
      KIVFP_LOG_INFO << "Known Folder Redirection: claim succeeded";
      self->reportResult(KnownFolderRedirectionResultCode::SUCCESS, std::nullopt);
    } else if (error->domain == fp::kCocoaErrorDomain && error->code == kUserCancelled) {
      // Cleared before the report, so an engine that reacts to the result finds no parent left.
      self->clearParentInodeId();
      KIVFP_LOG_INFO << "Known Folder Redirection: user cancelled consent prompt";
      self->reportResult(KnownFolderRedirectionResultCode::USER_CANCELLED, std::nullopt);
    } else if (meansAlreadyClaimed(*error)) {
      // The parent stays set, as after a fresh claim.
      KIVFP_LOG_INFO << "Known Folder Redirection: folders already claimed";
      self->reportResult(KnownFolderRedirectionResultCode::SUCCESS, std::nullopt);
    } else {
      self->clearParentInodeId();
      KIVFP_LOG_ERROR << "Known Folder Redirection: claim failed: " << error->description;
      self->reportResult(KnownFolderRedirectionResultCode::CLAIM_FAILED, std::nullopt);
    }
  });
}

void KnownFolderManager::releaseKnownFolders() {
  auto manager = makeFileProviderManager();
  if (!manager) {
    KIVFP_LOG_ERROR << "Known Folder Redirection: failed to create NSFileProviderManager for release";
    reportResult(KnownFolderRedirectionResultCode::CLAIM_FAILED, std::nullopt);
    return;
  }
  // Runs to its end before the system is asked, so the copies exist before the release can change
  // the folders. The caller is blocked meanwhile.
  const auto archive = archiveUnsyncedContent(*manager);
  KIVFP_LOG_INFO << "Known Folder Redirection: calling releaseKnownFolders API";
  std::weak_ptr<KnownFolderManager> weakSelf = weak_from_this();
  manager->releaseKnownFolders(
      kBothFolders, FPEUtil::knownFolderReleaseReason(),
      [weakSelf, archive](const std::optional<fp::Error>& error) {
        auto self = weakSelf.lock();
        if (!self) {
          return;
        }
        if (error) {
          KIVFP_LOG_ERROR << "Known Folder Redirection: release failed: " << error->description;
          // The folders stay claimed, so the copies are not needed. The error_code overload keeps
          // a failed removal from throwing inside the completion, and the parent inode is left as
          // it was.
          if (archive) {
            std::error_code ignored;
            std::filesystem::remove_all(*archive, ignored);
          }
          self->reportResult(KnownFolderRedirectionResultCode::CLAIM_FAILED, std::nullopt);
          return;
        }
        KIVFP_LOG_INFO << "Known Folder Redirection: release succeeded";
        self->clearParentInodeId();
        self->reportResult(KnownFolderRedirectionResultCode::SUCCESS,
                           archive ? std::optional<std::string>(archive->string()) : std::nullopt);
      });
}

void KnownFolderManager::reportResult(KnownFolderRedirectionResultCode::type code,
                                      const std::optional<std::string>& preservedContentPath) {
  try {
    auto ipc = ipcManager_.lock();
    if (!ipc) {
      // Thrown only to reach the handler below, so a missing IPC manager is logged like a failed
      // call.
      throw FpeError::serverUnreachable();
    }
    // Only the client lookup runs on the IPC queue; the call to the engine is made outside it and
    // does not hold the queue while it lasts.
    auto client = ipc->queue().syncValue([&] { return ipc->getFpeToTarnelClient(); });
    client->knownFolderRedirectionResult(code, preservedContentPath.value_or(""));
  } catch (const std::exception& e) {
    // The result is lost here: nothing retries it, and the caller is not told.
    KIVFP_LOG_ERROR << "Known Folder Redirection: failed to report result " << static_cast<int>(code)
                    << " to Tarnel: " << e.what();
  }
}

}  // namespace kiv::extension
