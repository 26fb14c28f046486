#include "platform/fileprovider/host/domainmodel.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/host/hosttestsupport.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;

namespace {

using fp::host::DomainModel;
using fp::wire::Json;
using kiv::test::FakeExtensionLink;
using kiv::test::markerBytes;
using kiv::test::markerValue;
using kiv::test::modelItem;
using ::testing::ElementsAre;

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
      if (++tableUses_ == failingTableUse_) {
        throw std::runtime_error("the disk is full");
      }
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
  // The model's use of the table that fails (counted from 1 under tableMutex_); 0 for none.
  int tableUses_ = 0;
  int failingTableUse_ = 0;
  std::shared_ptr<FakeExtensionLink> extension_ = std::make_shared<FakeExtensionLink>();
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
  // Evicted by its update, as its policy says (a file kept present is fetched again instead).
  Json updated = modelItem("12", kRoot, "b.txt", false, "2");
  updated["contentPolicy"] = static_cast<int>(fp::ContentPolicy::DownloadLazilyAndEvictOnRemoteUpdate);
  extension_->put(updated);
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

TEST_F(DomainModelTest, ContentPoliciesFetchKeptFilesAndRefreshOrEvictUpdatedOnes) {
  const auto withPolicy = [](Json item, fp::ContentPolicy policy) {
    item["contentPolicy"] = static_cast<int>(policy);
    return item;
  };
  const auto fetched = [this] {
    std::set<std::string> ids;
    for (const auto& [op, args] : extension_->calls()) {
      if (op == "fetchContents") {
        ids.insert(args.value("identifier", ""));
      }
    }
    return ids;
  };
  constexpr auto kKept = fp::ContentPolicy::DownloadEagerlyAndKeepDownloaded;
  constexpr auto kEvicted = fp::ContentPolicy::DownloadLazilyAndEvictOnRemoteUpdate;
  extension_->put(withPolicy(modelItem("10", kRoot, "Kept", true), kKept));
  extension_->put(modelItem("11", "10", "inside.txt"));  // takes its folder's policy
  extension_->put(withPolicy(modelItem("12", "10", "own.txt"), fp::ContentPolicy::DownloadLazily));
  extension_->put(withPolicy(modelItem("13", kRoot, "eager.txt"), kKept));
  extension_->put(modelItem("14", kRoot, "lazy.txt"));
  extension_->put(withPolicy(modelItem("15", kRoot, "evicted.txt"), kEvicted));
  ASSERT_EQ(sync(), std::nullopt);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return fetched().size() >= 2; }));
  EXPECT_EQ(fetched(), (std::set<std::string>{"11", "13"}));

  // Both were present when the cloud changed them.
  for (const char* path : {"lazy.txt", "evicted.txt"}) {
    fp::host::Replica(folder()).writeFile(path, "old bytes");
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto row = *table_.byPath(path);
    row.materialized = true;
    table_.put(row);
  }
  extension_->clearCalls();
  extension_->put(modelItem("14", kRoot, "lazy.txt", false, "2"));
  extension_->put(withPolicy(modelItem("15", kRoot, "evicted.txt", false, "2"), kEvicted));
  ASSERT_EQ(sync(), std::nullopt);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !fetched().empty(); }));
  EXPECT_EQ(fetched(), (std::set<std::string>{"14"}));
  EXPECT_TRUE(dataless("evicted.txt"));
  EXPECT_FALSE(rowAt("evicted.txt")->materialized);
  // The fake hands over no file: each of the three fetches ends with that line.
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    const auto lines = logLines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
             return line.rfind("the extension handed over no file", 0) == 0;
           }) == 3;
  }));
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

TEST_F(DomainModelTest, ExpiredPageStartsTheListingAgainOnce) {
  for (int i = 0; i < 450; ++i) {
    extension_->put(modelItem(std::to_string(100 + i), kRoot, "f" + std::to_string(i)));
  }
  const auto listRoot = [&] {
    std::promise<std::pair<DomainModel::Listing, std::optional<fp::Error>>> answer;
    model_->list("", std::nullopt, [&](DomainModel::Listing listing, std::optional<fp::Error> error) {
      answer.set_value({std::move(listing), error});
    });
    return waitFor(answer);
  };
  extension_->expireNextPages(1);
  const auto [listing, error] = listRoot();
  ASSERT_EQ(error, std::nullopt);
  EXPECT_EQ(listing.pages.size(), 3u);
  EXPECT_EQ(listing.items.size(), 450u);

  // Pages that keep expiring end the listing with the error.
  extension_->expireNextPages(2);
  const auto [again, expired] = listRoot();
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->code, fp::code::kPageExpired);

  // The working set's listing from scratch starts again too.
  extension_->expireNextPages(1);
  ASSERT_EQ(sync(), std::nullopt);
  EXPECT_EQ(rows().size(), 450u);
}

