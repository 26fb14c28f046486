// The removal of the maker's older product, Kiv Sync, as root on behalf of the user's programs:
// finding its application bundles (the fixed install locations, the caller's hints, a search of
// the machine), proving each to be the older product, telling whether the user's data of it
// exists, and deleting the proven bundles and a fixed list of leftovers. Because it deletes as root
// what a user program pointed at, every deletion is made relative to an open folder, follows no
// link at or below the item, re-checks that a bundle is still the one that was proven, and keeps
// each leftover inside the folder it belongs to, judged by the kernel's resolved paths.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/IPC/mac/auserviceprotocol.h"

namespace kiv::au {

// Stateless; called one request at a time from the service's cleanup queue.
class KivSyncUninstaller {
 public:
  struct Detection {
    std::vector<std::string> appBundlePaths;
    bool userDataPresent = false;
  };
  struct CleanupResult {
    bool succeeded = false;
    std::int64_t itemsRemoved = 0;
  };
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  struct ValidatedBundle {
    std::string path;  // standardised
    FileIdentity identity;
  };
  struct Leftover {
    std::string path;
    std::string containedIn;
  };
  enum class RemovalOutcome { removed, absent, failed };
  struct DirectoryEntry {
    std::string name;
    bool isDirectory = false;
  };

  // Below the platform root.
  static std::vector<std::string> systemAppPaths();
  static const std::vector<std::string>& userAppPathsRelativeToHome();
  static constexpr std::chrono::seconds spotlightTimeout{20};

  Detection detect(ipc::AUCleanupTarget target, const std::vector<std::string>& hints) const;
  CleanupResult performCleanup(ipc::AUCleanupTarget target, const std::vector<std::string>& hints) const;

  // The steps, public for their tests.
  CleanupResult uninstallKivSync(const std::vector<std::string>& hints) const;
  std::vector<ValidatedBundle> discoverKivSyncAppBundles(const std::vector<std::string>& hints) const;
  static std::optional<ValidatedBundle> validatedKivSyncBundle(const std::string& path,
                                                               bool requireSignature);
  static bool isSignedByKiv(const std::string& path);
  static bool kivSyncUserDataPresent();
  static std::vector<Leftover> leftovers();
  // The search of the machine on a thread of the global queue, waited for up to `timeout`.
  static std::vector<std::string> spotlightPaths(const std::string& bundleIdentifier,
                                                 std::chrono::milliseconds timeout);
  static RemovalOutcome remove(const std::string& path, const std::optional<FileIdentity>& expecting,
                               const std::optional<std::string>& containedIn);
  static bool removeTree(int parent, const std::string& name, const std::optional<FileIdentity>& expecting);
  static std::vector<DirectoryEntry> entries(int fd);
  static std::optional<std::string> pathOfDescriptor(int fd);
  static bool descriptor(int fd, const std::string& isInside);
};

}  // namespace kiv::au
