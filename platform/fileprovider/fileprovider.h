// The File Provider framework as our programs call it: the domains of the user, the manager of
// one domain, and the item services (download status, coordinated reads). The per-user daemon
// kivfpd keeps the state; this library talks to it over its owner-only socket.
//
// Every asynchronous call completes exactly once, on a thread of this library, never inside the
// call and never on the caller's thread, so a caller may block on a promise that the completion
// fulfils. A daemon that cannot be reached completes the call with kCocoaErrorDomain 4099; one that
// goes away before it answers, with 4097. A domain or item the daemon does not know gives
// kFileProviderErrorDomain kNoSuchItem.
//
// Test controls (injected failures, recorded calls, item set-up) are in control.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform::fileprovider {

inline constexpr char kCocoaErrorDomain[] = "NSCocoaErrorDomain";
inline constexpr char kFileProviderErrorDomain[] = "NSFileProviderErrorDomain";

// Raw codes as the framework reports them.
namespace code {
inline constexpr std::int64_t kNoSuchFile = 4;                // Cocoa: no such file
inline constexpr std::int64_t kFileReadNoPermission = 257;    // Cocoa: the reader may not read it
inline constexpr std::int64_t kWriteNoPermission = 513;       // Cocoa: the item holds local changes
inline constexpr std::int64_t kFileWriteFileExists = 516;     // Cocoa: the domain's folder exists
inline constexpr std::int64_t kFileWriteOutOfSpace = 640;     // Cocoa: no room left on the volume
inline constexpr std::int64_t kUserCancelled = 3072;          // Cocoa: the asker gave up
inline constexpr std::int64_t kConnectionInterrupted = 4097;  // Cocoa: the daemon went away
inline constexpr std::int64_t kConnectionInvalid = 4099;      // Cocoa: no daemon to talk to
inline constexpr std::int64_t kNotAuthenticated = -1000;
inline constexpr std::int64_t kServerUnreachable = -1004;
inline constexpr std::int64_t kNoSuchItem = -1005;
inline constexpr std::int64_t kProviderNotFound = -2001;  // no extension for the application
inline constexpr std::int64_t kDomainDisabled = -2011;

// Cocoa codes of the daemon's own refusals.
inline constexpr std::int64_t kFileWriteUnknown = 512;          // it could not do what was asked
inline constexpr std::int64_t kFileWriteInvalidFileName = 514;  // a name that cannot name a folder
}  // namespace code

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string description;  // the localized description
  bool operator==(const Error&) const = default;
};

using ItemIdentifier = std::string;
inline constexpr char kRootContainerItemIdentifier[] = "NSFileProviderRootContainerItemIdentifier";
inline constexpr char kWorkingSetContainerItemIdentifier[] =
    "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr char kTrashContainerItemIdentifier[] = "NSFileProviderTrashContainerItemIdentifier";

// Known-folder bits.
inline constexpr unsigned kKnownFolderDesktop = 1;
inline constexpr unsigned kKnownFolderDocuments = 2;

// Disconnection options.
inline constexpr unsigned kDisconnectTemporary = 1;

struct Domain {
  // Empty when the framework assigns it (domains made for a volume).
  std::string identifier;
  std::string displayName;
  std::map<std::string, std::string> userInfo;
  // The volume's mount path for a domain on an external volume.
  std::optional<std::filesystem::path> volumeURL;
  // The identity of that volume, as the framework reports it for a listed domain: the one given
  // when the domain was added, else the volume's UUID in the system's disk descriptions.
  std::optional<std::string> volumeUUID;
  unsigned supportedKnownFolders = 0;
  unsigned replicatedKnownFolders = 0;
  bool supportsSyncingTrash = true;
  bool supportsStringSearchRequest = false;
  bool userEnabled = true;
  bool isDisconnected = false;
  // Kept out of the file manager's sidebar.
  bool isHidden = false;
  bool operator==(const Domain&) const = default;
};

enum class RemovalMode : int { RemoveAll = 0, PreserveDirtyUserData = 1 };

using Completion = std::function<void(const std::optional<Error>&)>;
using DomainsCompletion = std::function<void(const std::vector<Domain>&, const std::optional<Error>&)>;
using RemovalCompletion =
    std::function<void(const std::optional<std::filesystem::path>& preserved, const std::optional<Error>&)>;
using URLCompletion =
    std::function<void(const std::optional<std::filesystem::path>& url, const std::optional<Error>&)>;
using IdentifierCompletion =
    std::function<void(const std::optional<ItemIdentifier>& item,
                       const std::optional<std::string>& domainIdentifier, const std::optional<Error>&)>;

