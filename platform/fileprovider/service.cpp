/*
 * Answers the daemon's requests: each is a JSON object naming an operation, an application and
 * arguments, and gets a JSON reply, or none once its connection has ended or is to stay
 * unanswered. handle() checks the request's shape, lets record() log it and apply any injected
 * answer, then dispatches. Most operations run whole under the mutex of the shared ServiceState;
 * those that wait hold it only in short stretches and park in between. Helpers report failure by
 * refuse(), which handle() turns into an error reply. Changes that may end a wait are followed by
 * notifyWaiters().
 */
#include "platform/fileprovider/service.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/fileprovider/host/replica.h"
#include "platform/fileprovider/knownfolders.h"
#include "platform/fileprovider/materializedset.h"
#include "platform/fileprovider/processname.h"
#include "platform/fileprovider/servicestate.h"
#include "platform/foundation/socket.h"
#include "platform/volumes/volumes.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::daemon {

namespace {

using wire::Json;
using Clock = ServiceState::Clock;

// Builds a random version 4 UUID as 36 uppercase characters; the buffer's 37th byte is the
// terminating NUL.
std::string newIdentifier() {
  std::random_device device;
  // The distribution draws unsigned because the standard does not allow character types as its
  // result type.
  std::uniform_int_distribution<unsigned> byte(0, 255);
  unsigned char b[16];
  for (auto& x : b) {
    x = static_cast<unsigned char>(byte(device));
  }
  // The version goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xAB becomes 0x4B, and 0x3C becomes 0xBC. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

// The UUID of the volume holding `path`, as the system's disk descriptions give it.
std::optional<std::string> volumeUUIDAt(const fs::path& path) {
  const auto session = volumes::Session::create();
  const auto description = session ? session->describeVolumeAt(path) : std::nullopt;
  return description ? description->volumeUUID : std::nullopt;
}

// Local time in a form that can be part of a folder name: dots stand between hours, minutes and
// seconds, and there is no slash. It is 19 characters long for a four-digit year, well inside the
// buffer.
std::string dateStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &local);
  return text;
}

// The framework calls the daemon serves, besides "ping" and the test controls ("ctl.*").
constexpr std::string_view kOperations[] = {"getDomains",
                                            "forDomain",
                                            "addDomain",
                                            "removeDomain",
                                            "downloadingStatus",
                                            "coordinateReading",
                                            "waitForStabilization",
                                            "waitForChangesOnItemsBelow",
                                            "signalEnumerator",
                                            "signalErrorResolved",
                                            "evictItem",
                                            "disconnect",
                                            "reconnect",
                                            "claimKnownFolders",
                                            "releaseKnownFolders",
                                            "getUserVisibleURL",
                                            "stateDirectoryURL",
                                            "temporaryDirectoryURL"};

// Stands in for absent "args". handle() binds a reference to it, so it has to outlive the request,
// which a temporary would not.
const Json kNoArguments = Json::object();

Error malformed(const std::string& why) {
  return cocoaError(code::kFileWriteUnknown, "malformed request: " + why);
}

// A request's member that must be a string when present; absent, it is empty.
std::string textMember(const Json& request, const char* key) {
  // find() on a value that is no object just returns end(), so without this test an array or a
  // number would pass for a request with every member absent.
  if (!request.is_object()) {
    refuse(malformed("a request must be an object"));
  }
  const auto found = request.find(key);
  if (found == request.end()) {
    return std::string();
  }
  if (!found->is_string()) {
    refuse(malformed("\"" + std::string(key) + "\" must be a string"));
  }
  return found->get<std::string>();
}

Error noSuchItem(const std::string& identifier) {
  return providerError(code::kNoSuchItem, "No item with the identifier \"" + identifier + "\"");
}

// Asked by getDomains and addDomain. removeDomain does not ask it, so a missing registration is
// not by itself a reason to refuse a removal.
void requireProvider(const std::string& application) {
  if (!store::providerRegistered(application)) {
    refuse(providerError(code::kProviderNotFound,
                         "No File Provider extension is registered for " + application));
  }
}

