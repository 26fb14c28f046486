// kiv_fpfake: a File Provider extension module with a small in-memory tree, for tests of the
// extension host. A test scripts it with a JSON file named by $KIV_FPFAKE_STATE or by the domain's
// user info "fpfakeState":
//   {"items": [{"identifier", "parent", "filename", "folder"?, "size"?}],
//    "pageSize": N,                          page size when the host suggests none (default 200)
//    "workingSet": ["<identifier>"],         what the working set lists (default: every item)
//    "errors": {"<op>": {"domain", "code", "description", "times"?}},   answered instead of the work
//                                            (to the first `times` calls of the process, if given)
//    "crash": ["<op>"], "hang": ["<op>"], "drop": ["<op>"],   abort, never answer, release unanswered
//    "crashOnce": ["<op>"],                  abort at the first such call of all processes
//    "requireManager": true,                 stop at start-up when the domain has no manager
//    "hangAtStart": true,                    never finish creating the extension
//    "garble": ["<op>"],                     write a message that is not JSON on the link (fd 3)
//    "calls": PATH,                          where calls are recorded (default: the file + ".calls")
//    "contentsFolder": PATH,                 where fetched contents are written (default: temp)
//    "fetchDelayMs": N,                      fetches answer after N ms (a progress that can cancel)
//    "handOver": {"<identifier>": "link" | "folder" | "missing"},  what a fetch hands over
//    "listing": any JSON,                    the enumeration service's answer (default: its container)
//    "noServices": true}                     no service is offered for any item
// The enumeration service answers the error "errors"."enumerateItems" when one is scripted; the
// service keys are read afresh at each call.
// A fetch that hangs or waits answers its progress's cancellation with kCocoaErrorDomain 3072 and
// records {"op": "fetchCancelled"}.
// Every call is appended to the calls file as one JSON line {"op", ...}. Pages and anchors are
// 8-byte little-endian integers: an offset into the listing, the count of changes made.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch/queue.h"
#include "platform/fileprovider/extension.h"
#include "platform/foundation/progress.h"
#include "platform/xpc/protocols.h"
#include "testing/fpfake/fpfake.h"

namespace fp = kiv::platform::fileprovider;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Ties two places together: FakeItem reports it for folders, and createItem makes a folder only
// when the template's content type equals it exactly.
constexpr char kFolderType[] = "public.folder";

// A plain record whose getters read its fields. It is filled in by one owner and then stored in
// the tree as a pointer to const. From then on a change means a copy with a higher revision, as
// modifyItem makes, because enumerations and fetches may still hold the old one.
struct FakeItem final : fp::Item {
  fp::ItemIdentifier identifier;
  fp::ItemIdentifier parent;
  std::string name;
  bool folder = false;
  std::int64_t size = 0;
  std::int64_t revision = 1;

  fp::ItemIdentifier itemIdentifier() const override { return identifier; }
  fp::ItemIdentifier parentItemIdentifier() const override { return parent; }
  std::string filename() const override { return name; }
  std::optional<std::string> contentType() const override {
    return folder ? std::optional<std::string>(kFolderType) : std::optional<std::string>("public.data");
  }
  std::optional<std::int64_t> documentSize() const override {
    return folder ? std::nullopt : std::optional<std::int64_t>(size);
  }
  std::optional<fp::ItemVersion> itemVersion() const override {
    // One counter fills both parts of the version, so they move together: a new item reports 1 and
    // 1.
    return fp::ItemVersion{std::to_string(revision), std::to_string(revision)};
  }
  std::optional<fp::ItemCapabilities> capabilities() const override {
    return fp::capability::kAllowsReading | fp::capability::kAllowsWriting | fp::capability::kAllowsRenaming |
           fp::capability::kAllowsReparenting | fp::capability::kAllowsDeleting;
  }
};

using FakeItemPtr = std::shared_ptr<const FakeItem>;

// Makes the pages and anchors that are handed out, lowest byte first whatever the machine's byte
// order: 258 becomes the bytes 2, 1 and six zeros. The cast to unsigned makes the shift a plain
// bit shift for negative values too.
std::string encodeNumber(std::int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff);
  }
  return bytes;
}

// Reverses encodeNumber for a page or anchor that comes back from the host. A length other than 8
// gives no value, which the enumerator answers as expired. The range is left to the callers, since
// any 8 bytes decode to some number.
std::optional<std::int64_t> decodeNumber(const std::string& bytes) {
  if (bytes.size() != 8) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    // Without the step through unsigned char, a byte of 0x80 or more would be sign-extended where
    // char is signed and would set all the higher bits of the result.
    value |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return static_cast<std::int64_t>(value);
}

fp::Error error(std::int64_t code, std::string text) {
  return fp::Error{fp::kFileProviderErrorDomain, code, std::move(text)};
}

