/*
 * Serves two things the host offers an extension: a listing of a domain's materialized items, and
 * running totals of uploads and downloads. The enumerator keeps no listing of its own; each call
 * becomes a "materializedItems" request to the daemon, and the reply is turned into observer calls
 * that end in a single finish. The transfer totals go through begin, advance and end, which update
 * shared records under one mutex and then republish the sums to the Progress object of that
 * direction.
 */
#include "platform/fileprovider/host/hostofferings.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/fileprovider/client.h"
#include "platform/fileprovider/host/linkcodec.h"
#include "platform/fileprovider/protocol.h"

namespace kiv::platform::fileprovider::host {

namespace {

using wire::Json;

// A page of ours: this prefix, then the last identifier of the page before.
constexpr char kPagePrefix[] = "kivmat:";
// Applies to the whole page string, prefix included, and to the whole sync anchor.
constexpr std::size_t kMaxPositionBytes = 4096;

Error expired(std::int64_t code, const std::string& what) {
  return wire::makeError(kFileProviderErrorDomain, code, "The " + what + " expired");
}

// Text that can travel as a JSON string.
bool sendable(const std::string& text) {
  // The length test comes first, so an oversized string is never serialized just to be refused.
  if (text.size() > kMaxPositionBytes) {
    return false;
  }
  // Dumping is the test itself: the JSON library throws on text that is not valid UTF-8, and the
  // same throw while sending the request would come too late to be answered as an expired
  // position.
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

// A missing, zero or negative wish yields nullopt, and the callers then send no "limit" at all.
std::optional<std::int64_t> wishedSize(std::optional<std::int64_t> wish) {
  if (!wish || *wish < 1) {
    return std::nullopt;
  }
  return wish;
}

// The items of an answer; one the daemon should not have sent is left out with a log line.
std::vector<ItemPtr> itemsOf(const Json& list) {
  std::vector<ItemPtr> items;
  if (!list.is_array()) {
    return items;
  }
  for (const auto& entry : list) {
    try {
      items.push_back(link::itemFromJson(entry));
    } catch (const link::CodecError& e) {
      std::fprintf(stderr, "kivfpext: left out a materialized item: %s\n", e.what());
    }
  }
  return items;
}

// Holds nothing but the domain identifier. The reply callbacks capture the observer and not the
// enumerator, so a reply may arrive after the enumerator is gone; keep `this` out of them.
class MaterializedItemsEnumerator final : public Enumerator {
 public:
  explicit MaterializedItemsEnumerator(std::string domain) : domain_(std::move(domain)) {}

  // There is nothing to release, and a request already under way still reports to its observer.
  void invalidate() override {}

  void enumerateItems(std::shared_ptr<EnumerationObserver> observer, const Page& page) override {
    std::string after;
    // Both initial pages start from an empty `after`; the order they ask for is not passed to the
    // daemon.
    if (page == initialPageSortedByDate() || page == initialPageSortedByName()) {
      after.clear();
    } else if (page.rfind(kPagePrefix, 0) == 0 && sendable(page)) {
      // sizeof counts the terminating null, hence the minus one: "kivmat:abc" gives "abc".
      after = page.substr(sizeof kPagePrefix - 1);
    } else {
      answerLater([observer] { observer->finishEnumeratingWithError(expired(code::kPageExpired, "page")); });
      return;
    }
    Json args = request("page");
    args["after"] = after;
    if (const auto size = wishedSize(observer->suggestedPageSize())) {
      args["limit"] = *size;
    }
    client::callAsync(wire::request("materializedItems", std::move(args)), [observer](client::Reply reply) {
      if (reply.error) {
        observer->finishEnumeratingWithError(*reply.error);
        return;
      }
      const auto items = itemsOf(reply.result.value("items", Json::array()));
      // An empty page skips the item call but still finishes below, so the observer is not left
      // waiting.
      if (!items.empty()) {
        observer->didEnumerateItems(items);
      }
      // A string here becomes the next page, with the prefix put back; anything else means the
      // listing is complete.
      const Json next = reply.result.value("after", Json());
      observer->finishEnumeratingUpToPage(
          next.is_string() ? std::optional<Page>(kPagePrefix + next.get<std::string>()) : std::nullopt);
    });
  }

  void enumerateChanges(std::shared_ptr<ChangeObserver> observer, const SyncAnchor& anchor) override {
    if (!sendable(anchor)) {
      answerLater([observer] {
        observer->finishEnumeratingWithError(expired(code::kSyncAnchorExpired, "sync anchor"));
      });
      return;
    }
    Json args = request("changes");
    args["anchor"] = anchor;
    if (const auto size = wishedSize(observer->suggestedBatchSize())) {
      args["limit"] = *size;
    }
    client::callAsync(wire::request("materializedItems", std::move(args)), [observer](client::Reply reply) {
      if (reply.error) {
        observer->finishEnumeratingWithError(*reply.error);
        return;
      }
      const Json& result = reply.result;
      // A result that is not an object becomes null and fails the string test, so the anchor is
      // settled before the observer is told of any change.
      const Json anchor = result.is_object() ? result.value("anchor", Json()) : Json();
      if (!anchor.is_string()) {
        observer->finishEnumeratingWithError(
            wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, "the daemon gave no sync anchor"));
        return;
      }
      const auto updated = itemsOf(result.value("updated", Json::array()));
      if (!updated.empty()) {
        observer->didUpdateItems(updated);
      }
      std::vector<ItemIdentifier> deleted;
      for (const auto& identifier : result.value("deleted", Json::array())) {
        try {
          deleted.push_back(link::identifierFromJson(identifier, "a deleted item"));
        } catch (const link::CodecError& e) {
          std::fprintf(stderr, "kivfpext: left out a removed materialized item: %s\n", e.what());
        }
      }
      if (!deleted.empty()) {
        observer->didDeleteItemsWithIdentifiers(deleted);
      }
      const Json more = result.value("moreComing", Json(false));
      // A "moreComing" that is not a boolean counts as false.
      observer->finishEnumeratingChangesUpToSyncAnchor(anchor.get<std::string>(),
                                                       more.is_boolean() && more.get<bool>());
    });
  }

  void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) override {
    client::callAsync(wire::request("materializedItems", request("anchor")),
                      [completion = std::move(completion)](client::Reply reply) {
                        // An error, a malformed result and a missing anchor all end as nullopt,
                        // since the completion has no way to carry an error.
                        const Json anchor = !reply.error && reply.result.is_object()
                                                ? reply.result.value("anchor", Json())
                                                : Json();
                        completion(anchor.is_string() ? std::optional<SyncAnchor>(anchor.get<std::string>())
                                                      : std::nullopt);
                      });
  }