// Adding a domain that is already known updates it in place, renaming its folder if the display
// name changed; otherwise a new record and folder are made. Runs with the state's mutex held by
// handle().
Json addDomain(ServiceState& s, const std::string& app, const Domain& wanted) {
  requireProvider(app);
  if (!wire::isPathComponent(wanted.displayName)) {
    refuse(cocoaError(code::kFileWriteInvalidFileName,
                      "\"" + wanted.displayName + "\" cannot name a domain's folder"));
  }
  // An empty identifier is accepted only together with a volume, for which one is generated below;
  // any other must do as a single path component. So "" with a volumeURL passes, "" without one is
  // refused, and "a/b" is refused in both cases.
  if (wanted.identifier.empty() ? !wanted.volumeURL : !wire::isPathComponent(wanted.identifier)) {
    refuse(cocoaError(code::kFileWriteInvalidFileName,
                      "\"" + wanted.identifier + "\" cannot identify a domain"));
  }
  std::error_code ec;
  // The match may be a record of another application, hence the owner test before anything is
  // changed.
  if (store::DomainRecord* existing = s.match(app, wanted, true)) {
    if (existing->owner != app) {
      refuse(cocoaError(code::kFileWriteFileExists, "The identifier \"" + wanted.identifier +
                                                        "\" belongs to another application's domain"));
    }
    fs::path folder = existing->folder;
    const bool renames = wanted.displayName != existing->domain.displayName;
    if (renames) {
      const fs::path renamed = folder.parent_path() / wanted.displayName;
      // symlink_status looks at the link itself, so even a symbolic link that points nowhere
      // counts as taking the name.
      if (fs::exists(fs::symlink_status(renamed, ec))) {
        refuse(cocoaError(code::kFileWriteFileExists, "A folder already exists at " + renamed.string()));
      }
      // The order matters: the presentation is withdrawn while the folder still has its old name,
      // and is asked for again only after the record and the model have been given the new one.
      if (s.withdraw) {
        s.withdraw(existing->domain.identifier);
      }
      fs::rename(folder, renamed, ec);
      folder = renamed;
    }
    // The user's choice (enabled), the connection and the claimed folders are not the caller's,
    // but for a temporary disconnection: it lasts until the application, started again, adds
    // its domain again.
    const bool reconnects =
        existing->domain.isDisconnected && (existing->disconnectOptions & kDisconnectTemporary) != 0;
    // Only the fields assigned here change; the identifier, owner and volume of an existing record
    // stay as they are, whatever the request says.
    s.update(existing->domain.identifier, [&](store::DomainRecord& r) {
      if (reconnects) {
        r.domain.isDisconnected = false;
        r.disconnectReason.clear();
        r.disconnectOptions = 0;
      }
      r.folder = folder;
      r.domain.displayName = wanted.displayName;
      r.domain.userInfo = wanted.userInfo;
      r.domain.supportedKnownFolders = wanted.supportedKnownFolders;
      r.domain.supportsSyncingTrash = wanted.supportsSyncingTrash;
      r.domain.supportsStringSearchRequest = wanted.supportsStringSearchRequest;
    });
    // Looked up with find() so that only a model already in use is told; a domain without one
    // needs no model just for this.
    if (const auto model = s.models.find(existing->domain.identifier); model != s.models.end()) {
      // A mounted domain's model keeps its backing folder: through the mount, its own work would
      // wait for the mount's answers, which wait for it.
      const store::DomainRecord* updated = s.find(existing->domain.identifier);
      model->second->moveFolder(updated ? s.replicaFolder(*updated) : folder);
      if (reconnects) {
        model->second->setConnected(true, std::string());
      }
    }
    if (renames && s.present) {
      s.present(existing->domain.identifier);
    }
    return wire::okReply();
  }

  // A new domain starts enabled, connected and with no claimed folders, even if the request's JSON
  // says otherwise.
  store::DomainRecord record;
  record.owner = app;
  record.domain = wanted;
  record.domain.userEnabled = true;
  record.domain.isDisconnected = false;
  record.domain.replicatedKnownFolders = 0;
  if (wanted.volumeURL) {
    if (!fs::is_directory(*wanted.volumeURL, ec)) {
      refuse(cocoaError(code::kNoSuchFile, "No volume is mounted at " + wanted.volumeURL->string()));
    }
    // Replaces whatever identifier the caller sent for a domain on a volume. A volume UUID the
    // caller gave is kept, and only a missing one is looked up.
    record.domain.identifier = newIdentifier();
    if (!record.domain.volumeUUID) {
      record.domain.volumeUUID = volumeUUIDAt(*wanted.volumeURL);
    }
    record.folder = *wanted.volumeURL / wanted.displayName;
  } else {
    record.folder = store::cloudStorageFolder() / wanted.displayName;
  }
  if (fs::exists(fs::symlink_status(record.folder, ec))) {
    refuse(cocoaError(code::kFileWriteFileExists, "A folder already exists at " + record.folder.string()));
  }
  // The throwing overload is used on purpose of order: if the folder cannot be made, the request
  // ends here, before the domain is listed.
  fs::create_directories(record.folder);
  auto updated = s.domains;
  updated.push_back(record);
  s.save(updated);
  if (s.present) {
    s.present(record.domain.identifier);
  }
  return wire::okReply();
}