// The tree and the script, shared by the extension and its enumerators.
class Tree {
 public:
  // The settings and items are taken from the file once, here; later edits are seen only through
  // reread. A missing or broken file acts as an empty script, but an item without an identifier or
  // filename makes at() throw out of the constructor. When two entries share an identifier, the
  // later one replaces the earlier.
  explicit Tree(const fs::path& stateFile) : stateFile_(stateFile) {
    script_ = reread();
    calls_ = script_.value("calls", stateFile.string() + ".calls");
    pageSize_ = script_.value("pageSize", 200);
    for (const auto& entry : script_.value("items", Json::array())) {
      auto item = std::make_shared<FakeItem>();
      item->identifier = entry.at("identifier").get<std::string>();
      item->parent = entry.value("parent", std::string(fp::kRootContainerItemIdentifier));
      item->name = entry.at("filename").get<std::string>();
      item->folder = entry.value("folder", false);
      item->size = entry.value("size", std::int64_t{0});
      items_[item->identifier] = item;
    }
  }

  // Under mutex_.
  bool inWorkingSet(const fp::ItemIdentifier& identifier) const {
    // Without a list, or with one that is not an array, every item is in the working set, while an
    // empty array leaves the set empty.
    const auto it = script_.find("workingSet");
    return it == script_.end() || !it->is_array() ||
           std::find(it->begin(), it->end(), identifier) != it->end();
  }

