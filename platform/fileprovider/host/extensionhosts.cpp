/*
 * Finds the extension module registered for an application and keeps at most one extension process
 * in the map per domain identifier. Asking for a domain's link compares the current registration
 * and connection state with those its entry was started from, and replaces the process when they
 * differ. The map is shared under mutex_; a process leaving it is moved out first and shut down
 * once the lock is released, so a slow shutdown does not hold up calls for other domains.
 */
#include "platform/fileprovider/host/extensionhosts.h"

#include <vector>

#include "platform/defaults/userdefaults.h"
#include "platform/fileprovider/protocol.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/plist.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::host {

namespace {

fs::path registrationFile(const std::string& application) {
  return store::stateRoot() / "extensions" / (application + ".plist");
}

}  // namespace

// If the link cannot be read, the result is the bare relative path "kivfpext"; otherwise a program
// at /opt/x/daemon gives /opt/x/kivfpext.
fs::path kivfpextBesideThisProgram() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path() : self.parent_path()) / "kivfpext";
}

std::optional<fs::path> registeredExtension(const std::string& application) {
  // The name becomes part of a file name, so it is checked before the path is built.
  if (!wire::isPathComponent(application)) {
    return std::nullopt;
  }
  const auto dict = readPlist(registrationFile(application));
  if (!dict) {
    return std::nullopt;
  }
  const auto it = dict->find("Path");
  // A missing entry, one of another type and an empty string all count as not registered.
  const std::string* path = it == dict->end() ? nullptr : it->second.get<std::string>();
  if (!path || path->empty()) {
    return std::nullopt;
  }
  return fs::path(*path);
}

std::vector<std::string> nonMaterializingProcessNames(const std::string& application) {
  const auto module = registeredExtension(application);
  if (!module) {
    return {};
  }
  // kivfpext runs a bundle's module with the bundle as its main bundle, whose identifier names its
  // standard defaults; a bare module's are kivfpext's own.
  std::string suite;
  std::error_code ec;
  if (!fs::is_regular_file(*module, ec)) {
    if (const auto bundle = Bundle::at(*module)) {
      suite = bundle->identifier();
    }
  }
  const auto defaults = UserDefaults::suite(suite.empty() ? "kivfpext" : suite);
  const auto value =
      defaults ? defaults->object("NSFileProviderExtensionNonMaterializingProcessNames") : std::nullopt;
  const Array* list = value ? value->get<Array>() : nullptr;
  std::vector<std::string> names;
  if (list) {
    // Entries that are not strings are skipped; the others keep their order.
    for (const auto& entry : *list) {
      if (const std::string* name = entry.get<std::string>()) {
        names.push_back(*name);
      }
    }
  }
  return names;
}

ExtensionHosts::ExtensionHosts(fs::path kivfpext, LaunchPolicy policy)
    : kivfpext_(std::move(kivfpext)), policy_(policy) {}

ExtensionHosts::~ExtensionHosts() {
  stopAll();
}

std::shared_ptr<ExtensionLink> ExtensionHosts::linkFor(const store::DomainRecord& record) {
  const std::string& id = record.domain.identifier;
  const auto module = registeredExtension(record.owner);
  std::error_code ec;
  // With ec a failed read yields a fixed minimum time instead of throwing. Comparing the time as
  // well as the path means that rewriting the registration with the same path still starts a new
  // process.
  const auto registered =
      module ? fs::last_write_time(registrationFile(record.owner), ec) : fs::file_time_type();
  std::shared_ptr<ExtensionProcess> old;
  std::shared_ptr<ExtensionProcess> current;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    // The extension reads its domain once, at its start: a process started before the domain was
    // disconnected or reconnected would go on acting on the old state, so a new one starts.
    if (it != entries_.end() &&
        (!module || it->second.module != *module || it->second.registered != registered ||
         it->second.disconnected != record.domain.isDisconnected)) {
      old = std::move(it->second.process);
      entries_.erase(it);
      it = entries_.end();
    }
    // Lookup and insertion share one lock, so two callers asking at once get the same process.
    // Without a module nothing is started, the old process is stopped and the caller gets null.
    if (module && it == entries_.end()) {
      auto process = std::make_shared<ExtensionProcess>(kivfpext_, *module, record.domain, policy_);
      it = entries_.emplace(id, Entry{*module, registered, record.domain.isDisconnected, std::move(process)})
               .first;
    }
    if (module) {
      current = it->second.process;
    }
  }
  if (old) {
    old->shutdown();
  }
  return current;
}

void ExtensionHosts::stop(const std::string& domainIdentifier) {
  std::shared_ptr<ExtensionProcess> process;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(domainIdentifier);
    if (it == entries_.end()) {
      return;
    }
    // Links handed out earlier share ownership, so the object outlives its entry for as long as a
    // caller holds one.
    process = std::move(it->second.process);
    entries_.erase(it);
  }
  process->shutdown();
}

void ExtensionHosts::stopAll() {
  std::map<std::string, Entry> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties the map in one step, so a repeated call, such as the destructor's, finds
    // nothing left to stop.
    entries.swap(entries_);
  }
  for (auto& [id, entry] : entries) {
    entry.process->shutdown();
  }
}

ExtensionHosts::Status ExtensionHosts::status(const std::string& domainIdentifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(domainIdentifier);
  // A domain without an entry gets a default Status.
  return it == entries_.end() ? Status{} : it->second.process->status();
}

}  // namespace kiv::platform::fileprovider::host
