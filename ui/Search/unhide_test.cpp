// Unhiding from search against the stand-in sync application over a real socket: the states asked
// for, the folders fetched, the one write and the two metrics; and every way an unhide is
// abandoned without writing.
#include "ui/Search/unhide.h"

#include <gtest/gtest.h>

#include "ui/Search/itemtestsupport.h"

namespace kiv::ui {
namespace {

using test::itemInfo;

// The tests set the clock by hand, and `unhidden` collects what the controller reports after a
// successful write. The harness is declared first because the controller is built from its link.
struct UnhideTest : ::testing::Test {
  test::ItemHarness h;
  double clock = 100;
  std::vector<ItemInfo> unhidden;
  std::shared_ptr<UnhideController> unhide = std::make_shared<UnhideController>(
      h.link(), [this](const ItemInfo& item) { unhidden.push_back(item); }, [this] { return clock; });
  // A file in folder C inside folder B inside folder A.
  ItemInfo item = itemInfo("x", 0, "Notes.TXT", 2, {"A", "B", "C"});

  // Keeps just the calls that read or write states and fetch folders, so other traffic does not
  // disturb the comparison.
  std::vector<std::string> hiddenStateCalls() {
    return h.calls({"getHiddenStates", "getFolderChildren", "writeHiddenStatesSyncNoMetrics"});
  }
  // Code 0 is a successful answer. With `fetchRequired` set, the controller treats the list as
  // incomplete and goes on waiting.
  static uiipc::FolderChildrenResults children(const std::vector<ItemInfo>& items, std::int32_t code = 0,
                                               bool fetchRequired = false) {
    uiipc::FolderChildrenResults results;
    results.__set_code(static_cast<uiipc::FolderChildrenReturnCode::type>(code));
    results.__set_results(items);
    results.__set_folderFetchRequired(fetchRequired);
    return results;
  }
  // The id of the last folder request for `folder`.
  std::int32_t folderRequest(const std::string& folder) {
    const auto requests = h.sync.handler().requests();
    // Searched from the newest back, because a folder may have been asked for in an earlier case
    // or by another unhide.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      const auto& line = *it;
      const auto space = line.rfind(' ');
      if (line.rfind("getFolderChildren ", 0) == 0 && line.substr(space + 1) == folder) {
        // The prefix with its space is 18 characters long. In "getFolderChildren 12 B" the last
        // space is at 20, so two characters from 18 on give 12.
        return std::stoi(line.substr(18, space - 18));
      }
    }
    return -1;
  }
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> metrics() {
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> out;
    for (const auto& m : h.metrics()) {
      // Name, type and value are joined into one text, so a whole metric compares in one step, as
      // in "HIDE_UNHIDE_ACTION 0 1".
      out.emplace_back(m.name + " " + std::to_string(m.type) + " " + std::to_string(m.value), m.params);
    }
    return out;
  }
};

TEST_F(UnhideTest, AnItemBelowAHiddenFolderHidesItsFoldersOtherChildren) {
  // B is the first hidden folder (2) and A above it is only mixed (1), so B and C are fetched but
  // A is not.
  h.sync.handler().setHiddenStates({{"A", 1}, {"B", 2}, {"C", 1}});
  unhide->unhideItem(item, ItemPointOfView::context_menu, ItemReason::search);
  const auto b = folderRequest("B"), c = folderRequest("C");
  EXPECT_EQ(hiddenStateCalls(), (std::vector<std::string>{"getHiddenStates [A,B,C]",
                                                          "getFolderChildren " + std::to_string(b) + " B",
                                                          "getFolderChildren " + std::to_string(c) + " C"}));
  EXPECT_EQ(h.waits(), (std::vector<double>{10, 10, 60}));  // each folder, and the whole
  EXPECT_EQ(unhide->pendingOperations(), 1u);

  // The answers come in any order; the item and the folders on its path are never hidden.
  clock = 103.9;
  EXPECT_FALSE(h.answer(c, children({itemInfo("x", 0, "Notes.TXT"), itemInfo("c1", 0, "c1.txt")})));
  h.drainMain();
  // One of two folders has answered, so nothing has been written or reported yet.
  EXPECT_TRUE(unhidden.empty());
  EXPECT_FALSE(
      h.answer(b, children({itemInfo("C", 1, "C"), itemInfo("b1", 1, "b1"), itemInfo("b2", 0, "b2.txt")})));
  h.drainMain();
  EXPECT_EQ(unhide->pendingOperations(), 0u);
  // The hidden children stand in path order, B's before C's, although C answered first: each
  // answer goes into its folder's slot.
  EXPECT_EQ(hiddenStateCalls().back(),
            "writeHiddenStatesSyncNoMetrics hide=[b1,b2,c1] mixed=[A,B,C] unhide=[x]");
  ASSERT_EQ(unhidden.size(), 1u);
  EXPECT_EQ(unhidden[0].id.id, "x");
  EXPECT_EQ(unhidden[0].hiddenState, 0);
  // The depth 4 is three folders and the item. The 7 is three children hidden, three folders mixed
  // and the item. The clock went from 100 to 103.9, which is cut to 3 seconds.
  EXPECT_EQ(metrics(),
            (decltype(metrics()){
                {"HIDE_UNHIDE_ACTION 0 1",
                 {{"user_response", "unhide_from_search"},
                  {"numeric_value", "4"},
                  {"fq_rm", "context_menu"},
                  {"metric_tags_reason", "search"},
                  {"item_type", "file"},
                  {"item_extension", "txt"}}},
                {"HIDE_UNHIDE_COMPOSITE_ACTION 1 3",
                 {{"user_response", "hide/unhide"}, {"fq_rm", "search_results"}, {"numeric_value", "7"}}}}));
}

TEST_F(UnhideTest, WithoutAHiddenFolderTheItemAloneIsWritten) {
  struct Case {
    std::string name;
    ItemInfo item;
    std::map<std::string, std::int32_t> states;
    std::vector<std::string> calls;
    std::string depth;
  };
  // An item without folders skips the state query. In the second case the unknown number 7 counts
  // as unhidden, so no folder is hidden and none is fetched.
  const std::vector<Case> cases{
      {"no folders",
       itemInfo("d", 1, "Top", 2),
       {},
       {"writeHiddenStatesSyncNoMetrics hide=[] mixed=[] unhide=[d]"},
       "1"},
      {"mixed and unhidden folders, and a number that is no state",
       itemInfo("y", 0, "y", 1, {"A", "B", "C"}),
       {{"A", 1}, {"B", 0}, {"C", 7}},
       {"getHiddenStates [A,B,C]", "writeHiddenStatesSyncNoMetrics hide=[] mixed=[] unhide=[y]"},
       "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The harness keeps its records from case to case, so each case compares only what was added
    // after these counts.
    const auto before = hiddenStateCalls().size();
    const auto metricsBefore = metrics().size();
    h.sync.handler().setHiddenStates(c.states);
    unhide->unhideItem(c.item, ItemPointOfView::context_menu, ItemReason::search);
    auto calls = hiddenStateCalls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(unhidden.back().id.id, c.item.id.id);
    const auto sent = metrics();
    ASSERT_EQ(sent.size(), metricsBefore + 2);
    EXPECT_EQ(sent[metricsBefore].second.at("numeric_value"), c.depth);
    // Neither item has an extension to send: the first is a folder and the name of the second has
    // no dot.
    EXPECT_EQ(sent[metricsBefore].second.count("item_extension"), 0u);
    EXPECT_EQ(sent[metricsBefore + 1].second.at("user_response"), "unhide only");
    EXPECT_EQ(sent[metricsBefore + 1].second.at("numeric_value"), "1");
  }
  EXPECT_EQ(unhide->pendingOperations(), 0u);
}

// Each case breaks one step. The outcome is the same for all: no operation left waiting, no item
// reported and no metric sent.
TEST_F(UnhideTest, AnUnhideThatCannotBeCompletedWritesNothing) {
  struct Case {
    std::string name;
    std::function<void()> breakIt;        // before the unhide
    std::function<void()> afterRequests;  // once the folders are asked for
    bool foldersAsked;
  };
  const std::vector<Case> cases{
      {"no connection", [&] { h.connected = false; }, [] {}, false},
      {"the states cannot be read", [&] { h.sync.handler().failHiddenStates = true; }, [] {}, false},
      {"a folder answers with an error", [] {},
       [&] {
         // C's complete list does not help once B fails with code 2: the whole operation is
         // dropped.
         h.answer(folderRequest("C"), children({itemInfo("c1", 0, "c1")}));
         h.answer(folderRequest("B"), children({itemInfo("b1", 0, "b1")}, 2));
       },
       true},
      {"a folder's answer is late", [] {},
       [&] {
         h.answer(folderRequest("B"), children({itemInfo("b1", 0, "b1")}));
         // The timers end the operation while C is still open, although B has already answered.
         h.fireTimers();
         h.answer(folderRequest("C"), children({itemInfo("c1", 0, "c1")}));  // finds nothing waiting
       },
       true},
      {"a folder never gives its whole list", [] {},
       [&] {
         // B's incomplete list is not counted, so after C's answer the count is 1 of 2 and the
         // operation still waits until its timer fires.
         h.answer(folderRequest("B"), children({itemInfo("b1", 0, "b1")}, 0, true));
         h.answer(folderRequest("C"), children({itemInfo("c1", 0, "c1")}));
         h.fireTimers();  // the operation's own time-out
       },
       true},
      {"the write fails", [&] { h.sync.handler().failWriteHiddenStates = true; },
       [&] {
         // Empty folders are valid answers. Both count as complete, so this case gets as far as
         // the write.
         h.answer(folderRequest("B"), children({}));
         h.answer(folderRequest("C"), children({}));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one harness, so what an earlier one broke is restored before the next breaks
    // its own part.
    h.connected = true;
    h.sync.handler().failHiddenStates = false;
    h.sync.handler().failWriteHiddenStates = false;
    // B is the first hidden folder, so a case that gets past the state query sends two requests,
    // for B and C.
    h.sync.handler().setHiddenStates({{"A", 0}, {"B", 2}, {"C", 2}});
    const auto requestsBefore = h.calls({"getFolderChildren"}).size();
    c.breakIt();
    unhide->unhideItem(item, ItemPointOfView::context_menu, ItemReason::search);
    h.connected = true;
    EXPECT_EQ(h.calls({"getFolderChildren"}).size(), requestsBefore + (c.foldersAsked ? 2 : 0));
    c.afterRequests();
    h.drainMain();
    EXPECT_EQ(unhide->pendingOperations(), 0u);
    // The failing write is recorded as a call too. The calls are counted over the whole test, so
    // that case has to stay last: a case after it would see 1 where 0 is expected.
    EXPECT_EQ(h.calls({"writeHiddenStatesSyncNoMetrics"}).size(), c.name == "the write fails" ? 1u : 0u);
    EXPECT_TRUE(unhidden.empty());
    EXPECT_TRUE(metrics().empty());
  }
}

// Both unhides need B, and each sends its own request for it. An answer completes only the unhide
// that sent the request.
TEST_F(UnhideTest, TwoUnhidesNeedingOneFolderBothComplete) {
  h.sync.handler().setHiddenStates({{"A", 1}, {"B", 2}, {"C", 1}});
  const auto second = itemInfo("z", 0, "z.txt", 2, {"A", "B"});
  unhide->unhideItem(item, ItemPointOfView::context_menu, ItemReason::search);
  unhide->unhideItem(second, ItemPointOfView::context_menu, ItemReason::search);
  const auto requests = h.calls({"getFolderChildren"});
  ASSERT_EQ(requests.size(), 3u);  // B and C, then B again
  // Takes the number that follows the 18-character prefix; stoi stops at the space before the
  // folder's name.
  const auto id = [&](std::size_t n) { return std::stoi(requests[n].substr(18)); };
  // This is the only folder the second unhide waits for, so its write comes first although it was
  // started last.
  h.answer(id(2), children({itemInfo("C", 1, "C"), itemInfo("z", 0, "z.txt"), itemInfo("b1", 0, "b1")}));
  h.answer(id(0), children({itemInfo("C", 1, "C"), itemInfo("z", 0, "z.txt"), itemInfo("b1", 0, "b1")}));
  h.answer(id(1), children({itemInfo("x", 0, "Notes.TXT")}));
  h.drainMain();
  // The same children of B give different lists, as each unhide goes by its own path: C is hidden
  // for z, which lies directly in B, but mixed for x, which lies in C.
  EXPECT_EQ(
      h.calls({"writeHiddenStatesSyncNoMetrics"}),
      (std::vector<std::string>{"writeHiddenStatesSyncNoMetrics hide=[C,b1] mixed=[A,B] unhide=[z]",
                                "writeHiddenStatesSyncNoMetrics hide=[z,b1] mixed=[A,B,C] unhide=[x]"}));
  EXPECT_EQ(unhidden.size(), 2u);
  EXPECT_EQ(unhide->pendingOperations(), 0u);
}

// Covers the three states and the numbers just outside them on both sides, as well as no number at
// all.
TEST(HiddenStateNumber, OnlyTheThreeStatesAreTaken) {
  for (const auto& [number, state] : std::vector<std::pair<std::optional<std::int32_t>, std::int32_t>>{
           {0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}, {std::nullopt, 0}}) {
    EXPECT_EQ(convertNumToHiddenState(number), state);
  }
}

}  // namespace
}  // namespace kiv::ui
