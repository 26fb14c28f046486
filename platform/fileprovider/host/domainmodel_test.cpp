// The domain model's enumeration: working set, folder listings and runs of changes into the table
// and the replica, and what they make of the user's local changes.
#include "platform/fileprovider/host/domainmodel.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/host/domainmodeltestsupport.h"
#include "platform/fileprovider/host/hosttestsupport.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;

namespace kiv::test {
namespace {

using ::testing::ElementsAre;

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
}  // namespace kiv::test
