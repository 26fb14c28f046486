#include "platform/fileprovider/host/domainmodel.h"

#include <sys/xattr.h>

#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fileprovider/extension.h"
#include "platform/foundation/uti.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;

namespace {

using fp::host::DomainModel;
using fp::host::encodeBase64;
using fp::wire::Json;
using ::testing::ElementsAre;

std::string markerBytes(std::int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<std::size_t>(i)] =
        static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff);
  }
  return bytes;
}

std::int64_t markerValue(const std::string& bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  }
  return static_cast<std::int64_t>(value);
}

Json modelItem(const std::string& id, const std::string& parent, const std::string& name, bool folder = false,
               const std::string& version = "1") {
  return Json{{"identifier", id},
              {"parent", parent},
              {"filename", name},
              {"contentType", folder ? kp::uti::kFolder : kp::uti::kData},
              {"version", {{"content", encodeBase64(version)}, {"metadata", encodeBase64("m" + version)}}},
              {"capabilities", 63},
              {"isUploaded", true},
              {"decorations", Json::array()}};
}

// An extension over an in-memory cloud: items by identifier, a change log behind sync anchors,
// pages of 200 in insertion order, and scripted refusals per operation.
class ModelFakeExtension : public fp::host::ExtensionLink {
 public:
  void call(std::string op, Json args, std::function<void(fp::client::Reply)> done) override {
    fp::client::Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({op, args});
      auto scripted = refusals_.find(op);
      if (scripted != refusals_.end() && !scripted->second.empty()) {
        reply.error = scripted->second.front();
        scripted->second.erase(scripted->second.begin());
      } else {
        reply = answer(op, args);
      }
    }
    kp::dispatch::Queue::global().async([done, reply] { done(reply); });
  }

  // Changes of the cloud, each recorded behind a new anchor.
  void put(const Json& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    putLocked(item);
  }
  void erase(const std::string& id, bool tombstone = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    items_.erase(id);
    if (tombstone) {
      log_.push_back({++anchor_, id, true});
    }
  }
  void expireAnchorsBefore(std::int64_t anchor) {
    std::lock_guard<std::mutex> lock(mutex_);
    expiredBefore_ = anchor;
  }
  std::int64_t anchor() {
    std::lock_guard<std::mutex> lock(mutex_);
    return anchor_;
  }
  void refuseNext(const std::string& op, fp::Error error, int times = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < times; ++i) {
      refusals_[op].push_back(error);
    }
  }
  std::vector<std::pair<std::string, Json>> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> ops() {
    std::vector<std::string> names;
    for (const auto& [op, args] : calls()) {
      if (op != "invalidateEnumerator") {
        names.push_back(op);
      }
    }
    return names;
  }
  void clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  std::optional<Json> item(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = items_.find(id);
    return found == items_.end() ? std::nullopt : std::optional<Json>(found->second);
  }
  // What the extension had in the contents file at the time of the call, by call number.
  std::vector<std::string> uploaded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploaded_;
  }

 private:
  struct Change {
    std::int64_t anchor;
    std::string id;
    bool deleted;
  };

  void putLocked(const Json& item) {
    const std::string id = item["identifier"];
    if (!items_.count(id)) {
      order_.push_back(id);
    }
    items_[id] = item;
    log_.push_back({++anchor_, id, false});
  }

  fp::client::Reply ok(Json result = nullptr) { return fp::client::Reply{std::move(result), std::nullopt}; }

  fp::client::Reply answer(const std::string& op, const Json& args) {
    if (op == "enumerator") {
      containers_[++enumerators_] = args["container"];
      return ok(Json{{"enumerator", enumerators_}});
    }
    if (op == "currentSyncAnchor") {
      return ok(encodeBase64(markerBytes(anchor_)));
    }
    if (op == "enumerateItems") {
      const std::string container = containers_[args["enumerator"].get<std::int64_t>()];
      const std::string page = *fp::host::decodeBase64(args["page"].get<std::string>());
      const std::int64_t start = page.size() == 8 ? markerValue(page) : 0;
      const std::int64_t size = args.value("suggestedPageSize", std::int64_t{200});
      std::vector<Json> members;
      for (const auto& id : order_) {
        if (container == fp::kWorkingSetContainerItemIdentifier || items_[id]["parent"] == container) {
          members.push_back(items_[id]);
        }
      }
      Json items = Json::array();
      for (std::int64_t i = start; i < start + size && i < static_cast<std::int64_t>(members.size()); ++i) {
        items.push_back(members[static_cast<std::size_t>(i)]);
      }
      const bool more = start + size < static_cast<std::int64_t>(members.size());
      return ok(Json{{"items", items},
                     {"nextPage", more ? Json(encodeBase64(markerBytes(start + size))) : Json()}});
    }
    if (op == "enumerateChanges") {
      const std::int64_t from = markerValue(*fp::host::decodeBase64(args["anchor"].get<std::string>()));
      if (from < expiredBefore_) {
        return fp::client::Reply{nullptr, fp::wire::makeError(fp::kFileProviderErrorDomain,
                                                              fp::code::kSyncAnchorExpired, "expired")};
      }
      Json updated = Json::array();
      Json deleted = Json::array();
      std::set<std::string> seen;
      for (auto it = log_.rbegin(); it != log_.rend() && it->anchor > from; ++it) {
        if (!seen.insert(it->id).second) {
          continue;
        }
        if (it->deleted || !items_.count(it->id)) {
          deleted.push_back(it->id);
        } else {
          updated.insert(updated.begin(), items_[it->id]);
        }
      }
      return ok(Json{{"updated", updated},
                     {"deleted", deleted},
                     {"anchor", encodeBase64(markerBytes(anchor_))},
                     {"moreComing", false}});
    }
    if (op == "createItem" || op == "modifyItem") {
      Json item = op == "createItem" ? args["template"] : args["item"];
      if (op == "createItem") {
        item["identifier"] = "c" + std::to_string(++created_);
      }
      if (args["contents"].is_string()) {
        uploaded_.push_back(kiv::test::readFile(args["contents"].get<std::string>()));
      }
      item["version"] = {{"content", encodeBase64("v" + std::to_string(anchor_ + 1))},
                         {"metadata", encodeBase64("m")}};
      putLocked(item);
      return ok(Json{{"item", item}, {"stillPending", 0}, {"shouldFetchContent", false}});
    }
    if (op == "deleteItem") {
      const std::string id = args["identifier"];
      order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
      items_.erase(id);
      log_.push_back({++anchor_, id, true});
      return ok();
    }
    return ok();
  }

  std::mutex mutex_;
  std::map<std::string, Json> items_;
  std::vector<std::string> order_;
  std::vector<Change> log_;
  std::int64_t anchor_ = 0;
  std::int64_t expiredBefore_ = 0;
  std::int64_t enumerators_ = 0;
  std::int64_t created_ = 0;
  std::map<std::int64_t, std::string> containers_;
  std::map<std::string, std::vector<fp::Error>> refusals_;
  std::vector<std::pair<std::string, Json>> calls_;
  std::vector<std::string> uploaded_;
};