  // Tells whether op is named in one of the script's lists, such as crash or hang. A list that is
  // absent or not an array names nothing. Only script_ is read, so no lock is needed.
  bool scripted(const char* list, const std::string& op) const {
    const auto it = script_.find(list);
    return it != script_.end() && it->is_array() && std::find(it->begin(), it->end(), op) != it->end();
  }
  // Takes mutex_ itself when the error has a times limit, so it must not be called with that mutex
  // held. Each call then uses up one of the times, so a caller should ask once per operation.
  std::optional<fp::Error> scriptedError(const std::string& op) {
    const auto errors = script_.find("errors");
    if (errors == script_.end() || !errors->contains(op)) {
      return std::nullopt;
    }
    const Json& e = (*errors)[op];
    if (e.contains("times")) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The count is compared before it grows: with times 2, the first two calls see 0 and 1 and
      // get the error, while the third sees 2 and goes on to the real work.
      if (errorsAnswered_[op]++ >= e.value("times", std::int64_t{0})) {
        return std::nullopt;
      }
    }
    return fp::Error{e.value("domain", std::string(fp::kFileProviderErrorDomain)),
                     e.value("code", std::int64_t{0}), e.value("description", std::string())};
  }
  bool requiresManager() const { return script_.value("requireManager", false); }
  const Json& script() const { return script_; }
  // The script as the file says now: the services read it afresh on every call, so that a test
  // changes their answers while the extension runs.
  Json reread() const {
    std::ifstream in(stateFile_);
    std::stringstream text;
    text << in.rdbuf();
    // The false turns parse exceptions off. A missing or malformed file gives a discarded value,
    // which is not an object, and so reads as an empty script.
    Json script = Json::parse(text.str(), nullptr, false);
    return script.is_object() ? script : Json::object();
  }

  // Whether `op` is to crash this time: the first time of all the processes on this script, as
  // a file beside the calls file remembers.
  bool crashesOnce(const std::string& op) {
    if (!scripted("crashOnce", op)) {
      return false;
    }
    // With the calls file /tmp/s.calls and the op item, the marker is /tmp/s.calls.crashed.item.
    // It lies on disk because a process that aborts can pass nothing on in memory to the one that
    // replaces it.
    const fs::path marker = calls_.string() + ".crashed." + op;
    std::error_code ec;
    if (fs::exists(marker, ec)) {
      return false;
    }
    // The marker must exist before this returns true, since the caller aborts at once.
    std::ofstream(marker).close();
    return true;
  }

  // Writes the item's contents where the script says and names what a fetch hands over.
  fs::path handOver(const fp::ItemIdentifier& identifier) {
    const fs::path folder = script_.value("contentsFolder", fs::temp_directory_path().string());
    // The process id and the counter keep the names apart, so a second fetch of an item does not
    // write over the file that the first one handed over.
    const fs::path file = folder / ("kiv_fpfake." + std::to_string(::getpid()) + "." + identifier + "." +
                                    std::to_string(++handed_));
    // An item that is not listed is handed over as a plain file, as is one whose word is none of
    // the three known ones.
    const std::string how = script_.value("handOver", Json::object()).value(identifier, std::string());
    std::error_code ec;
    if (how == "folder") {
      fs::create_directories(file, ec);
    } else if (how != "missing") {
      // For a link the contents go to a neighbour ending in .target, and the returned path is a
      // symbolic link to it. For a missing file nothing is written but the path is still returned,
      // so the receiver gets a name with nothing behind it.
      const fs::path target = how == "link" ? fs::path(file.string() + ".target") : file;
      std::ofstream(target) << "contents of " << identifier;
      if (how == "link") {
        fs::create_symlink(target, file, ec);
      }
    }
    return file;
  }
  bool observesHost() const { return script_.value("observeHost", false); }
  bool hangsAtStart() const { return script_.value("hangAtStart", false); }

  void record(Json call) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The stream is opened and closed for each call, so the line has left its buffer when record
    // returns. This matters because gate may abort right afterwards, and abort runs no destructors
    // that would write it out. Append mode keeps the lines of earlier processes.
    std::ofstream out(calls_, std::ios::app);
    out << call.dump() << '\n';
  }

  std::int64_t pageSize() const { return pageSize_; }

  FakeItemPtr find(const fp::ItemIdentifier& identifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The root is made up on request and not kept in items_. So although root() names it as its
    // own parent, listing does not return it among its own children.
    if (identifier == fp::kRootContainerItemIdentifier) {
      return root();
    }
    const auto it = items_.find(identifier);
    return it == items_.end() ? nullptr : it->second;
  }

  // The children of a folder (every item for the working set), by name.
  std::vector<FakeItemPtr> listing(const fp::ItemIdentifier& container) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FakeItemPtr> list;
    for (const auto& [id, item] : items_) {
      // A folder lists its direct children only, while the working set goes by the script's list
      // and ignores parents.
      if (container == fp::kWorkingSetContainerItemIdentifier ? inWorkingSet(id)
                                                              : item->parent == container) {
        list.push_back(item);
      }
    }
    // The map is ordered by identifier, so the names have to be sorted here. Pages are offsets
    // along this order, and every page request builds the list again, so the order must come out
    // the same each time.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
    return list;
  }

  // Adds an item or replaces the one with the same identifier, and logs the change under the same
  // lock, so the tree and the log do not drift apart. The caller must not alter the item after
  // this, as readers use it without a lock.
  FakeItemPtr put(std::shared_ptr<FakeItem> item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_[item->identifier] = item;
    changes_.push_back({item->identifier, false, item->parent});
    return item;
  }

  bool remove(const fp::ItemIdentifier& identifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = items_.find(identifier);
    if (it == items_.end()) {
      return false;
    }
    // The parent is read through the iterator, which the erase below makes invalid, so the change
    // is logged first.
    changes_.push_back({identifier, true, it->second->parent});
    items_.erase(it);
    return true;
  }

  // Counts from fake-1 in each tree. A script should not give its own items names of this form,
  // since put would replace them without notice.
  fp::ItemIdentifier newIdentifier() {
    std::lock_guard<std::mutex> lock(mutex_);
    return "fake-" + std::to_string(++created_);
  }

  // The anchor is the length of changes_, a log that only grows, so it stays a valid index for the
  // life of the tree. A tree made in a new process starts again at 0.
  std::int64_t anchor() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::int64_t>(changes_.size());
  }

  // The changes below `container` since `anchor`: updated items, deleted identifiers.
  std::optional<std::pair<std::vector<fp::ItemPtr>, std::vector<fp::ItemIdentifier>>> changesSince(
      const fp::ItemIdentifier& container, std::int64_t anchor) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An anchor equal to the log's length is accepted and gives two empty lists, as nothing has
    // happened since. A larger one can come from an earlier process with a longer log, and counts
    // as expired.
    if (anchor < 0 || anchor > static_cast<std::int64_t>(changes_.size())) {
      return std::nullopt;
    }
    std::vector<fp::ItemPtr> updated;
    std::vector<fp::ItemIdentifier> deleted;
    std::set<fp::ItemIdentifier> seen;
    // Walks from the newest change back to the anchor, so the first entry met for an identifier is
    // its latest. With the log put X, put X, remove X and the anchor 0, entry 2 reports X as
    // deleted and entries 1 and 0 are skipped. The index is unsigned, so it is compared before it
    // is decremented; a test for i >= 0 would never end the loop.
    for (auto i = changes_.size(); i-- > static_cast<std::size_t>(anchor);) {
      const Change& change = changes_[i];
      // The container is tested first, so that a change in another folder does not mark the
      // identifier as seen. The working set takes changes under every parent.
      if ((container != fp::kWorkingSetContainerItemIdentifier && change.parent != container) ||
          !seen.insert(change.identifier).second) {
        continue;
      }
      const auto it = items_.find(change.identifier);
      // The second test catches an item that was put in this container, then moved to another
      // folder and removed there. The entry found here is no deletion, but the item is gone and
      // must be reported so.
      if (change.deleted || it == items_.end()) {
        deleted.push_back(change.identifier);
      } else {
        updated.push_back(it->second);
      }
    }
    return std::make_pair(std::move(updated), std::move(deleted));
  }

 private:
  // An entry carries the parent itself, because a removed item can no longer be looked up when the
  // changes are asked for.
  struct Change {
    fp::ItemIdentifier identifier;
    bool deleted;
    fp::ItemIdentifier parent;
  };

  FakeItemPtr root() const {
    auto item = std::make_shared<FakeItem>();
    item->identifier = fp::kRootContainerItemIdentifier;
    item->parent = fp::kRootContainerItemIdentifier;
    item->name = "root";
    item->folder = true;
    return item;
  }

  const fs::path stateFile_;
  // Set in the constructor and left unchanged after that, which is why it is read without the
  // mutex.
  Json script_;
  fs::path calls_;
  std::int64_t pageSize_ = 200;
  // Guards the items, the changes, the calls file and the errors answered.
  std::mutex mutex_;
  std::map<fp::ItemIdentifier, std::shared_ptr<const FakeItem>> items_;
  std::vector<Change> changes_;
  std::int64_t created_ = 0;
  std::map<std::string, std::int64_t> errorsAnswered_;  // by op, for the errors scripted so often
  // Atomic because handOver takes no lock and may run on a dispatch queue while another fetch is
  // being answered.
  std::atomic<std::int64_t> handed_{0};
};

