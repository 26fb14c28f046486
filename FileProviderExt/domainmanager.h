// The extension's domain on disk: the temporary directory it shares with the engine, and the
// state directory it holds open while the domain lies on an external volume.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/queue.h"
#include "platform/fileprovider/fileprovider.h"

namespace kiv::extension {

// Callers run every operation synchronously on queue().
class DomainManager {
 public:
  using ManagerSource =
      std::function<std::shared_ptr<kp::fileprovider::Manager>(const kp::fileprovider::Domain&)>;

  // `managerFor` finds the domain's File Provider manager (Manager::forDomain unless given).
  explicit DomainManager(kp::fileprovider::Domain domain, ManagerSource managerFor = nullptr);
  // Stops the access to the state directory when it was started.
  ~DomainManager();
  DomainManager(const DomainManager&) = delete;
  DomainManager& operator=(const DomainManager&) = delete;

  kp::dispatch::Queue& queue() { return *queue_; }
  const kp::fileprovider::Domain& domain() const { return domain_; }

  // Determined on the first read that succeeds, then kept: on an external volume "fpeShare" in
  // the state directory (made when missing; none before the access step, with no fallback),
  // otherwise the domain's temporary directory. Empty reads are tried again next time.
  std::optional<std::filesystem::path> domainTempDir();
  // On macOS 15 or later, for a domain on an external volume, once: records the state directory
  // and starts accessing it.
  void accessStateDirectoryIfNecessary();
  void stopAccessingStateDirectoryIfNecessary();
  // macOS 15 or later and the volume UUID key in the domain's user info.
  bool isDomainOnExternalVolume() const;

  static constexpr const char* kTmpDirName = "fpeShare";

 private:
  std::optional<std::filesystem::path> stateStoreDirectory();
  std::optional<std::filesystem::path> systemTemporaryDirectory();

  const kp::fileprovider::Domain domain_;
  const ManagerSource managerFor_;
  std::optional<std::filesystem::path> domainTempDir_;
  std::optional<std::filesystem::path> stateStoreDir_;
  std::shared_ptr<kp::dispatch::Queue> queue_;
};

// The processes whose reads must not download files: the built-in list, which the engine may
// replace later with its own.
class HydrationDenylist {
 public:
  // The extension's standard defaults key the File Provider framework reads.
  static constexpr const char* kDefaultsKey = "NSFileProviderExtensionNonMaterializingProcessNames";
  // The 30 built-in names, in order.
  static std::vector<std::string> getMacHydrationDenylist();
  // Stores the built-in list under kDefaultsKey; once, at start-up.
  static void installBuiltInDenylist();
  // Replaces the stored list with the engine's, wholly (an empty list stays empty).
  static void apply(const std::vector<std::string>& processNames);
};

}  // namespace kiv::extension