// The manager of one registered domain.
class Manager {
 public:
  // Adds the domain, or updates the properties of a registered domain of the same identifier
  // (identifier empty: the same display name and volume). The user-visible folder is
  // ~/Library/CloudStorage/<displayName>, or <volumeURL>/<displayName>; a new domain whose folder
  // exists fails with Cocoa kFileWriteFileExists, a display name or identifier that cannot name a
  // folder with kFileWriteInvalidFileName.
  static void addDomain(const Domain& domain, Completion completion);
  // Mode PreserveDirtyUserData hands out the folder that keeps the dirty files, or none when
  // there was nothing to keep.
  static void removeDomain(const Domain& domain, RemovalMode mode, RemovalCompletion completion);
  // The calling application's domains; kFileProviderErrorDomain kProviderNotFound when no
  // extension is registered for it.
  static void getDomains(DomainsCompletion completion);
  // Null when the domain is not registered (or the daemon cannot be reached).
  static std::shared_ptr<Manager> forDomain(const Domain& domain);
  // The item at a path inside a domain's user-visible folder (the folder itself: the root
  // container) and its domain's identifier; an error for a path in no domain (Cocoa kNoSuchFile,
  // or kNoSuchItem when no domain is registered) or of no item.
  static void getIdentifierForUserVisibleFile(const std::filesystem::path& path,
                                              IdentifierCompletion completion);

  virtual ~Manager() = default;

  virtual void signalEnumerator(const ItemIdentifier& container, Completion completion) = 0;
  // A file with local changes not yet taken by the extension fails with Cocoa 513.
  virtual void evictItem(const ItemIdentifier& item, Completion completion) = 0;
  virtual void waitForChangesOnItemsBelow(const ItemIdentifier& item, Completion completion) = 0;
  virtual void disconnect(const std::string& reason, unsigned options, Completion completion) = 0;
  virtual void reconnect(Completion completion) = 0;
  virtual void waitForStabilization(Completion completion) = 0;
  virtual void getUserVisibleURL(const ItemIdentifier& item, URLCompletion completion) = 0;
  virtual void signalErrorResolved(const Error& error, Completion completion) = 0;
  virtual void claimKnownFolders(unsigned folders, const std::string& reason, Completion completion) = 0;
  virtual void releaseKnownFolders(unsigned folders, const std::string& reason, Completion completion) = 0;

  // Blocking, as the framework's own: the domain's state and temporary folders (created when
  // missing). Empty with `error` set when the daemon cannot answer.
  virtual std::optional<std::filesystem::path> stateDirectoryURL(std::optional<Error>& error) = 0;
  virtual std::optional<std::filesystem::path> temporaryDirectoryURL(std::optional<Error>& error) = 0;

  const Domain& domain() const { return domain_; }

 protected:
  explicit Manager(Domain domain) : domain_(std::move(domain)) {}

 private:
  Domain domain_;
};

// The on-disk state of an item's content below a domain's user-visible folder.
enum class DownloadingStatus { Current, Downloaded, NotDownloaded };

// Empty with `error` set when the path is not an item of a domain or cannot be read; empty
// without an error when the item has no status (a folder).
std::optional<DownloadingStatus> downloadingStatus(const std::filesystem::path& path,
                                                   std::optional<Error>& error);

// Blocking: makes a dataless item's content present (the domain's extension fetches it), then
// calls `accessor` with the path while the content stays. An error instead when the content
// cannot be had; the accessor does not run then.
std::optional<Error> coordinateReading(const std::filesystem::path& path,
                                       const std::function<void(const std::filesystem::path&)>& accessor);

// One service the domain's extension offers for an item: its name and the endpoint (the text of an
// xpc endpoint) through which it is reached, or the error of making one.
struct ItemService {
  std::string name;
  std::optional<std::string> endpoint;
  std::optional<Error> error;
  bool operator==(const ItemService&) const = default;
};
using ServicesCompletion =
    std::function<void(const std::optional<std::vector<ItemService>>& services, const std::optional<Error>&)>;

// The services of the item at `path` (inside a domain's folder), none when its extension offers
// none; an error when the path is no item of a domain or the extension fails.
void getServicesForItem(const std::filesystem::path& path, ServicesCompletion completion);

// For the end of a process: no completion runs after this returns. Completions still queued and
// those of calls not yet answered are dropped (never run, and their handlers never destroyed); a
// completion that is running is waited for, and every completion thread of the library has ended
// when this returns. Asynchronous calls made later still go out, and their completions are
// dropped too. Returns the operations ("getDomains", ...) of the completions dropped here. The
// process's exit does this by itself before the static objects made before the library's first
// completion are destroyed; a program stops earlier to account for the dropped completions in
// its own log while that log is open. Must not be called from a completion, except by one that
// ends the process.
std::vector<std::string> stopCompletions();

}  // namespace kiv::platform::fileprovider

namespace kp = kiv::platform;
