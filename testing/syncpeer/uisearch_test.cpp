// The stand-in's answers to the menu-bar application's searches and item questions, from an
// index of its own, with the answers caught instead of sent.
#include "testing/syncpeer/uisearch.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace kiv::peers::cloud {
namespace {

using nlohmann::json;

// Runs a UiSearch over an in-memory index and records each call it sends. The index needs no lock,
// because UiSearch reads the entries on the thread that asks; only the sending happens on the
// queue, so `sent` is shared and guarded by `mutex`.
struct UiSearchAnswers : ::testing::Test {
  CloudIndex index;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json> sent;
  // Declared last so that it is destroyed first: its callbacks use the members above.
  std::unique_ptr<UiSearch> search;

  void SetUp() override {
    index.put({.path = "Docs", .folder = true});
    index.put({.path = "Docs/Plans", .folder = true});
    index.put({.path = "Docs/Plans/Report B.txt", .size = 7, .modified = 1700000000});
    index.put({.path = "report a.txt", .size = 3});
    index.put({.path = "notes.md"});
    // 25 matches overflow a page of 20, which leaves a second page of 5.
    for (int i = 0; i < 25; ++i) {
      index.put({.path = "Docs/weekly-" + std::to_string(100 + i) + ".txt"});
    }
    search = std::make_unique<UiSearch>(
        "/home/u/Kiv", [this] { return index.entries(); },
        [this](const std::string& method, const json& args) {
          std::lock_guard<std::mutex> lock(mutex);
          sent.push_back({{"method", method}, {"args", args}});
          changed.notify_all();
          return json();
        });
  }
  // The names of the n-th answer's results, once it came.
  std::vector<std::string> page(std::size_t n) {
    // `n` counts from zero over all answers of the test, not per search. A timeout records a
    // failure and returns an empty list, so a test expecting an empty page still fails if no
    // answer comes.
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() > n; }));
    std::vector<std::string> names;
    if (sent.size() > n) {
      EXPECT_EQ(sent[n]["method"], "searchResponse");
      for (const auto& item : sent[n]["args"]["searchResults"]["results"]) {
        names.push_back(item["name"]);
      }
    }
    return names;
  }
  static kiv::ItemIdentifier folder(const std::string& id) {
    kiv::ItemIdentifier out;
    out.__set_id(id);
    out.__set_itemType(1);
    out.__set_fileSystem(1);
    return out;
  }
};

TEST_F(UiSearchAnswers, NamesMatchingIgnoringCaseComeInPagesUnderTheSearchsId) {
  search->search(5, "REPORT", folder("0"), 20);
  // Matches keep the index's path order, where "Docs/..." sorts before "report a.txt" because
  // uppercase letters come first in byte order.
  EXPECT_EQ(page(0), (std::vector<std::string>{"Report B.txt", "report a.txt"}));
  // `sent` is read without the lock here, which holds only because page(0) has already seen the
  // one answer asked for.
  EXPECT_EQ(sent[0]["args"]["requestId"], 5);
  const json first = sent[0]["args"]["searchResults"]["results"][0];
  EXPECT_EQ(first["path"], json::array({"Docs", "Plans"}));
  EXPECT_EQ(first["pathIds"].size(), 2u);
  EXPECT_EQ(first["id"]["itemType"], 0);
  EXPECT_EQ(first["id"]["fileSystem"], 1);
  EXPECT_EQ(first["parentName"], "Plans");

  search->search(6, "weekly", folder("0"), 20);
  EXPECT_EQ(page(1).size(), 20u);
  EXPECT_TRUE(search->searchMore(6, 20));
  EXPECT_EQ(page(2).size(), 5u);
  // A search that has run out is still kept, so asking again succeeds and brings an empty page;
  // only an id that is not kept returns false.
  EXPECT_TRUE(search->searchMore(6, 20));
  EXPECT_TRUE(page(3).empty());
  EXPECT_FALSE(search->searchMore(99, 20));
}