// A fetch's completion, run at most once (by the fetch or by its cancellation).
class OnceCompletion {
 public:
  explicit OnceCompletion(fp::ReplicatedExtension::FetchCompletion completion)
      : completion_(std::move(completion)) {}
  void answer(std::optional<fs::path> contents, fp::ItemPtr item, std::optional<fp::Error> error) {
    // The completion is taken out under the lock but run after the lock is released, so one that
    // cancels the fetch, and so comes back here, does not deadlock. The swap leaves completion_
    // empty, and whoever comes second does nothing.
    fp::ReplicatedExtension::FetchCompletion completion;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      completion.swap(completion_);
    }
    if (completion) {
      completion(std::move(contents), std::move(item), std::move(error));
    }
  }

 private:
  std::mutex mutex_;
  fp::ReplicatedExtension::FetchCompletion completion_;
};

// Completions of "hang" calls: kept for the life of the process, never run.
void keepForever(std::shared_ptr<void> completion) {
  // Allocated and never deleted, so no destructor releases the kept objects at exit. Releasing one
  // unanswered is what a drop does, and a hang must stay distinct from it.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(std::move(completion));
}

// Serves one container out of the shared tree and keeps no position of its own. The page or anchor
// passed in carries the whole state, so the same enumerator can be asked again from any point.
class FakeEnumerator final : public fp::Enumerator {
 public:
  FakeEnumerator(std::shared_ptr<Tree> tree, fp::ItemIdentifier container)
      : tree_(std::move(tree)), container_(std::move(container)) {}

  void invalidate() override { tree_->record({{"op", "invalidateEnumerator"}, {"container", container_}}); }

  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, const fp::Page& page) override {
    // The two initial pages are fixed values and not encoded offsets, so they are recognised
    // before decoding. Both start at offset 0 of the same list.
    const bool initial = page == fp::initialPageSortedByName() || page == fp::initialPageSortedByDate();
    const auto offset = initial ? std::optional<std::int64_t>(0) : decodeNumber(page);
    // Recorded before the script is applied, since gate may abort or reset the observer that is
    // read here. -1 stands for a page that did not decode, and for a host that suggests no size.
    tree_->record({{"op", "enumerateItems"},
                   {"container", container_},
                   {"offset", offset ? *offset : -1},
                   {"suggestedPageSize", observer->suggestedPageSize().value_or(-1)}});
    if (gate("enumerateItems", observer)) {
      return;
    }
    const auto list = tree_->listing(container_);
    // An offset equal to the list's size is allowed: an empty folder starts at 0 of 0 and ends
    // with an empty page. A larger one can arise when items were removed after the page was handed
    // out.
    if (!offset || *offset < 0 || *offset > static_cast<std::int64_t>(list.size())) {
      observer->finishEnumeratingWithError(error(fp::code::kPageExpired, "no such page"));
      return;
    }
    // The host's suggestion comes before the scripted size. The lower bound of 1 is needed because
    // a size of 0 would name the same offset as the next page again and again.
    const std::int64_t size =
        std::max<std::int64_t>(1, observer->suggestedPageSize().value_or(tree_->pageSize()));
    // With five items and a size of 2, the pages cover 0 to 2, 2 to 4 and 4 to 5. The next pages
    // are then 2, 4 and none, and none ends the enumeration.
    const auto end = std::min<std::int64_t>(*offset + size, static_cast<std::int64_t>(list.size()));
    observer->didEnumerateItems(std::vector<fp::ItemPtr>(list.begin() + *offset, list.begin() + end));
    observer->finishEnumeratingUpToPage(end < static_cast<std::int64_t>(list.size())
                                            ? std::optional<fp::Page>(encodeNumber(end))
                                            : std::nullopt);
  }

  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, const fp::SyncAnchor& anchor) override {
    const auto from = decodeNumber(anchor);
    tree_->record({{"op", "enumerateChanges"}, {"container", container_}, {"anchor", from ? *from : -1}});
    if (gate("enumerateChanges", observer)) {
      return;
    }
    // An anchor that does not decode and one outside the log end alike: no changes, and an answer
    // that the anchor expired.
    const auto changes = from ? tree_->changesSince(container_, *from) : std::nullopt;
    if (!changes) {
      observer->finishEnumeratingWithError(error(fp::code::kSyncAnchorExpired, "the anchor expired"));
      return;
    }
    observer->didUpdateItems(changes->first);
    observer->didDeleteItemsWithIdentifiers(changes->second);
    observer->finishEnumeratingChangesUpToSyncAnchor(encodeNumber(tree_->anchor()), false);
  }

  void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override {
    completion(encodeNumber(tree_->anchor()));
  }

  std::string description() const override { return "<FakeEnumerator " + container_ + ">"; }

 private:
  // Applies the script to an observer; true when it has been dealt with.
  template <class Observer>
  bool gate(const std::string& op, std::shared_ptr<Observer>& observer) {
    // The first match wins, in the order crash, hang, drop, error. The observer comes by reference
    // so that a drop releases the caller's own pointer; after true the caller must return without
    // using it, as it may be null.
    if (tree_->scripted("crash", op)) {
      std::abort();
    }
    if (tree_->scripted("hang", op)) {
      keepForever(observer);
      return true;
    }
    if (tree_->scripted("drop", op)) {
      observer.reset();
      return true;
    }
    if (const auto e = tree_->scriptedError(op)) {
      observer->finishEnumeratingWithError(*e);
      return true;
    }
    return false;
  }

  std::shared_ptr<Tree> tree_;
  const fp::ItemIdentifier container_;
};

