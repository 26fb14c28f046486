// Desktop and Documents kept in the drive: the engine asks for a claim under one of its folders
// or for a release, the system is asked in turn, and the outcome goes back to the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/fileprovider/fileprovider.h"
#include "shared_types.h"

namespace kiv::extension {

class IPCManager;

// Where the system is to keep the known folders: below one parent item, under names of their own.
struct KnownFolderLocations {
  struct Location {
    kp::fileprovider::ItemIdentifier parentItemIdentifier;
    std::string filename;
    bool operator==(const Location&) const = default;
  };
  std::optional<Location> desktop;
  std::optional<Location> documents;
  bool shouldCreateBinaryCompatibilitySymlink = true;
};

class KnownFolderManager : public std::enable_shared_from_this<KnownFolderManager> {
 public:
  using ManagerFactory =
      std::function<std::shared_ptr<kp::fileprovider::Manager>(const kp::fileprovider::Domain&)>;

  // Held by a shared_ptr (the system's completions hold it weakly). `factory` stands in for the system's
  // manager of the domain (Manager::forDomain unless given).
  explicit KnownFolderManager(std::weak_ptr<IPCManager> ipcManager, ManagerFactory factory = nullptr);

  // The locations of the requested folders (kKnownFolderDesktop, kKnownFolderDocuments bits) below
  // the claimed parent; none while the redirection is off or nothing was claimed.
  KnownFolderLocations knownFolderLocations(unsigned folders);
  // Each reports exactly one result to the engine, unless the manager is gone before the system
  // answers.
  void claimKnownFolders(int64_t parentInodeId);
  void releaseKnownFolders();

  std::optional<int64_t> parentInodeId();

  // A release first copies the engine's unsynced items aside; it waits this long at most for the
  // system to say where they are (default kVisibleURLTimeout).
  static constexpr std::chrono::milliseconds kVisibleURLTimeout{30000};
  void setVisibleURLTimeout(std::chrono::milliseconds timeout);

 private:
  void setParentInodeId(int64_t parentInodeId);
  void clearParentInodeId();
  std::shared_ptr<kp::fileprovider::Manager> makeFileProviderManager();
  std::chrono::milliseconds visibleURLTimeout();
  // The dated archive folder holding copies of the engine's unsynced items, or none when nothing
  // was copied (knownfolderarchive.cpp).
  std::optional<std::filesystem::path> archiveUnsyncedContent(kp::fileprovider::Manager& manager);
  void reportResult(KnownFolderRedirectionResultCode::type code,
                    const std::optional<std::string>& preservedContentPath);

  const std::weak_ptr<IPCManager> ipcManager_;
  const ManagerFactory factory_;
  const std::shared_ptr<kp::dispatch::Queue> queue_;
  std::optional<int64_t> parentInodeId_;                             // on queue_
  std::chrono::milliseconds visibleURLTimeout_{kVisibleURLTimeout};  // on queue_
};

}  // namespace kiv::extension