// Takes a domain apart in steps: known folders back, presentation down, unsaved files moved aside,
// record dropped, extension stopped, files deleted. What can still refuse or must save data comes
// before the deletion, which cannot be undone.
Json removeDomain(ServiceState& s, const std::string& app, const Domain& wanted, RemovalMode mode) {
  const store::DomainRecord* found = s.match(app, wanted, false);
  if (!found) {
    refuse(providerError(code::kNoSuchItem, "No domain \"" + wanted.displayName + "\" is registered"));
  }
  // A copy, because the folder and names are still needed after the list without this record has
  // been saved.
  store::DomainRecord record = *found;
  const std::string id = record.domain.identifier;
  // The user's Desktop and Documents go home before the domain's folder is deleted; a removal that
  // cannot give them back is refused.
  if (record.domain.replicatedKnownFolders != 0) {
    releaseKnownFolders(s, record, record.domain.replicatedKnownFolders);
  }
  // Taken down before any file is moved or deleted, so that the steps below work on the domain's
  // folder without a presentation over it.
  if (s.withdraw) {
    s.withdraw(id);
  }
  std::optional<fs::path> preserved;
  std::error_code ec;
  if (mode == RemovalMode::PreserveDirtyUserData) {
    // Only rows marked dirty whose file is really there are kept; the rest is deleted with the
    // folder.
    for (const auto& row : s.table(id).all()) {
      if (!row.dirty || !hasItemFile(record.folder, row.path)) {
        continue;
      }
      if (!preserved) {
        // The folder is made at the first file worth keeping, so a removal with nothing to keep
        // leaves none behind. Each try starts again from the base name: "Work (stamp)", then "Work
        // (stamp) 2", then "Work (stamp) 3".
        const fs::path base =
            store::preservedFolder() / (record.domain.displayName + " (" + dateStamp() + ")");
        preserved = base;
        for (int n = 2; fs::exists(*preserved, ec); ++n) {
          preserved = base.string() + " " + std::to_string(n);
        }
        fs::create_directories(*preserved);
      }
      // The item keeps its relative path, so files of the same name from different folders do not
      // collide.
      moveItemFile(record.folder, row.path, *preserved / row.path);
    }
  }
  auto updated = s.domains;
  updated.erase(std::remove_if(updated.begin(), updated.end(),
                               [&](const store::DomainRecord& r) { return r.domain.identifier == id; }),
                updated.end());
  // The record goes before the files do, so the list does not name a domain whose folder is
  // already being deleted.
  s.save(updated);
  s.models.erase(id);
  s.tables.erase(id);
  // The thread owns copies of the function and the identifier, since it may outlive this call.
  // Running the stop here instead would hold the state's mutex, which handle() has taken, until it
  // finished.
  if (s.stopLink) {
    // Its calls in flight are answered as the process ends; nobody waits for that here.
    std::thread([stop = s.stopLink, id] { stop(id); }).detach();
  }
  // Errors are dropped from here on: the domain is no longer listed, so a file that cannot be
  // deleted does not turn the removal into a failure.
  fs::remove_all(record.folder, ec);
  fs::remove_all(store::domainSupportFolder(id), ec);
  fs::remove(store::ItemTable::fileFor(id), ec);
  // Wakes those waiting on this domain; the condition in wait() counts a vanished domain as ready.
  s.notifyWaiters();
  // "preserved" is null when no file had to be kept.
  return wire::okReply(Json{{"preserved", preserved ? Json(preserved->string()) : Json()}});
}