TEST_F(UiSearchAnswers, ResultsCarryTheHiddenStatesKept) {
  search->search(1, "report", folder("0"), 20);
  EXPECT_EQ(page(0).size(), 2u);
  EXPECT_EQ(sent[0]["args"]["searchResults"]["results"][1]["hiddenState"], 0);
  const std::string hidden = index.byPath("report a.txt")->kivId;
  // States are looked up when a page is built, so the callback affects the second search while the
  // answer already caught keeps its 0.
  search->setHiddenStates([hidden](const std::string& kivId) { return kivId == hidden ? 2 : 0; });
  search->search(2, "report", folder("0"), 20);
  EXPECT_EQ(page(1), (std::vector<std::string>{"Report B.txt", "report a.txt"}));
  EXPECT_EQ(sent[1]["args"]["searchResults"]["results"][0]["hiddenState"], 0);
  EXPECT_EQ(sent[1]["args"]["searchResults"]["results"][1]["hiddenState"], 2);
}

TEST_F(UiSearchAnswers, AFolderScopesTheSearchAndAnUnknownFolderFindsNothing) {
  const std::string plans = index.byPath("Docs/Plans")->kivId;
  // The scope becomes "Docs/Plans/", which leaves out the top-level "report a.txt".
  search->search(1, "report", folder(plans), 20);
  EXPECT_EQ(page(0), std::vector<std::string>{"Report B.txt"});
  search->search(2, "report", folder("no-such-folder"), 20);
  EXPECT_TRUE(page(1).empty());
  // An empty term finds nothing even in the root, although it is a substring of each name.
  search->search(3, "", folder("0"), 20);
  EXPECT_TRUE(page(2).empty());
}

TEST_F(UiSearchAnswers, HeldAnswersWaitAndGoInOrder) {
  search->hold();
  // search() builds its answer before returning, so both answers are already waiting, in this
  // order, when release() runs. Each term matches a single file, which makes the order visible.
  search->search(1, "report a", folder("0"), 20);
  search->search(2, "notes", folder("0"), 20);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(sent.empty());
  }
  search->release();
  EXPECT_EQ(page(0), std::vector<std::string>{"report a.txt"});
  EXPECT_EQ(page(1), std::vector<std::string>{"notes.md"});
}

TEST_F(UiSearchAnswers, ItemInfoAnswersOnlyForIndexedPathsBelowTheDrive) {
  struct Case {
    std::string path;
    std::optional<std::string> name;  // of the item found
  };
  // The drive folder need not exist, since paths are compared as text. "Kivx" and "Kiv-other"
  // share the root's leading characters and would pass a plain prefix test, and a ".." is accepted
  // as long as the normalized path stays below the root.
  const Case cases[] = {
      {"/home/u/Kiv/Docs/Plans", "Plans"},
      {"/home/u/Kiv/Docs//Plans/", "Plans"},
      {"/home/u/Kiv", "Kiv"},
      {"/home/u/Kiv/Docs/../notes.md", "notes.md"},
      {"/home/u/Kiv/missing", std::nullopt},
      {"/home/u/Kiv/../Kiv-other/Docs", std::nullopt},
      {"/home/u/Kivx/Docs", std::nullopt},
      {"/etc", std::nullopt},
      {"Docs", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = search->itemInfo(c.path);
    if (c.name) {
      EXPECT_EQ(result.errorCode, 0);
      EXPECT_EQ(result.item.name, *c.name);
    } else {
      EXPECT_NE(result.errorCode, 0);
      EXPECT_FALSE(result.__isset.item);
    }
  }
  // The drive's root answers with the fixed id "0", the same id that makes a search cover the
  // whole cloud.
  EXPECT_EQ(search->itemInfo("/home/u/Kiv").item.id.id, "0");
  EXPECT_EQ(search->itemInfo("/home/u/Kiv/Docs").item.id.itemType, 1);
}

}  // namespace
}  // namespace kiv::peers::cloud