class DomainModelTest : public ::testing::Test {
 protected:
  DomainModelTest() : table_(dir_ / "items.db") {
    fs::create_directories(folder());
    DomainModel::Setup setup;
    setup.domain = "test";
    setup.folder = folder();
    setup.stagingFolder = dir_ / "tmp";
    setup.table = [this](const std::function<void(fp::store::ItemTable&)>& use) {
      std::lock_guard<std::mutex> lock(tableMutex_);
      use(table_);
    };
    setup.link = [this]() -> std::shared_ptr<fp::host::ExtensionLink> { return extension_; };
    setup.schedule = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mutex_);
      scheduled_.push_back({delay, std::move(task)});
    };
    setup.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      logLines_.push_back(line);
    };
    model_ = DomainModel::create(std::move(setup));
  }

  fs::path folder() const { return dir_ / "Drive"; }

  std::optional<fp::Error> sync(const std::string& container = fp::kWorkingSetContainerItemIdentifier) {
    std::promise<std::optional<fp::Error>> answer;
    model_->synchronize(container, [&](std::optional<fp::Error> error) { answer.set_value(error); });
    return waitFor(answer);
  }

  template <class T>
  T waitFor(std::promise<T>& promise) {
    auto future = promise.get_future();
    if (future.wait_for(kiv::test::kWaitTimeout) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      std::abort();
    }
    return future.get();
  }

  // Runs a local edit and waits for its local answer.
  std::optional<fp::Error> edit(const std::function<void(DomainModel::Done)>& start) {
    std::promise<std::optional<fp::Error>> answer;
    start([&](std::optional<fp::Error> error) { answer.set_value(error); });
    return waitFor(answer);
  }

  std::optional<fp::store::ItemRow> rowAt(const std::string& path) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return table_.byPath(path);
  }
  std::vector<fp::store::ItemRow> rows() {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return table_.all();
  }
  bool idle() {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return !table_.anyPendingAtOrBelow("");
  }
  bool dataless(const std::string& path) {
    char value[8];
    return ::getxattr((folder() / path).c_str(), fp::host::kDatalessAttribute, value, sizeof value) >= 0;
  }
  std::vector<std::chrono::milliseconds> delays() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::chrono::milliseconds> result;
    for (const auto& entry : scheduled_) {
      result.push_back(entry.first);
    }
    return result;
  }
  void fireScheduled() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& entry : scheduled_) {
        tasks.push_back(std::move(entry.second));
      }
      scheduled_.clear();
    }
    for (auto& task : tasks) {
      task();
    }
  }
  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return logLines_;
  }

  kiv::test::TempDir dir_;
  std::mutex tableMutex_;
  fp::store::ItemTable table_;
  std::shared_ptr<ModelFakeExtension> extension_ = std::make_shared<ModelFakeExtension>();
  std::mutex mutex_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled_;
  std::vector<std::string> logLines_;
  std::shared_ptr<DomainModel> model_;
};

}  // namespace