// Answers "Current" or "NotDownloaded", or null where the question has no answer of its own: for
// the domain's root and for a folder the item table does not hold.
Json downloadingStatus(ServiceState& s, const fs::path& path) {
  const auto located = s.locate(path);
  if (!located) {
    refuse(cocoaError(code::kNoSuchFile, path.string() + " is not an item of a domain"));
  }
  auto [record, relative] = *located;
  if (relative.empty()) {
    return wire::okReply();
  }
  if (const auto row = s.table(record->domain.identifier).byPath(relative)) {
    return wire::okReply(row->materialized ? "Current" : "NotDownloaded");
  }
  std::error_code ec;
  // The daemon's own look goes to the domain's files, never through a mount of them.
  const auto status = fs::symlink_status(s.replicaFolder(*record) / relative, ec);
  if (fs::is_directory(status)) {
    return wire::okReply();
  }
  // A file on disk that has no row yet has its bytes here, so it counts as current. Anything else,
  // a symbolic link included, is refused as missing.
  if (fs::is_regular_file(status)) {
    return wire::okReply("Current");
  }
  refuse(cocoaError(code::kNoSuchFile, "No item at " + path.string()));
}

// Makes the item's content, or that of every file below a folder, dataless again: an empty
// placeholder that the presentation shows with the item's size, fetched anew when read. Refused
// with kWriteNoPermission, before anything changes, when a file holds local changes the extension
// has not taken yet.
void evictItem(ServiceState& s, const store::DomainRecord& record, const std::string& identifier) {
  store::ItemTable& table = s.table(record.domain.identifier);
  const auto row = table.byIdentifier(identifier);
  if (!row) {
    refuse(noSuchItem(identifier));
  }
  const std::vector<store::ItemRow> rows = row->folder ? table.atOrBelow(row->path) : std::vector{*row};
  // A first pass over all the rows, so that one unsent file refuses the whole folder while nothing
  // has been emptied yet.
  for (const auto& r : rows) {
    if (!r.folder && (r.dirty || r.pending)) {
      refuse(
          cocoaError(code::kWriteNoPermission, "\"" + r.path + "\" holds changes that are not uploaded yet"));
    }
  }
  // File by file, each row written as its file is emptied, so that a refusal half-way leaves the
  // table telling what is on disk.
  const host::Replica replica(s.replicaFolder(record));
  // Kept rather than thrown at once: files emptied before the failure have changed, and the
  // waiters must hear of it first. With files a, b and c, where b fails, a is a placeholder with
  // its row saying so, b and c are untouched, and the caller still gets the error.
  std::optional<Error> refusal;
  for (auto r : rows) {
    if (r.folder || !r.materialized) {
      continue;
    }
    try {
      replica.makePlaceholder(r.path);
    } catch (const std::system_error& e) {
      refusal = cocoaError(code::kFileWriteInvalidFileName,
                           "\"" + r.path + "\" cannot be evicted: " + std::string(e.what()));
      break;
    }
    // Changed only after the placeholder is in place; r is a copy, so a failure above leaves the
    // stored row as it was.
    r.materialized = false;
    table.put(r);
    if (s.contentsChanged) {
      s.contentsChanged(record.domain.identifier, r.path);
    }
  }
  s.notifyWaiters();
  if (refusal) {
    refuse(*refusal);
  }
}

