// Test controls of the File Provider stand-in: extension registration, failures, delays and held
// calls injected per operation, the calls kivfpd recorded, and the items of a domain. The same
// controls are on the command line as `kivfpd ctl ...`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/protocol.h"

namespace kiv::platform::fileprovider::control {

// The daemon cannot be reached or refused the control; the text says why.
class ControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The application a domain of this process belongs to: its main bundle's identifier, or its
// executable's name when the bundle has none.
std::string callerApplication();

// The pluginkit-style registration of an application's File Provider extension; without one,
// getDomains and addDomain of that application fail with kProviderNotFound. Needs no daemon.
// Throws std::invalid_argument for an application id that is not a single path component.
void registerProvider(const std::string& application, const std::filesystem::path& extension = {});
void unregisterProvider(const std::string& application);

// Where the daemon listens.
std::filesystem::path socketPath();
// Whether a daemon answers at socketPath().
bool daemonAnswers();

// Operation names are those of the framework calls: "addDomain", "removeDomain", "getDomains",
// "forDomain", "signalEnumerator", "evictItem", "waitForChangesOnItemsBelow", "disconnect",
// "reconnect", "waitForStabilization", "getUserVisibleURL", "signalErrorResolved",
// "claimKnownFolders", "releaseKnownFolders", "stateDirectoryURL", "temporaryDirectoryURL",
// "downloadingStatus", "coordinateReading".
struct Injection {
  std::string operation;
  std::string domain;                  // a domain's identifier; empty: calls of any domain
  std::chrono::milliseconds delay{0};  // waited before the rest
  std::optional<Error> error;          // the answer instead of the operation's own
  bool neverAnswer = false;            // held until dropHeldCalls(), the caller hangs up or the daemon ends
  unsigned times = 0;                  // the next `times` matching calls; 0: until cleared
};
// The first matching injection applies to a call.
void inject(const Injection& injection);
void clearInjections();
// Closes every held call without an answer (its caller sees Cocoa 4097).
void dropHeldCalls();

// The framework calls the daemon received, oldest first, with the injected ones: the newest 512.
struct RecordedCall {
  std::string operation;
  std::string application;
  std::string domain;  // the identifier the call named
  // The container, item, reason or path; "domain code" of a resolved error. Empty when longer
  // than 1024 bytes: only its size is kept then.
  std::string argument;
  std::uint64_t options = 0;        // disconnect options, known-folder bits or removal mode
  std::uint64_t argumentBytes = 0;  // the argument's size
  bool operator==(const RecordedCall&) const = default;
};
std::vector<RecordedCall> recordedCalls();
void clearRecordedCalls();
// The containers signalled for a domain, in order.
std::vector<std::string> signalledContainers(const std::string& domain);

struct ItemState {
  std::string identifier;
  std::filesystem::path path;  // relative to the domain's folder, without ".." steps
  bool materialized = true;
  bool dirty = false;
  bool pending = false;
  // When set, the file at the path is written: with this content when materialized, empty when
  // not (a fetch then writes the content).
  std::optional<std::string> content;
  bool folder = false;  // a folder is made at the path
  bool operator==(const ItemState&) const = default;
};
void setItem(const std::string& domain, const ItemState& item);
void removeItem(const std::string& domain, const std::string& identifier);
std::vector<ItemState> items(const std::string& domain);

void setUserEnabled(const std::string& domain, bool enabled);

// How a fetch of a dataless item is answered while no extension host serves the domain.
enum class FetchAnswer { Materialize, Fail, Never };
void setFetchAnswer(FetchAnswer answer, const std::optional<Error>& error = std::nullopt);

// Every domain of the user, of all applications, with its folder and disconnection.
struct DomainState {
  Domain domain;
  std::string owner;
  std::filesystem::path folder;
  std::string disconnectReason;
  unsigned disconnectOptions = 0;
};
std::vector<DomainState> domains();

// What the mount of each mounted domain has cost since it was last asked with `restart`, by kind of
// work, the costliest first (fuse/profile.h): {domain: [{what, count, seconds, longest}]}.
wire::Json mountCosts(bool restart);

}  // namespace kiv::platform::fileprovider::control