namespace {

constexpr char kRoot[] = "NSFileProviderRootContainerItemIdentifier";

TEST_F(DomainModelTest, WorkingSetBecomesPlaceholdersPageByPageAndListingsReportTheirPages) {
  extension_->put(modelItem("10", kRoot, "Docs", true));
  for (int i = 0; i < 449; ++i) {
    extension_->put(
        modelItem(std::to_string(100 + i), i % 2 ? kRoot : "10", "file" + std::to_string(i) + ".txt"));
  }
  ASSERT_EQ(sync(), std::nullopt);

  EXPECT_THAT(extension_->ops(), ElementsAre("enumerator", "currentSyncAnchor", "enumerateItems",
                                             "enumerateItems", "enumerateItems"));
  EXPECT_EQ(rows().size(), 450u);
  EXPECT_TRUE(fs::is_directory(folder() / "Docs"));
  EXPECT_EQ(fs::file_size(folder() / "Docs/file0.txt"), 0u);
  EXPECT_TRUE(dataless("Docs/file0.txt"));
  EXPECT_TRUE(dataless("file1.txt"));
  const auto row = rowAt("file1.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->identifier, "101");
  EXPECT_EQ(row->parent, kRoot);
  EXPECT_FALSE(row->materialized);
  EXPECT_EQ(row->contentVersion, "1");
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    EXPECT_EQ(table_.anchor(fp::kWorkingSetContainerItemIdentifier), markerBytes(extension_->anchor()));
  }

  // A folder's listing goes page by page through its own enumerator until the end.
  for (int i = 0; i < 450; ++i) {
    extension_->put(modelItem("L" + std::to_string(i), "10", "listed" + std::to_string(i)));
  }
  std::promise<std::pair<DomainModel::Listing, std::optional<fp::Error>>> answer;
  model_->list("Docs", std::nullopt, [&](DomainModel::Listing listing, std::optional<fp::Error> error) {
    answer.set_value({std::move(listing), error});
  });
  const auto [listing, error] = waitFor(answer);
  ASSERT_EQ(error, std::nullopt);
  std::vector<std::size_t> counts;
  std::vector<std::optional<std::int64_t>> next;
  for (const auto& page : listing.pages) {
    counts.push_back(page.count);
    next.push_back(page.next ? std::optional<std::int64_t>(markerValue(*page.next)) : std::nullopt);
  }
  // 225 files of the working set and the 450 new ones.
  EXPECT_THAT(counts, ElementsAre(200, 200, 200, 75));
  EXPECT_THAT(next, ElementsAre(200, 400, 600, std::nullopt));
  EXPECT_TRUE(dataless("Docs/listed449"));
}

TEST_F(DomainModelTest, ChangesApplyUpdatesMovesAndTombstonesFromTheStoredAnchor) {
  extension_->put(modelItem("10", kRoot, "Docs", true));
  extension_->put(modelItem("11", "10", "a.txt"));
  extension_->put(modelItem("12", kRoot, "b.txt"));
  extension_->put(modelItem("13", kRoot, "gone.txt"));
  ASSERT_EQ(sync(), std::nullopt);
  // A materialized copy that the next content version replaces by a placeholder again.
  fp::host::Replica(folder()).writeFile("b.txt", "old bytes");
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto row = *table_.byPath("b.txt");
    row.materialized = true;
    table_.put(row);
  }
  extension_->clearCalls();

  extension_->put(modelItem("11", kRoot, "renamed.txt"));  // moved out of Docs and renamed
  extension_->put(modelItem("12", kRoot, "b.txt", false, "2"));
  extension_->put(modelItem("14", "10", "new.txt"));
  extension_->erase("13");
  ASSERT_EQ(sync(), std::nullopt);