// The operations of one domain's manager that answer at once.
Json managerOperation(ServiceState& s, const std::string& op, const Json& args) {
  // Every operation here needs a known domain, so it is looked up before the name is examined.
  store::DomainRecord& record = s.domainOf(args);
  const std::string id = record.domain.identifier;
  const std::string argument = args.value("argument", std::string());
  // Absent options count as 0; a string in their place makes value() throw, which handle() answers
  // as a malformed request.
  const unsigned options = args.value("options", 0u);
  if (op == "signalEnumerator") {
    // Recorded only, while no extension host runs; else the container's changes are enumerated.
    if (s.linkFor) {
      // Without a container named, the working set is synchronized.
      s.model(id)->synchronize(argument.empty() ? std::string(kWorkingSetContainerItemIdentifier) : argument);
    }
    return wire::okReply();
  }
  if (op == "signalErrorResolved") {
    if (const auto model = s.models.find(id); model != s.models.end()) {
      model->second->errorResolved();
    }
    return wire::okReply();
  }
  if (op == "evictItem") {
    evictItem(s, record, argument);
    return wire::okReply();
  }
  if (op == "disconnect" || op == "reconnect") {
    const bool disconnect = op == "disconnect";
    // Reconnecting clears the reason and the options too, so that a later addDomain does not find
    // the marks of an old temporary disconnection.
    s.update(id, [&](store::DomainRecord& r) {
      r.domain.isDisconnected = disconnect;
      r.disconnectReason = disconnect ? argument : std::string();
      r.disconnectOptions = disconnect ? options : 0;
    });
    if (const auto model = s.models.find(id); model != s.models.end()) {
      model->second->setConnected(!disconnect, argument);
    }
    return wire::okReply();
  }
  if (op == "claimKnownFolders") {
    // Here and in releaseKnownFolders the options are the set of folders meant, in the same form
    // as replicatedKnownFolders, which removeDomain passes.
    claimKnownFolders(s, record, options);
    return wire::okReply();
  }
  if (op == "releaseKnownFolders") {
    releaseKnownFolders(s, record, options);
    return wire::okReply();
  }
  if (op == "getUserVisibleURL") {
    if (argument == kRootContainerItemIdentifier) {
      std::error_code ec;
      // Asked of the domain's files, never through a mount of them.
      if (!fs::is_directory(s.replicaFolder(record), ec)) {
        refuse(
            cocoaError(code::kNoSuchFile, "The domain's folder " + record.folder.string() + " is missing"));
      }
      // The check looks at the replica's folder, but the answer is the record's folder, the one
      // the user sees.
      return wire::okReply(record.folder.string());
    }
    const auto row = s.table(id).byIdentifier(argument);
    if (!row) {
      refuse(noSuchItem(argument));
    }
    return wire::okReply((record.folder / row->path).string());
  }
  if (op == "stateDirectoryURL" || op == "temporaryDirectoryURL") {
    const fs::path folder = store::domainSupportFolder(id) / (op == "stateDirectoryURL" ? "state" : "tmp");
    // Made on demand, so asking again is harmless. The permissions are replaced each time, leaving
    // access to the owner alone even if the folder already existed with wider ones.
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return wire::okReply(folder.string());
  }
  // handle() lets through only names in kOperations, so this is reached by a name listed there
  // that has no branch in either function.
  refuse(cocoaError(code::kNoSuchFile, "no operation \"" + op + "\""));
}

}  // namespace

// The state is shared, not a plain member, so that a fetch's callback can hold a weak reference
// and notice that the service is gone.
Service::Service() : state_(std::make_shared<ServiceState>()) {
  state_->domains = store::loadDomains();
}

Service::~Service() = default;

// Set under the mutex because requests read both functions while holding it.
void Service::setLinkSource(
    std::function<std::shared_ptr<host::ExtensionLink>(const store::DomainRecord&)> source,
    std::function<void(const std::string&)> stop) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->linkFor = std::move(source);
  state_->stopLink = std::move(stop);
}

// Returns with the mutex still held: from then on, requests that need the state block, while
// "ping", which takes no lock, is still answered.
void Service::freeze() {
  state_->mutex.lock();
}