// Every item is offered the enumeration service, whose answer is the scripted "listing" or, without
// one, names the container it was asked for: {"container": identifier}.
class FakeListing final : public kp::xpc::MarmoServiceProtocol {
 public:
  explicit FakeListing(std::shared_ptr<Tree> tree) : tree_(std::move(tree)) {}
  void enumerateItemsForContainer(const std::string& identifier, EnumerationCompletion completion) override {
    tree_->record({{"op", "enumerateItemsForContainer"}, {"container", identifier}});
    // One reading serves the whole answer, so the error and the listing are judged on the same
    // state of the file.
    const Json script = tree_->reread();
    if (const auto errors = script.find("errors");
        errors != script.end() && errors->contains("enumerateItems")) {
      const Json& e = (*errors)["enumerateItems"];
      completion(std::nullopt,
                 kp::xpc::Error{e.value("domain", std::string(fp::kFileProviderErrorDomain)),
                                e.value("code", std::int64_t{0}),
                                {{"NSLocalizedDescription", e.value("description", std::string())}}});
      return;
    }
    const auto listing = script.find("listing");
    // The scripted value is passed on as JSON text, whatever its type. Without one, the braces
    // hold a single pair of name and value, which nlohmann turns into an object and not an array.
    completion(listing != script.end() ? listing->dump() : nlohmann::json{{"container", identifier}}.dump(),
               std::nullopt);
  }

 private:
  const std::shared_ptr<Tree> tree_;
};

class FakeServiceSource final : public fp::ServiceSource {
 public:
  explicit FakeServiceSource(std::shared_ptr<Tree> tree) : tree_(std::move(tree)) {}
  std::string serviceName() const override { return kp::xpc::kMarmoServiceName; }
  std::optional<std::string> makeListenerEndpoint(std::optional<fp::Error>&) override {
    auto listener = kp::xpc::Listener::anonymous();
    // The delegate is in place before resume, so it is there for the first connection. The lambda
    // holds the tree and not this source, and so does not depend on how long the source lives.
    listener->setDelegate([tree = tree_](const kp::xpc::ConnectionPtr& connection) {
      connection->setExportedInterface(kp::xpc::MarmoServiceProtocol::interface());
      // Each connection gets its own FakeListing, but all of them share the tree and with it the
      // script and the calls file.
      connection->setExportedObject(kp::xpc::exportMarmoService(std::make_shared<FakeListing>(tree)));
      return true;
    });
    listener->resume();
    return listener->endpoint().text();
  }

 private:
  const std::shared_ptr<Tree> tree_;
};

