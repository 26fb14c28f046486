// The File Provider extension's side of the framework: what an extension module implements for
// the extension host (kivfpext), and the one symbol through which the host finds it.
//
// A module exports only kiv_fp_extension_entry(). The host loads it, refuses an entry of another
// ABI version, and calls the factory once per domain. The framework's calls arrive on threads of
// the host, possibly several at once; every completion handler must be called exactly once, on
// any thread, and every observer must be finished exactly once per call that handed it over.
//
// Optional roles (custom actions, interaction suppression, ...) are separate interfaces that the
// extension object also derives from; the host finds them with dynamic_cast.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/item.h"
#include "platform/foundation/progress.h"

// The interfaces below cross the module's boundary: their type information stays visible even in
// a module built with hidden symbols, so that dynamic_cast finds the roles in the host.
#define KIV_FP_ABI __attribute__((visibility("default")))

namespace kiv::platform::fileprovider {

// Raised whenever a type or a rule below changes in a way that an older module would misread.
inline constexpr std::uint32_t kExtensionAbiVersion = 2;

// Code of an expired page or sync anchor: the host enumerates from scratch.
namespace code {
inline constexpr std::int64_t kSyncAnchorExpired = -1002;
inline constexpr std::int64_t kPageExpired = -1002;
}  // namespace code

using ItemPtr = std::shared_ptr<const Item>;

// The kinds of transfer the host counts in its global progress.
enum class FileOperationKind : int { downloading = 0, uploading = 1 };
// An enumeration's position: bytes of the extension's choosing (ours: an 8-byte little-endian
// integer).
using SyncAnchor = std::string;

// Who asked: the process on whose behalf the framework calls.
struct KIV_FP_ABI Request {
  std::string requestingExecutable;  // empty when the system itself asks
  bool isSystemRequest = false;
  std::string description() const;
};

class KIV_FP_ABI EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void didEnumerateItems(const std::vector<ItemPtr>& items) = 0;
  // The page to ask for next, or none when the listing is complete.
  virtual void finishEnumeratingUpToPage(const std::optional<Page>& nextPage) = 0;
  virtual void finishEnumeratingWithError(const Error& error) = 0;
  // The number of items the host would like per page, when it has a wish.
  virtual std::optional<std::int64_t> suggestedPageSize() const { return std::nullopt; }
  virtual std::string description() const = 0;
};

class KIV_FP_ABI ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void didUpdateItems(const std::vector<ItemPtr>& items) = 0;
  virtual void didDeleteItemsWithIdentifiers(const std::vector<ItemIdentifier>& identifiers) = 0;
  virtual void finishEnumeratingChangesUpToSyncAnchor(const SyncAnchor& anchor, bool moreComing) = 0;
  // kSyncAnchorExpired: the host forgets what it has and enumerates from scratch.
  virtual void finishEnumeratingWithError(const Error& error) = 0;
  virtual std::optional<std::int64_t> suggestedBatchSize() const { return std::nullopt; }
  virtual std::string description() const = 0;
};

class KIV_FP_ABI Enumerator {
 public:
  virtual ~Enumerator() = default;
  // The host is done with the enumerator; it is released after this.
  virtual void invalidate() = 0;
  // `page` is initialPageSortedByName() or initialPageSortedByDate() for the first page.
  virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, const Page& page) = 0;
  virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, const SyncAnchor& anchor) = 0;
  // Called once with the anchor of the container's current state, or none.
  virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) = 0;
  virtual std::string description() const = 0;
};

// The framework's item operations. Errors are the framework's (kFileProviderErrorDomain codes,
// kCocoaErrorDomain codes); -1004 asks the host to try again later.
class KIV_FP_ABI ReplicatedExtension {
 public:
  using LookupCompletion = std::function<void(ItemPtr, std::optional<Error>)>;
  // The contents' file (the host moves it away), the item, the error.
  using FetchCompletion =
      std::function<void(std::optional<std::filesystem::path>, ItemPtr, std::optional<Error>)>;
  // The item, the fields still to be sent, whether the host must fetch the contents again, the
  // error.
  using ItemCompletion = std::function<void(ItemPtr, ItemFields, bool, std::optional<Error>)>;
  using DeletionCompletion = std::function<void(std::optional<Error>)>;

  virtual ~ReplicatedExtension() = default;

  // The system is about to release the extension.
  virtual void invalidate() = 0;

  virtual std::shared_ptr<Progress> item(const ItemIdentifier& identifier, const Request& request,
                                         LookupCompletion completion) = 0;
  virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                  const std::optional<ItemVersion>& requestedVersion,
                                                  const Request& request, FetchCompletion completion) = 0;
  virtual std::shared_ptr<Progress> createItem(ItemPtr itemTemplate, ItemFields fields,
                                               const std::optional<std::filesystem::path>& contents,
                                               CreateItemOptions options, const Request& request,
                                               ItemCompletion completion) = 0;
  virtual std::shared_ptr<Progress> modifyItem(ItemPtr item, const ItemVersion& baseVersion,
                                               ItemFields changedFields,
                                               const std::optional<std::filesystem::path>& newContents,
                                               ModifyItemOptions options, const Request& request,
                                               ItemCompletion completion) = 0;
  virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier,
                                               const ItemVersion& baseVersion, DeleteItemOptions options,
                                               const Request& request, DeletionCompletion completion) = 0;

  // An enumerator of the container (a folder, the root, the working set or the trash), or the
  // error in `error` and null.
  virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container, const Request& request,
                                                 std::optional<Error>& error) = 0;

  virtual void importDidFinish(std::function<void()> completion) { completion(); }
  virtual void materializedItemsDidChange(std::function<void()> completion) { completion(); }
};