// An empty result means there is no reply to give. Exceptions of the kinds caught below become
// error replies, and unwinding releases any lock taken on the way.
std::optional<Json> Service::handle(int fd, const Json& request) {
  ServiceState& s = *state_;
  try {
    const std::string op = textMember(request, "op");
    const std::string app = textMember(request, "app");
    // find() is meaningful here because textMember has already refused a request that is no
    // object.
    const auto found = request.find("args");
    if (found != request.end() && !found->is_object()) {
      refuse(malformed("\"args\" must be an object"));
    }
    const Json& args = found != request.end() ? *found : kNoArguments;
    if (op == "ping") {
      return wire::okReply(Json{{"pid", ::getpid()}});
    }
    // Called without the lock and before record(), so these requests are neither logged nor
    // subject to injections.
    if (op.rfind("finder.", 0) == 0) {
      return finder(fd, op, args);
    }
    if (op == "materializedItems") {
      // The extension host's enumeration: frequent, and no call of the framework's to record.
      std::lock_guard<std::mutex> lock(s.mutex);
      return materializedItems(s, args);
    }
    if (op.rfind("ctl.", 0) == 0) {
      std::lock_guard<std::mutex> lock(s.mutex);
      return handleControl(s, op, args);
    }
    // Unknown names are refused before record(), so that only operations the daemon serves enter
    // the log. A request without "op" ends here too, as its name is empty.
    if (std::find(std::begin(kOperations), std::end(kOperations), op) == std::end(kOperations)) {
      refuse(cocoaError(code::kNoSuchFile, "no operation \"" + op + "\""));
    }
    if (auto early = record(fd, op, app, args)) {
      return *early;
    }
    // These must be dispatched before the lock below: they take the mutex themselves, and
    // std::mutex cannot be locked twice by one thread.
    if (op == "waitForChangesOnItemsBelow" || op == "waitForStabilization") {
      return wait(fd, op, args);
    }
    if (op == "coordinateReading") {
      return coordinateReading(fd, args);
    }

    std::lock_guard<std::mutex> lock(s.mutex);
    if (op == "getDomains") {
      requireProvider(app);
      Json list = Json::array();
      // Lists the calling application's own domains; others are left out silently.
      for (const auto& r : s.domains) {
        if (r.owner == app) {
          list.push_back(wire::toJson(r.domain));
        }
      }
      return wire::okReply(list);
    }
    if (op == "forDomain") {
      const auto* found = s.match(app, wire::domainFromJson(args.at("domain")), true);
      return wire::okReply(found ? wire::toJson(found->domain) : Json());
    }
    if (op == "addDomain") {
      return addDomain(s, app, wire::domainFromJson(args.at("domain")));
    }
    if (op == "removeDomain") {
      return removeDomain(s, app, wire::domainFromJson(args.at("domain")),
                          static_cast<RemovalMode>(args.value("options", 0)));
    }
    if (op == "downloadingStatus") {
      return downloadingStatus(s, args.value("argument", std::string()));
    }
    return managerOperation(s, op, args);
  } catch (const Refusal& refusal) {
    // The order of the handlers counts: Json::exception derives from std::exception, so the
    // general handler placed first would swallow the "malformed request" wording.
    return wire::errorReply(refusal.error);
  } catch (const Json::exception& e) {
    return wire::errorReply(
        cocoaError(code::kFileWriteUnknown, std::string("malformed request: ") + e.what()));
  } catch (const std::exception& e) {
    return wire::errorReply(cocoaError(code::kFileWriteUnknown, e.what()));
  }
}