// Answers the host's calls out of the tree. The item operations and performAction record the call,
// let gate apply the script and only then do the work, so a scripted failure leaves the tree
// untouched. Only fetchContents returns a progress, because only it can wait and be cancelled.
class FakeExtension final : public fp::ReplicatedExtension,
                            public fp::CustomAction,
                            public fp::UserInteractionSuppressing,
                            public fp::ServiceSupporting {
 public:
  FakeExtension(std::shared_ptr<Tree> tree, fp::Domain domain)
      : tree_(std::move(tree)), domain_(std::move(domain)) {}

  void invalidate() override { tree_->record({{"op", "invalidate"}}); }

  std::shared_ptr<kp::Progress> item(const fp::ItemIdentifier& identifier, const fp::Request& request,
                                     LookupCompletion completion) override {
    tree_->record({{"op", "item"}, {"identifier", identifier}, {"executable", request.requestingExecutable}});
    if (gate("item", completion, nullptr)) {
      return nullptr;
    }
    auto item = tree_->find(identifier);
    completion(item, item ? std::nullopt
                          : std::optional<fp::Error>(error(fp::code::kNoSuchItem, "no item " + identifier)));
    return nullptr;
  }

  std::shared_ptr<kp::Progress> fetchContents(const fp::ItemIdentifier& identifier,
                                              const std::optional<fp::ItemVersion>&,
                                              const fp::Request& request,
                                              FetchCompletion completion) override {
    tree_->record(
        {{"op", "fetchContents"}, {"identifier", identifier}, {"executable", request.requestingExecutable}});
    // A hang is handled here because gate would put the completion away with no progress to cancel
    // it by. When it is scripted, gate is not asked at all for this call.
    const bool hangs = tree_->scripted("hang", "fetchContents");
    const std::int64_t delayMs = tree_->script().value("fetchDelayMs", std::int64_t{0});
    if (!hangs && gate("fetchContents", completion, std::nullopt, nullptr)) {
      return nullptr;
    }
    auto item = tree_->find(identifier);
    if (!item) {
      completion(std::nullopt, nullptr, error(fp::code::kNoSuchItem, "no item " + identifier));
      return nullptr;
    }
    // From here on the fetch and its cancellation share the completion, and whichever comes first
    // answers it.
    auto once = std::make_shared<OnceCompletion>(std::move(completion));
    auto progress = std::make_shared<kp::Progress>(100);
    progress->setCancellationHandler([tree = tree_, once, identifier] {
      // Recorded before the answer, so a test that has seen the cancellation answered finds the
      // line in the calls file.
      tree->record({{"op", "fetchCancelled"}, {"identifier", identifier}});
      once->answer(std::nullopt, nullptr, fp::Error{fp::kCocoaErrorDomain, 3072, "cancelled"});
    });
    if (hangs) {
      // Keeps the completion from being released even if the host lets go of the progress.
      // Cancelling can still answer it.
      keepForever(once);
      return progress;
    }
    // Holds the item as it was when the fetch began, so a later change or removal does not alter
    // what is delivered.
    auto deliver = [tree = tree_, once, item, identifier] {
      once->answer(tree->handOver(identifier), item, std::nullopt);
    };
    if (delayMs > 0) {
      kp::dispatch::Queue::global().asyncAfter(std::chrono::milliseconds(delayMs), deliver);
    } else {
      // Without a delay the completion runs before the caller has received the progress.
      deliver();
    }
    return progress;
  }

  std::shared_ptr<kp::Progress> createItem(fp::ItemPtr itemTemplate, fp::ItemFields fields,
                                           const std::optional<fs::path>& contents,
                                           fp::CreateItemOptions options, const fp::Request&,
                                           ItemCompletion completion) override {
    tree_->record({{"op", "createItem"},
                   {"filename", itemTemplate->filename()},
                   {"parent", itemTemplate->parentItemIdentifier()},
                   {"fields", fields},
                   {"options", options},
                   {"contents", contents ? contents->string() : std::string()}});
    if (gate("createItem", completion, nullptr, 0, false)) {
      return nullptr;
    }
    auto item = std::make_shared<FakeItem>();
    // The new item gets an identifier from the tree whatever the template carries, and the host
    // learns it from the item passed to the completion.
    item->identifier = tree_->newIdentifier();
    item->parent = itemTemplate->parentItemIdentifier();
    item->name = itemTemplate->filename();
    item->folder = itemTemplate->contentType() == std::optional<std::string>(kFolderType);
    // The size is the one the template states, or 0 if it states none. The contents file is
    // recorded by path above but not read.
    item->size = itemTemplate->documentSize().value_or(0);
    completion(tree_->put(item), 0, false, std::nullopt);
    return nullptr;
  }

  std::shared_ptr<kp::Progress> modifyItem(fp::ItemPtr changed, const fp::ItemVersion& baseVersion,
                                           fp::ItemFields changedFields, const std::optional<fs::path>&,
                                           fp::ModifyItemOptions, const fp::Request&,
                                           ItemCompletion completion) override {
    tree_->record({{"op", "modifyItem"},
                   {"identifier", changed->itemIdentifier()},
                   {"filename", changed->filename()},
                   {"changedFields", changedFields},
                   {"baseVersion", baseVersion.contentVersion}});
    if (gate("modifyItem", completion, nullptr, 0, false)) {
      return nullptr;
    }
    const auto existing = tree_->find(changed->itemIdentifier());
    if (!existing) {
      completion(nullptr, 0, false, error(fp::code::kNoSuchItem, "no item " + changed->itemIdentifier()));
      return nullptr;
    }
    // Works on a copy, because the stored item is const and may be in use by an enumeration or a
    // fetch.
    auto item = std::make_shared<FakeItem>(*existing);
    // Only the fields named in changedFields are taken over; other differences in the passed item
    // are ignored.
    if (changedFields & fp::field::kFilename) {
      item->name = changed->filename();
    }
    if (changedFields & fp::field::kParentItemIdentifier) {
      item->parent = changed->parentItemIdentifier();
    }
    if (changedFields & fp::field::kContents) {
      item->size = changed->documentSize().value_or(item->size);
    }
    // Grows even when none of the three fields above is named, so each modification that gets this
    // far gives a new version: 1 becomes 2. The base version is recorded but not compared.
    ++item->revision;
    completion(tree_->put(item), 0, false, std::nullopt);
    return nullptr;
  }

  std::shared_ptr<kp::Progress> deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion&,
                                           fp::DeleteItemOptions options, const fp::Request&,
                                           DeletionCompletion completion) override {
    tree_->record({{"op", "deleteItem"}, {"identifier", identifier}, {"options", options}});
    if (gate("deleteItem", completion)) {
      return nullptr;
    }
    // remove looks up and erases under one lock, so of two deletions of the same item one succeeds
    // and the other is told that there is no such item.
    completion(tree_->remove(identifier)
                   ? std::nullopt
                   : std::optional<fp::Error>(error(fp::code::kNoSuchItem, "no item " + identifier)));
    return nullptr;
  }

  std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container, const fp::Request&,
                                             std::optional<fp::Error>& failure) override {
    tree_->record({{"op", "enumerator"}, {"container", container}});
    // An enumerator is returned directly and there is no completion to keep or release, so gate
    // does not fit here and only a scripted error is applied.
    if (const auto e = tree_->scriptedError("enumerator")) {
      failure = *e;
      return nullptr;
    }
    // The working set is a view and not an item of the tree, so the folder check, which relies on
    // find, has to be left out for it.
    if (container != fp::kWorkingSetContainerItemIdentifier) {
      const auto folder = tree_->find(container);
      if (!folder || !folder->folder) {
        failure = error(fp::code::kNoSuchItem, "no folder " + container);
        return nullptr;
      }
    }
    return std::make_shared<FakeEnumerator>(tree_, container);
  }

  std::shared_ptr<kp::Progress> performAction(
      const std::string& action, const std::vector<fp::ItemIdentifier>& identifiers,
      std::function<void(std::optional<fp::Error>)> completion) override {
    tree_->record({{"op", "performAction"}, {"action", action}, {"identifiers", identifiers}});
    if (gate("performAction", completion)) {
      return nullptr;
    }
    completion(std::nullopt);
    return nullptr;
  }

  std::shared_ptr<kp::Progress> supportedServiceSources(const fp::ItemIdentifier& identifier,
                                                        ServiceSourcesCompletion completion) override {
    tree_->record({{"op", "supportedServiceSources"}, {"identifier", identifier}});
    std::vector<std::shared_ptr<fp::ServiceSource>> sources;
    // Read afresh, so a test can take the service away or bring it back while the extension runs.
    // Without it the answer is an empty list and no error.
    if (!tree_->reread().value("noServices", false)) {
      sources.push_back(std::make_shared<FakeServiceSource>(tree_));
    }
    completion(sources, std::nullopt);
    return nullptr;
  }

  bool isInteractionSuppressed(const std::string& identifier) override {
    // This lock is held while record takes the tree's mutex. The order is always this one first;
    // Tree knows nothing of the extension, so the reverse order cannot arise.
    std::lock_guard<std::mutex> lock(mutex_);
    tree_->record({{"op", "isInteractionSuppressed"}, {"identifier", identifier}});
    return suppressed_.count(identifier) > 0;
  }

  void setInteractionSuppressed(bool suppression, const std::string& identifier) override {
    // The line and the change are made under one lock, so the calls file shows them in the order
    // in which they took effect.
    std::lock_guard<std::mutex> lock(mutex_);
    tree_->record(
        {{"op", "setInteractionSuppressed"}, {"identifier", identifier}, {"suppressed", suppression}});
    if (suppression) {
      suppressed_.insert(identifier);
    } else {
      suppressed_.erase(identifier);
    }
  }

  // With "observeHost": true in the script, the fake reads what the host offers: every change of
  // the host's global progress is recorded as {"op": "globalProgress", "kind", "files": [total,
  // completed] (-1: none), "bytes": [total, completed]}, and a change of the materialized items
  // enumerates them all, recorded as {"op": "materializedItemsDidChange", "materialized": [ids]}.
  void observeHost(fp::Host& host) {
    // Stays null unless the script asks to observe the host, and materializedItemsDidChange then
    // records the bare call.
    host_ = &host;
    for (const auto kind : {fp::FileOperationKind::downloading, fp::FileOperationKind::uploading}) {
      if (const auto progress = host.globalProgress(kind)) {
        const char* name = kind == fp::FileOperationKind::downloading ? "downloading" : "uploading";
        // The host outlives the extension, so its progress must not keep the tree alive through
        // this observer. Once the tree is gone, notices are ignored.
        std::weak_ptr<Tree> tree = tree_;
        progress->addObserver([tree, name](const kp::Progress& p) {
          if (const auto t = tree.lock()) {
            t->record({{"op", "globalProgress"},
                       {"kind", name},
                       {"files", {p.fileTotalCount().value_or(-1), p.fileCompletedCount().value_or(-1)}},
                       {"bytes", {p.totalUnitCount(), p.completedUnitCount()}}});
          }
        });
      }
    }
  }

  void materializedItemsDidChange(std::function<void()> completion) override {
    const auto enumerator = host_ ? host_->enumeratorForMaterializedItems() : nullptr;
    if (!enumerator) {
      tree_->record({{"op", "materializedItemsDidChange"}});
      completion();
      return;
    }
    std::vector<std::string> materialized;
    std::optional<fp::Page> page = fp::initialPageSortedByName();
    while (page) {
      // Each page needs a new collector, because a promise can be fulfilled only once.
      auto observer = std::make_shared<PageCollector>();
      enumerator->enumerateItems(observer, *page);
      // Blocks until the page is finished, so the host must answer from another thread or within
      // enumerateItems itself.
      auto [identifiers, next, failed] = observer->get();
      // A failure on any page discards what earlier pages gave and records only the error. The
      // completion runs all the same, so the host is not left waiting.
      if (failed) {
        tree_->record({{"op", "materializedItemsDidChange"}, {"error", *failed}});
        completion();
        return;
      }
      materialized.insert(materialized.end(), identifiers.begin(), identifiers.end());
      page = next;
    }
    tree_->record({{"op", "materializedItemsDidChange"}, {"materialized", materialized}});
    completion();
  }

 private:
  // One page of the host's enumeration, waited for.
  class PageCollector final : public fp::EnumerationObserver {
   public:
    using Result = std::tuple<std::vector<std::string>, std::optional<fp::Page>, std::optional<std::string>>;
    void didEnumerateItems(const std::vector<fp::ItemPtr>& items) override {
      for (const auto& item : items) {
        identifiers_.push_back(item->itemIdentifier());
      }
    }
    // One finish call, this or the one with an error, ends the page. A second on the same
    // collector would make set_value throw.
    void finishEnumeratingUpToPage(const std::optional<fp::Page>& next) override {
      done_.set_value({identifiers_, next, std::nullopt});
    }
    void finishEnumeratingWithError(const fp::Error& e) override {
      done_.set_value({{}, std::nullopt, e.domain + " " + std::to_string(e.code)});
    }
    std::string description() const override { return "<kiv_fpfake page collector>"; }
    Result get() { return done_.get_future().get(); }

   private:
    std::vector<std::string> identifiers_;
    std::promise<Result> done_;
  };

  // Applies the script to a completion; true when it has been dealt with. `errorArgs` are the
  // completion's arguments before its error.
  template <class Completion, class... Args>
  bool gate(const std::string& op, Completion& completion, Args... errorArgs) {
    // The first match wins, in the order crash, garble, hang, drop, error. After true the
    // completion has been answered, put away or released, and the caller must return. For
    // fetchContents, errorArgs are nullopt and nullptr, so a scripted error e goes out as
    // completion(nullopt, nullptr, e).
    if (tree_->scripted("crash", op) || tree_->crashesOnce(op)) {
      std::abort();
    }
    if (tree_->scripted("garble", op)) {
      static const char kGarbage[] = "\0\0\0\x05{{{{{";
      // sizeof less one leaves out the closing zero and gives 9 bytes. strlen would stop at the
      // leading zero byte and give 0.
      [[maybe_unused]] const ssize_t n = ::write(3, kGarbage, sizeof kGarbage - 1);
      // Put away and not released, so the host meets the garbage alone and not a dropped
      // completion as well.
      keepForever(std::make_shared<Completion>(std::move(completion)));
      return true;
    }
    if (tree_->scripted("hang", op)) {
      keepForever(std::make_shared<Completion>(std::move(completion)));
      return true;
    }
    if (tree_->scripted("drop", op)) {
      // The local takes the completion and releases it unanswered on return. A moved-from function
      // has no specified value, so the caller's is set to null explicitly.
      Completion released = std::move(completion);
      completion = nullptr;
      return true;
    }
    if (const auto e = tree_->scriptedError(op)) {
      completion(errorArgs..., *e);
      return true;
    }
    return false;
  }

  std::shared_ptr<Tree> tree_;
  const fp::Domain domain_;
  fp::Host* host_ = nullptr;  // the host outlives the extension
  // Guards suppressed_.
  std::mutex mutex_;
  std::set<std::string> suppressed_;
};

}  // namespace