TEST_F(DomainModelTest, AFolderListingDeletesWhatItNoLongerListsButLocalChanges) {
  extension_->put(modelItem("10", kRoot, "Docs", true));
  extension_->put(modelItem("11", "10", "kept.txt"));
  extension_->put(modelItem("12", "10", "vanished.txt"));
  extension_->put(modelItem("13", "10", "edited.txt"));
  extension_->put(modelItem("14", kRoot, "elsewhere.txt"));
  ASSERT_EQ(sync(), std::nullopt);
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto edited = table_.byPath("Docs/edited.txt");
    ASSERT_TRUE(edited);
    edited->dirty = true;
    table_.put(*edited);
  }
  for (const char* id : {"12", "13", "14"}) {
    extension_->erase(id, false);
  }
  std::promise<std::optional<fp::Error>> answer;
  model_->list("Docs", std::nullopt,
               [&](DomainModel::Listing, std::optional<fp::Error> error) { answer.set_value(error); });
  ASSERT_EQ(waitFor(answer), std::nullopt);
  EXPECT_TRUE(rowAt("Docs/kept.txt"));
  EXPECT_FALSE(rowAt("Docs/vanished.txt"));
  EXPECT_FALSE(fs::exists(folder() / "Docs/vanished.txt"));
  EXPECT_TRUE(rowAt("Docs/edited.txt"));
  EXPECT_TRUE(rowAt("elsewhere.txt"));  // not the folder's
}

TEST_F(DomainModelTest, AListingThatFailsWhileItsNextPageIsAskedForAnswersOnceAndDropsThatPage) {
  for (int i = 0; i < 650; ++i) {
    extension_->put(modelItem(std::to_string(100 + i), kRoot, "f" + std::to_string(i)));
  }
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    tableUses_ = 0;
    failingTableUse_ = 2;  // taking in the second page
  }
  std::mutex answered;
  int answers = 0;
  std::promise<std::optional<fp::Error>> answer;
  model_->list("", std::nullopt, [&](DomainModel::Listing, std::optional<fp::Error> error) {
    std::lock_guard<std::mutex> lock(answered);
    if (++answers == 1) {
      answer.set_value(error);
    }
  });
  const auto error = waitFor(answer);
  ASSERT_TRUE(error);
  EXPECT_NE(error->description.find("the disk is full"), std::string::npos);

  // The third page was asked for before the second was taken in. A call made after the answer
  // comes back after that page's answer, which was dropped: no page is taken in or asked for.
  std::promise<fp::client::Reply> later;
  model_->call("isInteractionSuppressed", Json{{"identifier", "100"}},
               [&](fp::client::Reply reply) { later.set_value(std::move(reply)); });
  waitFor(later);
  const auto ops = extension_->ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "enumerateItems"), 3);
  EXPECT_EQ(rows().size(), 200u);
  std::lock_guard<std::mutex> lock(answered);
  EXPECT_EQ(answers, 1);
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
  // The root, which an extension may list as its own child, is passed over without a word.
  extension_->put(modelItem(kRoot, kRoot, "Kiv"));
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
  // Each edit answered by the extension before the next: one call each.
  const auto settled = [&](std::optional<fp::Error> error) {
    return !error && kiv::test::waitUntil([&] { return idle(); });
  };
  ASSERT_TRUE(settled(edit([&](auto done) { model_->makeFolder("Docs", done); })));
  ASSERT_TRUE(settled(edit([&](auto done) { model_->writeFile("Docs/a.txt", "hello", done); })));
  ASSERT_TRUE(settled(edit([&](auto done) { model_->writeFile("Docs/a.txt", "hello again", done); })));
  ASSERT_TRUE(settled(edit([&](auto done) { model_->move("Docs/a.txt", "b.txt", done); })));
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