// The nested optional has three meanings: empty, carry on with the operation; holding an empty
// one, end without a reply; holding JSON, send that as the reply.
std::optional<std::optional<Json>> Service::record(int fd, const std::string& op, const std::string& app,
                                                   const Json& args) {
  ServiceState& s = *state_;
  // Manager calls name their domain by "domainId", others carry a whole "domain" object; the log
  // and the injections use whichever is there.
  std::string domainId = args.value("domainId", std::string());
  if (domainId.empty() && args.contains("domain") && args["domain"].is_object()) {
    domainId = args["domain"].value("identifier", std::string());
  }
  std::optional<Injection> injection;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Names longer than 255 bytes are logged as empty, which bounds the size of an entry.
    const auto name = [](const std::string& text) { return text.size() <= 255 ? text : std::string(); };
    RecordedCall call{op, name(app), name(domainId), {}, 0, 0};
    if (const auto argument = args.find("argument"); argument != args.end() && argument->is_string()) {
      const auto& text = argument->get_ref<const std::string&>();
      // The true length is kept even when the text is too long to store, so an entry with a size
      // but no text shows what happened.
      call.argumentBytes = text.size();
      if (text.size() <= kMaxRecordedArgumentBytes) {
        call.argument = text;
      }
    }
    // Options that are negative or no integer are logged as 0 and left for the operation itself to
    // judge.
    if (args.contains("options") && args["options"].is_number_integer() && args["options"] >= 0) {
      call.options = args["options"].get<std::uint64_t>();
    }
    // Dropping the oldest entry first keeps the log at kMaxRecords at most.
    if (s.records.size() == kMaxRecords) {
      s.records.pop_front();
    }
    s.records.push_back(std::move(call));
    for (auto it = s.injections.begin(); it != s.injections.end(); ++it) {
      if (it->operation == op && (it->domain.empty() || it->domain == domainId)) {
        // Copied before the erase, which invalidates the iterator. The first match wins. An
        // injection with times 2 serves two calls and is then removed; one with times 0 is not
        // counted down and stays.
        injection = *it;
        if (it->times > 0 && --it->times == 0) {
          s.injections.erase(it);
        }
        break;
      }
    }
  }
  if (!injection) {
    return std::nullopt;
  }
  // Parked after the lock is released, so other requests go on meanwhile. Only a delay that runs
  // its full time continues; an injection with nothing but a delay then lets the operation proceed
  // normally.
  if (injection->delayMs > 0 &&
      s.park(fd, nullptr, Clock::now() + std::chrono::milliseconds(injection->delayMs)) != Parked::TimedOut) {
    return std::optional<Json>();
  }
  if (injection->neverAnswer) {
    s.park(fd, nullptr, std::nullopt);
    return std::optional<Json>();
  }
  if (injection->error) {
    return std::optional<Json>(wire::errorReply(*injection->error));
  }
  return std::nullopt;
}

std::optional<Json> Service::wait(int fd, const std::string& op, const Json& args) {
  ServiceState& s = *state_;
  const std::string domainId = args.value("domainId", std::string());
  // Stays empty for the whole domain, which is the case for waitForStabilization, whose argument
  // is ignored, and for the root item.
  std::string below;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.domainOf(args);
    const std::string item = args.value("argument", std::string());
    if (op == "waitForChangesOnItemsBelow" && item != kRootContainerItemIdentifier) {
      const auto row = s.table(domainId).byIdentifier(item);
      if (!row) {
        refuse(noSuchItem(item));
      }
      below = row->path;
    }
  }
  // A removed domain counts as ready, or its waiters would stay parked for good; testing that
  // first also avoids asking for the table of a domain that is gone.
  const auto ready = [&] { return !s.find(domainId) || !s.table(domainId).anyPendingAtOrBelow(below); };
  if (s.park(fd, ready, std::nullopt) != Parked::Ready) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  s.domainOf(args);  // a domain removed meanwhile is no longer there to be stable
  return wire::okReply();
}

