// The state behind kivfpd's requests: domains, item tables, test controls, and the parking of
// requests that wait (for pending items, an injected delay, or an answer that never comes).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/fileprovider/host/domainmodel.h"
#include "platform/fileprovider/host/extensionlink.h"
#include "platform/fileprovider/protocol.h"
#include "platform/fileprovider/store.h"

namespace kiv::platform::fileprovider::daemon {

// A failure that becomes the reply's error.
struct Refusal {
  Error error;
};

[[noreturn]] inline void refuse(Error error) {
  throw Refusal{std::move(error)};
}

inline Error cocoaError(std::int64_t code, std::string description) {
  return wire::makeError(kCocoaErrorDomain, code, std::move(description));
}

inline Error providerError(std::int64_t code, std::string description) {
  return wire::makeError(kFileProviderErrorDomain, code, std::move(description));
}

struct Injection {
  std::string operation;
  std::string domain;  // empty: any
  std::optional<Error> error;
  std::int64_t delayMs = 0;
  bool neverAnswer = false;
  unsigned times = 0;  // 0: until cleared
};

// The call records keep the newest kMaxRecords calls, so that a long run or a flood of requests
// costs a bounded amount of memory and all of them fit in one answer: an argument longer than
// kMaxRecordedArgumentBytes is recorded by its size alone, and an application or domain name
// longer than a name can be (255 bytes) is recorded empty.
inline constexpr std::size_t kMaxRecords = 512;
inline constexpr std::size_t kMaxRecordedArgumentBytes = 1024;

struct RecordedCall {
  std::string operation;
  std::string application;
  std::string domain;
  std::string argument;  // empty when longer than kMaxRecordedArgumentBytes
  std::uint64_t options = 0;
  std::uint64_t argumentBytes = 0;
};

enum class FetchAnswer { Materialize, Fail, Never };

enum class Parked { Ready, TimedOut, PeerGone, Dropped };

// The link to the extension serving a domain, or null when none does.
using LinkSource = std::function<std::shared_ptr<host::ExtensionLink>(const store::DomainRecord&)>;

// How often a domain served by an extension enumerates its working set's changes unasked.
inline constexpr std::chrono::seconds kChangeEnumerationInterval{30};

// What a domain's extension was told of its materialized set (materializedset.h).
struct MaterializedNotice {
  std::uint64_t announced = 0;  // the generation of the last notice
  std::uint64_t reached = 0;    // the newest generation the extension enumerated changes up to
  bool inFlight = false;        // a notice is out, or its recheck is still to run
  unsigned repeats = 0;         // of the last notice
};

// The members are used under `mutex`, except park(), which takes it itself.
struct ServiceState : std::enable_shared_from_this<ServiceState> {
  using Clock = std::chrono::steady_clock;

  std::mutex mutex;  // guards everything below
  std::vector<store::DomainRecord> domains;
  std::map<std::string, std::unique_ptr<store::ItemTable>> tables;
  std::vector<Injection> injections;
  std::deque<RecordedCall> records;  // oldest first
  FetchAnswer fetchAnswer = FetchAnswer::Materialize;
  Error fetchError;
  std::uint64_t dropGeneration = 0;
  std::set<int> waiters;                             // eventfds of parked requests
  LinkSource linkFor;                                // unset while no extension host runs
  std::function<void(const std::string&)> stopLink;  // ends a removed domain's extension
  std::map<std::string, std::shared_ptr<host::DomainModel>> models;
  // Domains mounted at their folders keep their files in a private backing folder, so that the
  // daemon's own reads and writes never go through the mount (fuse/presentation.h).
  std::map<std::string, std::filesystem::path> backing;
  // Set while domains are mounted: mounts a domain's folder once it is made or renamed, and
  // unmounts it (its files back in the folder) before it is renamed or removed.
  std::function<void(const std::string&)> present;
  std::function<void(const std::string&)> withdraw;
  // Set while domains are mounted: the contents of the domain's file at the path changed in its
  // backing folder, and the mount drops what the kernel cached of it.
  std::function<void(const std::string& domain, const std::string& path)> contentsChanged;
  // Set while domains are mounted: what each mount's work cost, {domain: [{what, count, seconds,
  // longest}]}; with `restart`, counted anew afterwards.
  std::function<wire::Json(bool restart)> mountCosts;
  std::map<std::string, MaterializedNotice> materializedNotices;

  // Wakes every parked request to look at its condition again, and tells the extensions of the
  // changes of their domains' materialized sets.
  void notifyWaiters();

  // Blocks the request on `fd` without the mutex until `ready` (run under the mutex) holds, the
  // deadline passes, the peer hangs up or held calls are dropped.
  Parked park(int fd, const std::function<bool()>& ready, std::optional<Clock::time_point> deadline);

  store::DomainRecord* find(const std::string& identifier);
  // The domain that `wanted` names: by identifier (of the application unless `anyApplication`), or
  // the application's domain of that display name and volume when it has none (a volume domain
  // before the framework named it).
  store::DomainRecord* match(const std::string& application, const Domain& wanted, bool anyApplication);
  // The domain of args["domainId"]; refuses with kNoSuchItem.
  store::DomainRecord& domainOf(const wire::Json& args);
  store::ItemTable& table(const std::string& identifier);
  // Where the domain's files are: its backing folder while mounted, else its folder.
  std::filesystem::path replicaFolder(const store::DomainRecord& record) const;
  // Whether an extension serves the domain: its files are fetched through the domain's model.
  // Without one (a domain the test controls made), fetches answer as the controls say.
  bool servedByExtension(const store::DomainRecord& record);
  // The model of a registered domain, made on first use. Its table access takes `mutex` itself,
  // so the model is only ever handed work here, never waited for.
  std::shared_ptr<host::DomainModel> model(const std::string& identifier);
  // At the start: each domain an extension serves that an earlier run left with changes the
  // extension never confirmed gets its model, which sends them again.
  void resumeChanges();

  // The new list persisted, then in effect.
  void save(const std::vector<store::DomainRecord>& updated);
  // Changes one domain's record, persisted before it takes effect.
  void update(const std::string& identifier, const std::function<void(store::DomainRecord&)>& change);

  // The domain and the item path (relative; "" for the domain's folder) of an absolute path.
  std::optional<std::pair<store::DomainRecord*, std::string>> locate(const std::filesystem::path& path);
};

// A test control ("ctl.*"), under the state's mutex.
wire::Json handleControl(ServiceState& state, const std::string& op, const wire::Json& args);

// The files of a domain's items, at a path relative to the domain's folder `root`. Every step is
// taken without following a link, so nothing outside the folder is read or changed: a link, or
// anything but a folder, on the way refuses the call (kFileWriteInvalidFileName), as does a
// path with "." or ".." steps or an absolute one.

// Writes the file, making its folders; replaces what a regular file there held.
void writeItemFile(const std::filesystem::path& root, const std::string& relative, const std::string& bytes);
// Whether a regular file is there; false, not refused, when the path cannot be used.
bool hasItemFile(const std::filesystem::path& root, const std::string& relative);
// The bytes of the regular file there, or std::nullopt when there is none.
std::optional<std::string> readItemFile(const std::filesystem::path& root, const std::string& relative);
// Moves the regular file there to `to` (a place of the daemon's own; its folders are made), copying
// it when `to` lies on another filesystem. False when there is no regular file to move.
bool moveItemFile(const std::filesystem::path& root, const std::string& relative,
                  const std::filesystem::path& to);

}  // namespace kiv::platform::fileprovider::daemon