TEST_F(DomainModelTest, AnAdoptedFolderGoesToTheExtensionParentsFirst) {
  fs::create_directories(folder() / "Desktop-host" / "notes");
  std::ofstream(folder() / "Desktop-host" / "notes" / "todo.txt") << "call back";
  fs::create_symlink("/etc", folder() / "Desktop-host" / "elsewhere");
  ASSERT_EQ(edit([&](auto done) { model_->adoptFolder("Desktop-host", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));

  EXPECT_THAT(extension_->ops(), ElementsAre("createItem", "createItem", "createItem"));
  EXPECT_THAT(extension_->uploaded(), ElementsAre("call back"));
  const auto calls = extension_->calls();
  EXPECT_EQ(calls[0].second["template"]["parent"], kRoot);
  EXPECT_EQ(calls[1].second["template"]["parent"], "c1");
  EXPECT_EQ(calls[2].second["template"]["parent"], "c2");
  EXPECT_FALSE(rowAt("Desktop-host/elsewhere"));
  // Adopted once: the folder is the domain's now.
  EXPECT_EQ(edit([&](auto done) { model_->adoptFolder("Desktop-host", done); })->code,
            fp::code::kFileWriteFileExists);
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

TEST_F(DomainModelTest, ARetriedWriteStagesItsContentsAgain) {
  // The extension takes the staged copy with the call it then answers -1004; the retry must not
  // send a path that is gone.
  extension_->refuseNext("createItem",
                         fp::Error{fp::kFileProviderErrorDomain, fp::code::kServerUnreachable, "later"});
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("again.txt", "hello", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return delays().size() == 1; }));
  fireScheduled();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_THAT(extension_->uploaded(), ElementsAre("hello"));
  EXPECT_EQ(rowAt("again.txt")->refusal, "");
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

TEST_F(DomainModelTest, OtherItemsChangesGoOutSideBySideAnItemsOwnOneAtATime) {
  extension_->holdAnswers();
  ASSERT_EQ(edit([&](auto done) { model_->makeFolder("Docs", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("a.txt", "1", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("b.txt", "2", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("Docs/c.txt", "3", done); }), std::nullopt);
  // The folder's, a's and b's creations are out together; c waits for its folder.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return extension_->calls().size() == 3; }));
  // a's second change waits for its first; c's second contents join its waiting creation.
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("a.txt", "1 again", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("Docs/c.txt", "3 again", done); }), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(extension_->calls().size(), 3u);

  extension_->releaseAnswers();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_THAT(extension_->ops(), ::testing::UnorderedElementsAre("createItem", "createItem", "createItem",
                                                                 "createItem", "modifyItem"));
  EXPECT_THAT(extension_->uploaded(), ::testing::UnorderedElementsAre("1", "2", "3 again", "1 again"));
  for (const auto& [op, args] : extension_->calls()) {
    if (op == "createItem" && args["template"]["filename"] == "c.txt") {
      EXPECT_EQ(args["template"]["parent"], "c1");  // the folder's, from its creation
    }
    if (op == "modifyItem") {
      EXPECT_EQ(args["item"]["identifier"], "c2");  // a's, from its creation
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "a staged copy was left";
}

TEST_F(DomainModelTest, AtMostSoManyChangesAreOutAtOnceAndAFreedNameIsTakenAfterwards) {
  extension_->put(modelItem("12", kRoot, "f"));
  ASSERT_EQ(sync(), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->makeFolder("Many", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  extension_->clearCalls();
  extension_->holdAnswers();
  ASSERT_EQ(edit([&](auto done) { model_->remove("f", done); }), std::nullopt);
  // A new f must not reach the extension before the old one's deletion: their names would collide.
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("f", "new", done); }), std::nullopt);
  const std::size_t many = DomainModel::kMaxOperationsOut + 8;
  for (std::size_t i = 0; i < many; ++i) {
    ASSERT_EQ(edit([&](auto done) { model_->writeFile("Many/" + std::to_string(i), "x", done); }),
              std::nullopt);
  }
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return extension_->calls().size() == DomainModel::kMaxOperationsOut; }));
  EXPECT_EQ(extension_->calls()[0].first, "deleteItem");
  for (const auto& [op, args] : extension_->calls()) {
    EXPECT_FALSE(op == "createItem" && args["template"]["filename"] == "f");
  }
  extension_->releaseAnswers();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_EQ(extension_->ops().size(), many + 2);
  EXPECT_EQ(kiv::test::readFile(folder() / "f"), "new");
  EXPECT_NE(rowAt("f")->identifier, "12");
}

TEST_F(DomainModelTest, AFileRenamedOverAnotherGivesItItsContentsAndGoes) {
  extension_->put(modelItem("12", kRoot, "report.txt"));
  ASSERT_EQ(sync(), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile(".report.txt.swp", "saved once", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  extension_->clearCalls();

  ASSERT_EQ(edit([&](auto done) { model_->replace(".report.txt.swp", "report.txt", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_THAT(extension_->ops(), ::testing::UnorderedElementsAre("modifyItem", "deleteItem"));
  EXPECT_THAT(extension_->uploaded(), ::testing::Contains("saved once"));
  for (const auto& [op, args] : extension_->calls()) {
    if (op == "modifyItem") {
      EXPECT_EQ(args["item"]["identifier"], "12");
      EXPECT_TRUE((args["changedFields"].get<std::uint64_t>() & fp::field::kContents) != 0);
    } else {
      EXPECT_EQ(args["identifier"], "c1");  // the saved file's own item
    }
  }
  EXPECT_EQ(kiv::test::readFile(folder() / "report.txt"), "saved once");
  EXPECT_FALSE(fs::exists(folder() / ".report.txt.swp"));
  EXPECT_FALSE(rowAt(".report.txt.swp"));
  EXPECT_EQ(rowAt("report.txt")->identifier, "12");

  // A saved file the extension never heard of goes without a word to it.
  model_->setConnected(false, "away");
  ASSERT_EQ(edit([&](auto done) { model_->writeFile(".report.txt.swp", "saved twice", done); }),
            std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->replace(".report.txt.swp", "report.txt", done); }), std::nullopt);
  extension_->clearCalls();
  model_->setConnected(true);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_THAT(extension_->ops(), ElementsAre("modifyItem"));
  EXPECT_EQ(extension_->item("12").value()["filename"], "report.txt");

  const auto error = edit([&](auto done) { model_->replace("missing", "report.txt", done); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, fp::code::kNoSuchFile);
}

// A listing asked for before the extension answered a local change, answered after it, tells of
// the item as it was: the local file stays as the user left it, its bytes and its name.
TEST_F(DomainModelTest, AListingOlderThanALocalChangesAnswerLeavesTheChangedFileAlone) {
  extension_->put(modelItem("12", kRoot, "report.txt"));
  ASSERT_EQ(sync(), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile(".report.txt.swp", "first", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("hello.txt", "hi", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));

  const auto called = [&](const std::string& op) {
    const auto ops = extension_->ops();
    return std::find(ops.begin(), ops.end(), op) != ops.end();
  };
  struct Case {
    const char* what;
    std::function<void(DomainModel::Done)> edit;
    const char* op;
    const char* path;   // where the file is afterwards
    const char* bytes;  // what it holds
    const char* gone;   // where it is no more, if anywhere
  };
  const std::vector<Case> cases = {
      {"rewritten", [&](auto done) { model_->writeFile(".report.txt.swp", "second", done); }, "modifyItem",
       ".report.txt.swp", "second", nullptr},
      {"renamed", [&](auto done) { model_->move("hello.txt", "greeting.txt", done); }, "modifyItem",
       "greeting.txt", "hi", "hello.txt"},
      {"created", [&](auto done) { model_->writeFile("new.txt", "fresh", done); }, "createItem", "new.txt",
       "fresh", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    extension_->clearCalls();
    extension_->holdAnswers();
    std::promise<std::optional<fp::Error>> listed;
    model_->list("", std::nullopt,
                 [&](DomainModel::Listing, std::optional<fp::Error> error) { listed.set_value(error); });
    ASSERT_TRUE(kiv::test::waitUntil([&] { return called("enumerator"); }));
    extension_->releaseAnswersTo("enumerator");
    // The page is made now, before the edit; its answer waits.
    ASSERT_TRUE(kiv::test::waitUntil([&] { return called("enumerateItems"); }));
    ASSERT_EQ(edit(c.edit), std::nullopt);
    ASSERT_TRUE(kiv::test::waitUntil([&] { return called(c.op); }));
    extension_->releaseAnswersTo(c.op);
    ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
    extension_->releaseAnswers();
    ASSERT_EQ(waitFor(listed), std::nullopt);

    const auto row = rowAt(c.path);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->materialized);
    EXPECT_FALSE(dataless(c.path));
    EXPECT_EQ(kiv::test::readFile(folder() / c.path), c.bytes);
    if (c.gone) {
      EXPECT_FALSE(rowAt(c.gone));
      EXPECT_FALSE(fs::exists(folder() / c.gone));
    }
  }
  // The editor's save goes on: the file written is there to take the other's place, even while
  // the other's last change is still on its way; the save follows it.
  extension_->clearCalls();
  extension_->holdAnswers();
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("report.txt", "draft", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return called("modifyItem"); }));
  ASSERT_EQ(edit([&](auto done) { model_->replace(".report.txt.swp", "report.txt", done); }), std::nullopt);
  EXPECT_EQ(kiv::test::readFile(folder() / "report.txt"), "second");
  extension_->releaseAnswers();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  const auto uploaded = extension_->uploaded();
  ASSERT_GE(uploaded.size(), 2u);
  EXPECT_THAT(std::vector(uploaded.end() - 2, uploaded.end()), ElementsAre("draft", "second"));

  // The next listing, asked for after the answers, is taken in whole.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  auto renamed = extension_->item(rowAt("new.txt")->identifier).value();
  renamed["filename"] = "renamed.txt";
  extension_->put(renamed);
  std::promise<std::optional<fp::Error>> again;
  model_->list("", std::nullopt,
               [&](DomainModel::Listing, std::optional<fp::Error> error) { again.set_value(error); });
  ASSERT_EQ(waitFor(again), std::nullopt);
  EXPECT_FALSE(rowAt("new.txt"));
  EXPECT_EQ(kiv::test::readFile(folder() / "renamed.txt"), "fresh");
}

TEST_F(DomainModelTest, FilesCarryTheirModificationTimes) {
  const auto setModified = [&](const std::string& path, time_t seconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder() / path).c_str(), times, 0), 0);
  };
  const auto modifiedOf = [&](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat((folder() / path).c_str(), &st), 0);
    return st.st_mtime;
  };
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("a.txt", "one", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  const auto created = extension_->calls().back().second;
  EXPECT_EQ(std::floor(created["template"]["modified"].get<double>()),
            static_cast<double>(modifiedOf("a.txt")));
  EXPECT_TRUE((created["fields"].get<std::uint64_t>() & fp::field::kContentModificationDate) != 0);

  // Written in place, then only touched: each change carries the file's time.
  std::ofstream(folder() / "a.txt") << "two";
  setModified("a.txt", 1500000000);
  ASSERT_EQ(edit([&](auto done) { model_->writtenInPlace("a.txt", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  auto changed = extension_->calls().back().second;
  EXPECT_EQ(changed["item"]["modified"], 1500000000.0);
  EXPECT_EQ(changed["changedFields"], fp::field::kContents | fp::field::kContentModificationDate);
  setModified("a.txt", 1600000000);
  ASSERT_EQ(edit([&](auto done) { model_->timesChanged("a.txt", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  changed = extension_->calls().back().second;
  EXPECT_EQ(changed["item"]["modified"], 1600000000.0);
  EXPECT_EQ(changed["changedFields"], fp::field::kContentModificationDate);
  EXPECT_TRUE(changed["contents"].is_null());

  // A file not fetched shows the time the extension reports of it, and so does its fetched copy.
  auto remote = modelItem("12", kRoot, "remote.txt");
  remote["modified"] = 1400000000.0;
  extension_->put(remote);
  ASSERT_EQ(sync(), std::nullopt);
  EXPECT_TRUE(dataless("remote.txt"));
  EXPECT_EQ(modifiedOf("remote.txt"), 1400000000);
}

// A folder that changes all the time is listed again after a rest; a request made meanwhile is
// answered by a listing that started after it.
TEST_F(DomainModelTest, AFolderAskedForAgainAtOnceIsListedAgainAfterItsRest) {
  extension_->put(modelItem("10", kRoot, "Docs", true));
  ASSERT_EQ(sync(), std::nullopt);
  extension_->put(modelItem("11", "10", "a.txt"));
  ASSERT_EQ(sync("10"), std::nullopt);
  extension_->put(modelItem("12", "10", "b.txt"));
  std::promise<std::optional<fp::Error>> first;
  std::promise<std::optional<fp::Error>> second;
  model_->synchronize("10", [&](std::optional<fp::Error> error) { first.set_value(error); });
  model_->synchronize("10", [&](std::optional<fp::Error> error) { second.set_value(error); });
  EXPECT_EQ(waitFor(first), std::nullopt);
  EXPECT_EQ(waitFor(second), std::nullopt);
  EXPECT_TRUE(rowAt("Docs/a.txt"));
  EXPECT_TRUE(rowAt("Docs/b.txt"));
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