std::optional<Json> Service::coordinateReading(int fd, const Json& args) {
  ServiceState& s = *state_;
  std::shared_ptr<host::DomainModel> model;
  std::string relative;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // A missing argument throws and is answered as malformed, unlike the optional members read
    // with value().
    const fs::path path = args.at("argument").get<std::string>();
    const auto located = s.locate(path);
    if (!located) {
      // A path outside the domains is no error: the reader is told that it needs no coordination
      // here.
      return wire::okReply(Json{{"inDomain", false}});
    }
    store::DomainRecord* record = located->first;
    relative = located->second;
    auto row = relative.empty() ? std::nullopt : s.table(record->domain.identifier).byPath(relative);
    if (!row && !relative.empty()) {
      // What a package holds is read once the whole package is here.
      if (auto package = s.table(record->domain.identifier).packageHolding(relative);
          package && !package->materialized) {
        // The request then stands for the package: for "Plan.bundle/data/a" with no row of its own
        // inside the unfetched "Plan.bundle", the fetch is for "Plan.bundle".
        relative = package->path;
        row = std::move(package);
      }
    }
    std::error_code ec;
    if (!row && !fs::exists(fs::symlink_status(s.replicaFolder(*record) / relative, ec))) {
      refuse(cocoaError(code::kNoSuchFile, "No item at " + path.string()));
    }
    // Without a row this is the domain's root or a file on disk that the table does not know;
    // either can be read as it is.
    if (!row || row->materialized) {
      return wire::okReply(Json{{"inDomain", true}});
    }
    // Three ways on: an extension's model fetches after the lock is released, the test controls
    // answer at once, or neither applies and the model stays null, which parks the request below.
    if (s.servedByExtension(*record)) {
      model = s.model(record->domain.identifier);
    } else if (s.fetchAnswer == FetchAnswer::Fail) {
      return wire::errorReply(s.fetchError);
    } else if (s.fetchAnswer == FetchAnswer::Materialize) {
      // A domain no extension serves: only the contents the test controls gave an item stand for
      // its download. Without them nothing could bring the item's bytes, and an empty file in its
      // place would show the user a file that lost them.
      if (!row->content) {
        return wire::errorReply(wire::makeError(kFileProviderErrorDomain, code::kServerUnreachable,
                                                "No extension serves the domain to fetch " + relative));
      }
      store::ItemRow fetched = *row;
      fetched.materialized = true;
      // The bytes are written before the row is stored, so a failed write leaves the item marked
      // as not downloaded.
      writeItemFile(s.replicaFolder(*record), row->path, *row->content);
      s.table(record->domain.identifier).put(fetched);
      s.notifyWaiters();
      return wire::okReply(Json{{"inDomain", true}});
    }
  }
  if (!model) {
    // With no model and no deadline, the request stays open until the park ends and then gets no
    // reply.
    s.park(fd, nullptr, std::nullopt);
    return std::nullopt;
  }
  // The same fetch as a program's open of the mounted file, on behalf of the reading program.
  std::string executable = args.value("asProcess", std::string());
  if (executable.empty()) {
    try {
      // The name comes from the process at the other end of the socket. If it cannot be found out,
      // for instance because that process has ended, the fetch goes on with an empty name.
      executable = processNameOf(peerCredentials(fd).pid);
    } catch (const std::exception&) {
      executable.clear();
    }
  }
  // Two fields because a missing error means success once answered is true, and says nothing
  // before that.
  struct Answer {
    bool answered = false;
    std::optional<Error> error;
  };
  // Shared with the callback, which may run after this function has returned and must still have
  // somewhere to write.
  auto answer = std::make_shared<Answer>();
  Cancellation cancellation;
  std::weak_ptr<ServiceState> weak = state_;
  // Called without the mutex, since the callback takes it: an answer given during the call itself
  // would otherwise deadlock.
  model->fetch(host::DomainModel::ItemReference::path(relative), executable, &cancellation,
               [weak, answer](std::optional<Error> error) {
                 if (const auto state = weak.lock()) {
                   std::lock_guard<std::mutex> lock(state->mutex);
                   answer->answered = true;
                   answer->error = std::move(error);
                   state->notifyWaiters();
                 }
               });
  // The callback sets the answer under the mutex and then notifies, which makes the parked request
  // test this condition again.
  if (s.park(
          fd, [&] { return answer->answered; }, std::nullopt) != Parked::Ready) {
    // The reader went away: its request alone gives up.
    cancellation.cancel();
    return std::nullopt;
  }
  // Taken again because the answer is written under this mutex.
  std::lock_guard<std::mutex> lock(s.mutex);
  return answer->error ? wire::errorReply(*answer->error) : wire::okReply(Json{{"inDomain", true}});
}

}  // namespace kiv::platform::fileprovider::daemon