// Optional roles.

class KIV_FP_ABI CustomAction {
 public:
  virtual ~CustomAction() = default;
  // The completion has run when the progress is returned, or runs later.
  virtual std::shared_ptr<Progress> performAction(const std::string& actionIdentifier,
                                                  const std::vector<ItemIdentifier>& itemIdentifiers,
                                                  std::function<void(std::optional<Error>)> completion) = 0;
};

class KIV_FP_ABI UserInteractionSuppressing {
 public:
  virtual ~UserInteractionSuppressing() = default;
  // Blocking.
  virtual bool isInteractionSuppressed(const std::string& identifier) = 0;
  virtual void setInteractionSuppressed(bool suppression, const std::string& identifier) = 0;
};

// A service the extension offers for an item (the framework's service source): its name and, on
// each call, a new endpoint of the extension's xpc listeners, as the endpoint's text.
class KIV_FP_ABI ServiceSource {
 public:
  virtual ~ServiceSource() = default;
  virtual std::string serviceName() const = 0;
  // None with `error` set when no endpoint can be made.
  virtual std::optional<std::string> makeListenerEndpoint(std::optional<Error>& error) = 0;
};

class KIV_FP_ABI ServiceSupporting {
 public:
  // The item's sources, or none when it is offered no service; or the error.
  using ServiceSourcesCompletion =
      std::function<void(std::optional<std::vector<std::shared_ptr<ServiceSource>>>, std::optional<Error>)>;
  virtual ~ServiceSupporting() = default;
  virtual std::shared_ptr<Progress> supportedServiceSources(const ItemIdentifier& itemIdentifier,
                                                            ServiceSourcesCompletion completion) = 0;
};

// Search. The host asks the Searching role for an enumerator per string search request, then asks
// that enumerator for pages; `page` is empty for the first page. Each enumerateSearchResults call
// finishes its observer exactly once.
struct KIV_FP_ABI StringSearchRequest {
  std::string query;
};

class KIV_FP_ABI SearchObserver {
 public:
  virtual ~SearchObserver() = default;
  virtual void didEnumerateSearchResults(const std::vector<ItemPtr>& items) = 0;
  // The page to ask for next, or none when the results are complete.
  virtual void finishEnumeratingUpToPage(const std::optional<Page>& nextPage) = 0;
  virtual void finishEnumeratingWithError(const Error& error) = 0;
  // The number of results the host would like per page; 0 when it has no wish.
  virtual std::int64_t maximumNumberOfResultsPerPage() const { return 0; }
};

class KIV_FP_ABI SearchEnumerator {
 public:
  virtual ~SearchEnumerator() = default;
  virtual void enumerateSearchResults(std::shared_ptr<SearchObserver> observer, const Page& page) = 0;
  // The host is done with the enumerator; it is released after this.
  virtual void invalidate() = 0;
};

class KIV_FP_ABI Searching {
 public:
  virtual ~Searching() = default;
  // An enumerator for the request, or the error in `error` and null.
  virtual std::shared_ptr<SearchEnumerator> searchEnumerator(const StringSearchRequest& request,
                                                             std::optional<Error>& error) = 0;
};

// Thumbnails: the per-item handler runs once per identifier (the image bytes or none, the error or
// none), then the completion once.
class KIV_FP_ABI Thumbnailing {
 public:
  using PerThumbnailCompletion =
      std::function<void(const ItemIdentifier&, std::optional<std::string>, std::optional<Error>)>;
  virtual ~Thumbnailing() = default;
  virtual std::shared_ptr<Progress> fetchThumbnails(const std::vector<ItemIdentifier>& itemIdentifiers,
                                                    double width, double height,
                                                    PerThumbnailCompletion perThumbnailCompletion,
                                                    std::function<void(std::optional<Error>)> completion) = 0;
};

// What the host offers the extension it runs.
class KIV_FP_ABI Host {
 public:
  virtual ~Host() = default;
  // The manager of the extension's domain; null when the domain is not registered.
  virtual std::shared_ptr<Manager> manager() = 0;
  // The extension's bundle: its identifier and folder.
  virtual std::string bundleIdentifier() const = 0;
  virtual std::filesystem::path bundlePath() const = 0;

  // The framework's enumerator of the domain's materialized items: the files whose contents are on
  // disk and the folders that were listed. Pages list them all; changes from a sync anchor list
  // what became materialized (updated) and what was evicted or removed (deleted). The host tells
  // the extension of changes with ReplicatedExtension::materializedItemsDidChange. Null when the
  // host offers none.
  virtual std::shared_ptr<Enumerator> enumeratorForMaterializedItems() { return nullptr; }
  // The domain's overall progress of every transfer of one kind, kept by the host and observed by
  // the extension: bytes as the unit counts, files as the file counts (none while nothing is
  // counted). The same object for the life of the host; null when the host keeps none.
  virtual std::shared_ptr<Progress> globalProgress(FileOperationKind kind) {
    (void)kind;
    return nullptr;
  }
};

struct ExtensionEntry {
  std::uint32_t abiVersion;
  // One extension object per domain. May end the process on a fatal condition.
  std::shared_ptr<ReplicatedExtension> (*factory)(const Domain& domain, Host& host);
};

}  // namespace kiv::platform::fileprovider

extern "C" {
// The module's only exported symbol.
const kiv::platform::fileprovider::ExtensionEntry* kiv_fp_extension_entry();
}
