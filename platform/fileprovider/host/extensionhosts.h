// kivfpd's extension processes, one per domain whose application registered an extension module.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fileprovider/host/extensionlink.h"
#include "platform/fileprovider/host/extensionprocess.h"
#include "platform/fileprovider/store.h"

namespace kiv::platform::fileprovider::host {

// Thread-safe.
class ExtensionHosts {
 public:
  // `kivfpext`: the host program, beside kivfpd's executable.
  explicit ExtensionHosts(std::filesystem::path kivfpext, LaunchPolicy policy = {});
  ~ExtensionHosts();
  ExtensionHosts(const ExtensionHosts&) = delete;
  ExtensionHosts& operator=(const ExtensionHosts&) = delete;

  // The domain's link, its process started on first use; null when the domain's application
  // registered no extension module. A registration made anew (the application's
  // extensions/<app>.plist rewritten), or a domain disconnected or reconnected since the process
  // started, gives a new link, which starts afresh after giving up.
  std::shared_ptr<ExtensionLink> linkFor(const store::DomainRecord& domain);
  // Ends the domain's process; its calls in flight are answered -1004. The next linkFor()
  // starts afresh.
  void stop(const std::string& domainIdentifier);
  void stopAll();

  using Status = ExtensionStatus;
  // All zero for a domain without a link.
  Status status(const std::string& domainIdentifier);

 private:
  struct Entry {
    std::filesystem::path module;
    std::filesystem::file_time_type registered;
    bool disconnected = false;  // the domain's state when the process started
    std::shared_ptr<ExtensionProcess> process;
  };

  const std::filesystem::path kivfpext_;
  const LaunchPolicy policy_;
  // Guards entries_.
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// kivfpext beside the running program (kivfpd's executable).
std::filesystem::path kivfpextBesideThisProgram();

// The extension module that `application` registered, or none.
std::optional<std::filesystem::path> registeredExtension(const std::string& application);

// The executable names whose reads may not make files present, as the extension of
// `application` keeps them in its defaults now; empty without an extension or a list.
std::vector<std::string> nonMaterializingProcessNames(const std::string& application);

}  // namespace kiv::platform::fileprovider::host