  EXPECT_THAT(extension_->ops(), ElementsAre("enumerator", "enumerateChanges"));
  EXPECT_FALSE(fs::exists(folder() / "Docs/a.txt"));
  EXPECT_TRUE(fs::exists(folder() / "renamed.txt"));
  EXPECT_EQ(rowAt("renamed.txt")->identifier, "11");
  EXPECT_EQ(fs::file_size(folder() / "b.txt"), 0u);
  EXPECT_TRUE(dataless("b.txt"));
  EXPECT_FALSE(rowAt("b.txt")->materialized);
  EXPECT_TRUE(dataless("Docs/new.txt"));
  EXPECT_FALSE(fs::exists(folder() / "gone.txt"));
  EXPECT_FALSE(rowAt("gone.txt"));

  // A deleted folder takes what it held along.
  extension_->erase("10");
  ASSERT_EQ(sync(), std::nullopt);
  EXPECT_FALSE(fs::exists(folder() / "Docs"));
  EXPECT_FALSE(rowAt("Docs/new.txt"));
}

TEST_F(DomainModelTest, ExpiredAnchorEnumeratesFromScratchAndResetsTheAnchor) {
  extension_->put(modelItem("11", kRoot, "kept.txt"));
  extension_->put(modelItem("12", kRoot, "vanished.txt"));
  ASSERT_EQ(sync(), std::nullopt);
  // Gone without a tombstone: only a listing from scratch can tell.
  extension_->erase("12", false);
  extension_->put(modelItem("13", kRoot, "new.txt"));
  extension_->expireAnchorsBefore(extension_->anchor());
  extension_->clearCalls();

  ASSERT_EQ(sync(), std::nullopt);
  EXPECT_THAT(extension_->ops(),
              ElementsAre("enumerator", "enumerateChanges", "currentSyncAnchor", "enumerateItems"));
  EXPECT_TRUE(rowAt("kept.txt"));
  EXPECT_TRUE(rowAt("new.txt"));
  EXPECT_FALSE(rowAt("vanished.txt"));
  EXPECT_FALSE(fs::exists(folder() / "vanished.txt"));
  std::lock_guard<std::mutex> lock(tableMutex_);
  EXPECT_EQ(table_.anchor(fp::kWorkingSetContainerItemIdentifier), markerBytes(extension_->anchor()));
}

TEST_F(DomainModelTest, NamesThatAreNotOnePathComponentAreRefusedWithALogLine) {
  const std::string names[] = {
      "", ".", "..", "a/b", "../escape", std::string("nul\0name", 8), std::string(256, 'x')};
  int n = 0;
  for (const auto& name : names) {
    extension_->put(modelItem("bad" + std::to_string(n++), kRoot, name));
  }
  extension_->put(modelItem("20", kRoot, "good.txt"));
  extension_->put(modelItem("21", "unknown-parent", "orphan.txt"));
  ASSERT_EQ(sync(), std::nullopt);

  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].path, "good.txt");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  const auto lines = logLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("refused") != std::string::npos; }),
            static_cast<long>(std::size(names)) + 1);
}