  std::string description() const override { return "<materialized items of the domain " + domain_ + ">"; }

 private:
  Json request(const char* what) const { return Json{{"domainId", domain_}, {"what", what}}; }

  // An answer that needs no daemon still comes on a library thread, never inside the call: the
  // daemon's own "ping" carries it there.
  static void answerLater(std::function<void()> answer) {
    // The ping's reply is ignored, so one that carries an error delivers the answer just the same.
    client::callAsync(wire::request("ping"), [answer = std::move(answer)](client::Reply) { answer(); });
  }

  const std::string domain_;
};

}  // namespace

std::shared_ptr<Enumerator> makeMaterializedItemsEnumerator(std::string domainIdentifier) {
  return std::make_shared<MaterializedItemsEnumerator>(std::move(domainIdentifier));
}

GlobalTransfers::GlobalTransfers()
    : downloads_(std::make_shared<Progress>()), uploads_(std::make_shared<Progress>()) {}

std::shared_ptr<Progress> GlobalTransfers::progress(FileOperationKind kind) const {
  // Any kind other than uploading is counted with the downloads; publish() makes the same choice.
  return kind == FileOperationKind::uploading ? uploads_ : downloads_;
}

// Opens a batch if none of this kind is running, otherwise joins it. An unknown or negative size
// counts as 0 until advance() or end() supplies a better one.
std::uint64_t GlobalTransfers::begin(FileOperationKind kind, std::optional<std::int64_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t number = next_++;
  running_.emplace(number, Transfer{kind, std::max<std::int64_t>(bytes.value_or(0), 0), 0});
  ++batches_[kind].files;
  publish(kind);
  return number;
}

void GlobalTransfers::advance(std::uint64_t transfer, std::int64_t completed, std::int64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = running_.find(transfer);
  if (it == running_.end() || completed < 0 || total < 0) {
    return;
  }
  // The total can grow but not shrink, and the completed count is capped by it. After begin with
  // 100, advance(40, 80) gives 40 of 100; advance(130, 120) then gives 120 of 120.
  it->second.total = std::max(total, it->second.total);
  it->second.completed = std::min(completed, it->second.total);
  publish(it->second.kind);
}

void GlobalTransfers::end(std::uint64_t transfer, std::optional<std::int64_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = running_.find(transfer);
  // A number that is unknown or has already ended changes nothing, so a second end() does not
  // count the file twice.
  if (it == running_.end()) {
    return;
  }
  // Copied because the erase below destroys the entry, while the kind is needed until the last
  // line.
  const FileOperationKind kind = it->second.kind;
  Batch& batch = batches_[kind];
  // The actual size replaces the expected one; without a valid size the expected total is taken as
  // done. With downloads of 100 and 50, ending the first with 90 publishes a total of 140 and 1 of
  // 2 files.
  batch.doneBytes += bytes && *bytes >= 0 ? *bytes : it->second.total;
  ++batch.filesDone;
  running_.erase(it);
  // The batch as it ends is shown before it is over.
  publish(kind);
  // Only transfers of the same kind keep a batch open. Once the last ends, the batch is dropped
  // and the next begin() counts from zero.
  if (std::none_of(running_.begin(), running_.end(),
                   [kind](const auto& entry) { return entry.second.kind == kind; })) {
    batches_.erase(kind);
    publish(kind);
  }
}

// Called with mutex_ held, and must not lock it again because std::mutex is not recursive. The
// lock also keeps two updates from mixing their figures.
void GlobalTransfers::publish(FileOperationKind kind) {
  Progress& progress = *(kind == FileOperationKind::uploading ? uploads_ : downloads_);
  const auto found = batches_.find(kind);
  if (found == batches_.end()) {
    // Nothing counted: the file counts go first, so a reader never sees a count without its batch.
    progress.setFileTotalCount(std::nullopt);
    progress.setFileCompletedCount(std::nullopt);
    progress.setCompletedUnitCount(0);
    progress.setTotalUnitCount(0);
    return;
  }
  // Finished bytes count in both sums, so a file that ends does not pull the progress back while
  // others of its batch still run.
  const Batch& batch = found->second;
  std::int64_t total = batch.doneBytes;
  std::int64_t completed = batch.doneBytes;
  for (const auto& [number, transfer] : running_) {
    if (transfer.kind == kind) {
      total += transfer.total;
      completed += transfer.completed;
    }
  }
  // Totals before the completed counts, so a reader never sees more done than there is.
  progress.setTotalUnitCount(total);
  progress.setFileTotalCount(batch.files);
  progress.setCompletedUnitCount(completed);
  progress.setFileCompletedCount(batch.filesDone);
}

}  // namespace kiv::platform::fileprovider::host