namespace kiv_fpfake {

std::shared_ptr<fp::ReplicatedExtension> makeExtension(const fp::Domain& domain, fp::Host& host) {
  fs::path state;
  // The environment wins over the domain's user info, and a variable that is set but empty counts
  // as unset.
  if (const char* env = std::getenv("KIV_FPFAKE_STATE"); env && *env) {
    state = env;
  } else if (const auto it = domain.userInfo.find("fpfakeState"); it != domain.userInfo.end()) {
    state = it->second;
  }
  auto tree = std::make_shared<Tree>(state);
  const char* mainBundle = std::getenv("KIV_MAIN_BUNDLE");
  // Written before the scripted start-up failures below, so a test can tell a process that hung or
  // aborted here from one that never got this far.
  tree->record({{"op", "init"},
                {"domain", domain.identifier},
                {"bundle", host.bundleIdentifier()},
                {"bundlePath", host.bundlePath().string()},
                {"mainBundle", mainBundle ? mainBundle : ""}});
  if (tree->hangsAtStart()) {
    // pause returns once a signal handler has run, so the loop puts the thread back to sleep.
    for (;;) {
      ::pause();
    }
  }
  if (tree->requiresManager() && !host.manager()) {
    std::fprintf(stderr, "kiv_fpfake: Could not create an instance of the NSFileProviderManager\n");
    std::fprintf(stderr,
                 "kiv_fpfake: Fatal error: Enumerator object for materialized set could not be created\n");
    // abort need not write out buffered output, so the messages are flushed first.
    std::fflush(stderr);
    std::abort();
  }
  // Read before the move below, which leaves tree null.
  const bool observesHost = tree->observesHost();
  auto extension = std::make_shared<FakeExtension>(std::move(tree), domain);
  if (observesHost) {
    extension->observeHost(host);
  }
  return extension;
}

}  // namespace kiv_fpfake