TEST_F(DomainModelTest, LocalEditsBecomeCreationsChangesAndDeletionsInOrder) {
  ASSERT_EQ(edit([&](auto done) { model_->makeFolder("Docs", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("Docs/a.txt", "hello", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("Docs/a.txt", "hello again", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->move("Docs/a.txt", "b.txt", done); }), std::nullopt);
  EXPECT_EQ(kiv::test::readFile(folder() / "b.txt"), "hello again");
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));

  EXPECT_THAT(extension_->ops(), ElementsAre("createItem", "createItem", "modifyItem", "modifyItem"));
  EXPECT_THAT(extension_->uploaded(), ElementsAre("hello", "hello again"));
  const auto calls = extension_->calls();
  EXPECT_EQ(calls[1].second["template"]["parent"], "c1");  // the folder's identifier from its creation
  EXPECT_EQ(calls[3].second["changedFields"], fp::field::kFilename | fp::field::kParentItemIdentifier);
  EXPECT_EQ(calls[3].second["item"]["filename"], "b.txt");
  const auto row = rowAt("b.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->identifier, "c2");
  EXPECT_FALSE(row->dirty);
  EXPECT_EQ(extension_->item("c2").value()["parent"], kRoot);

  ASSERT_EQ(edit([&](auto done) { model_->remove("Docs", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_EQ(extension_->calls().back().first, "deleteItem");
  EXPECT_EQ(extension_->calls().back().second["identifier"], "c1");
  EXPECT_FALSE(rowAt("Docs"));
  EXPECT_FALSE(fs::exists(folder() / "Docs"));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(DomainModelTest, BadLocalEditsAreRefusedAtOnce) {
  ASSERT_EQ(edit([&](auto done) { model_->makeFolder("Docs", done); }), std::nullopt);
  fs::create_symlink(dir_.path(), folder() / "link");
  struct Case {
    std::function<void(DomainModel::Done)> start;
    std::int64_t code;
  };
  const Case cases[] = {
      {[&](auto done) { model_->makeFolder("Docs", done); }, fp::code::kFileWriteFileExists},
      {[&](auto done) { model_->makeFolder("../out", done); }, fp::code::kFileWriteInvalidFileName},
      {[&](auto done) { model_->writeFile("/abs", "x", done); }, fp::code::kFileWriteInvalidFileName},
      {[&](auto done) { model_->writeFile("missing/a", "x", done); }, fp::code::kNoSuchFile},
      {[&](auto done) { model_->writeFile("link/a", "x", done); }, fp::code::kNoSuchFile},
      {[&](auto done) { model_->writeFile("link", "x", done); }, fp::code::kFileWriteFileExists},
      {[&](auto done) { model_->move("Docs", "Docs/inside", done); }, fp::code::kFileWriteInvalidFileName},
      {[&](auto done) { model_->move("nothing", "else", done); }, fp::code::kNoSuchFile},
      {[&](auto done) { model_->remove("nothing", done); }, fp::code::kNoSuchFile},
  };
  for (const auto& c : cases) {
    const auto error = edit(c.start);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code) << error->description;
  }
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
}

TEST_F(DomainModelTest, UnreachableExtensionIsRetriedWithGrowingBoundedBackOff) {
  extension_->put(modelItem("12", kRoot, "b.txt"));
  ASSERT_EQ(sync(), std::nullopt);
  extension_->clearCalls();
  const fp::Error unreachable{fp::kFileProviderErrorDomain, fp::code::kServerUnreachable, "later"};
  extension_->refuseNext("deleteItem", unreachable, 9);

  ASSERT_EQ(edit([&](auto done) { model_->remove("b.txt", done); }), std::nullopt);
  std::vector<std::chrono::milliseconds> seen;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    ASSERT_TRUE(kiv::test::waitUntil([&] { return delays().size() == 1; }));
    seen.push_back(delays()[0]);
    // Nothing goes out again before the back-off passes.
    EXPECT_EQ(extension_->ops().size(), static_cast<std::size_t>(attempt));
    fireScheduled();
  }
  using ms = std::chrono::milliseconds;
  EXPECT_THAT(
      seen, ElementsAre(ms(1000), ms(2000), ms(4000), ms(8000), ms(16000), ms(32000), ms(60000), ms(60000)));
  // A resolved error retries at once; the back-off of the last answer is then void.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return delays().size() == 1; }));
  EXPECT_FALSE(idle());
  model_->errorResolved();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  fireScheduled();
  EXPECT_EQ(extension_->ops().size(), 10u);
  EXPECT_FALSE(rowAt("b.txt"));
  EXPECT_FALSE(extension_->item("12"));
}

TEST_F(DomainModelTest, OtherRefusalsAreKeptPerItemAndTheQueueGoesOn) {
  extension_->refuseNext("createItem",
                         fp::Error{fp::kFileProviderErrorDomain, fp::code::kFilenameCollision, "taken"});
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("refused.txt", "x", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("fine.txt", "y", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));

  const auto refused = rowAt("refused.txt");
  ASSERT_TRUE(refused);
  const auto kept = fp::wire::errorFromJson(Json::parse(refused->refusal));
  EXPECT_EQ(kept.code, fp::code::kFilenameCollision);
  EXPECT_EQ(kept.description, "taken");
  EXPECT_TRUE(refused->dirty);
  EXPECT_EQ(rowAt("fine.txt")->refusal, "");
  EXPECT_TRUE(delays().empty());

  // The next change of the item clears what was kept and goes out again.
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("refused.txt", "z", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_EQ(rowAt("refused.txt")->refusal, "");
}

TEST_F(DomainModelTest, DisconnectedDomainMakesNoCallsUntilReconnected) {
  model_->setConnected(false, "maintenance");
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("a.txt", "x", done); }), std::nullopt);
  const auto error = sync();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, fp::code::kServerUnreachable);
  EXPECT_TRUE(extension_->calls().empty());
  EXPECT_FALSE(idle());

  model_->setConnected(true);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_THAT(extension_->ops(), ElementsAre("createItem"));
}

}  // namespace
