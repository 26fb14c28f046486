// The search view's query and paging with the application replaced by a hand-turned one: the
// typing timer, the requests sent and their answers, and the main thread's work run when the test
// says.
#include "ui/Search/searchviewcontroller.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/kivlogger/logrecorder.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/menu.h"
#include "platform/ui/core/openpanel.h"
#include "testing/support/testsupport.h"
#include "ui/FTUX/ftuxmanager.h"
#include "ui/FTUX/whatsnewitems.h"
#include "ui/IPC/kivipc.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;
using Task = SearchViewController::Task;
using Command = kpui::TextField::Command;

// Builds a file of the drive: item type 0, where folderItem uses 1. The id follows from the name,
// so items of the same name share an id, and later checks can spell it out, as "id-recent0-0.txt".
ItemInfo item(const std::string& name) {
  ItemIdentifier id;
  id.__set_id("id-" + name);
  id.__set_itemType(0);
  id.__set_fileSystem(1);
  ItemInfo info;
  info.__set_id(id);
  info.__set_name(name);
  info.__set_path({"Documents"});
  return info;
}

// Numbers the names from 0, so a row can be recognised by its text: items(5, "more") ends with
// "more4.txt". A different prefix keeps a second page's ids apart from the first page's.
std::vector<ItemInfo> items(std::size_t n, const std::string& prefix = "report") {
  std::vector<ItemInfo> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(item(prefix + std::to_string(i) + ".txt"));
  }
  return out;
}

AsyncResponse answer(std::int32_t code, std::vector<ItemInfo> results) {
  uiipc::SearchResults r;
  // The number is cast to the field's own type, which lets a test send a code such as 7 and see
  // how an unlisted failure is reported.
  r.__set_code(static_cast<decltype(r.code)>(code));
  r.__set_results(std::move(results));
  return r;
}

// Every test gets a fresh controller whose environment is made of lambdas over these fields.
// Nothing happens by itself: a typing timer runs through fireTypeahead, main-thread work through
// drain, and an answer arrives through respond.
struct SearchView : ::testing::Test {
  struct Timer {
    std::chrono::milliseconds delay;
    bool repeating;
    Task task;
    // Cancelling only raises this flag. The timer stays in the list, so a test can still count it
    // or see that it was stopped.
    bool cancelled = false;
  };
  std::deque<Task> main;
  // Holds all timers ever scheduled, typing pauses and progress ticks alike; nothing is removed,
  // so its size counts schedulings and not pending timers.
  std::vector<std::shared_ptr<Timer>> timers;
  // Each accepted request with the id it got, in sending order. This shared ownership keeps alive
  // the raw pointers that searches, mores and sentOf hand out.
  std::vector<std::pair<std::shared_ptr<AsyncRequest>, std::int32_t>> sent;
  std::int32_t nextId = 1;
  // While set, performRequest returns no id and records nothing, as if the request could not be
  // sent.
  bool refuse = false;
  std::vector<Metrics::MetricName> metrics;
  std::vector<std::string> announcements;
  int hides = 0;
  int shows = 0;
  std::vector<std::string> asked;    // itemInfo's paths
  std::vector<std::string> choices;  // confirmed in the open panel in turn; "" cancels
  // One entry for each panel run: its state before running, replaced by its state afterwards.
  std::vector<nlohmann::json> panels;
  std::vector<std::string> footer;
  std::shared_ptr<kpui::Menu> gear;
  int gearMenusMade = 0;
  std::vector<std::string> quitsToUpdate;
  // The application menu's item group, disabled until an item is selected.
  std::shared_ptr<kpui::MenuItem> itemMenu = [] {
    auto item = kpui::MenuItem::create("Item");
    item->enabled = false;
    return item;
  }();
  bool updateWaits = false;
  // Null unless a test makes a manager; the environment reads the field at each call, so it can be
  // set after SetUp.
  std::shared_ptr<FTUXManager> ftux;
  std::shared_ptr<SearchViewController> view;

  static ItemInfo folderItem(const std::string& id, const std::string& name) {
    ItemIdentifier identifier;
    identifier.__set_id(id);
    identifier.__set_itemType(1);
    identifier.__set_fileSystem(1);
    ItemInfo info;
    info.__set_id(identifier);
    info.__set_name(name);
    return info;
  }

  void SetUp() override {
    SearchViewController::Environment e;
    e.performRequest = [this](std::shared_ptr<AsyncRequest> request, double) -> std::optional<std::int32_t> {
      if (refuse) {
        return std::nullopt;
      }
      // A request for the next page goes out under the id its search already has and uses up no
      // new one. Other requests count up from 1, so a test's first search has id 1 and its second
      // id 2, if nothing else was sent between.
      auto* more = dynamic_cast<SearchMoreRequest*>(request.get());
      const std::int32_t id = more ? more->requestId : nextId++;
      if (auto* search = dynamic_cast<SearchRequest*>(request.get())) {
        search->requestId = id;
      }
      if (auto* recents = dynamic_cast<RecentsRequest*>(request.get())) {
        recents->requestId = id;
      }
      // The request is moved away only here, after its type has been looked at and its id written
      // into it; the casts above need the pointer still in place.
      sent.emplace_back(std::move(request), id);
      return id;
    };
    e.hasLink = [] { return true; };
    // Work is queued and not run at once, so a test can look at the state between an answer and
    // the view work that follows it.
    e.main = [this](Task task) { main.push_back(std::move(task)); };
    e.schedule = [this](std::chrono::milliseconds delay, bool repeating, Task task) {
      auto timer = std::make_shared<Timer>(Timer{delay, repeating, std::move(task)});
      timers.push_back(timer);
      // The cancel function shares ownership of the timer, so it may be called at any time, even
      // after the timer has fired.
      return [timer] { timer->cancelled = true; };
    };
    e.sendMetric = [this](Metrics::MetricName name) { metrics.push_back(name); };
    e.announce = [this](const std::string& text, int) { announcements.push_back(text); };
    e.hideWindow = [this] { ++hides; };
    e.rootFolderName = [] { return std::optional<std::string>("Kiv Drive"); };
    e.searchShortcutDisabled = [] { return false; };
    e.itemInfo = [this](const std::string& path) -> std::optional<uiipc::ItemInfoResult> {
      asked.push_back(path);
      uiipc::ItemInfoResult result;
      // Error 1 is the starting answer and stands for a path outside the drive, such as
      // "/elsewhere"; the branches below replace it for "/drive" and what lies under it.
      result.__set_errorCode(1);
      if (path == "/drive") {
        result.__set_item(folderItem("0", "Kiv"));
        result.__set_errorCode(0);
      } else if (path == "/drive/Quiet") {
        // An answer that leaves the code out: 0, success.
        result = uiipc::ItemInfoResult();
        result.__set_item(folderItem("id-Quiet", "Quiet"));
      } else if (path.rfind("/drive/", 0) == 0) {
        // "/drive/" has 7 characters, so "/drive/Plans" gives the name "Plans" and the id
        // "id-Plans".
        result.__set_item(folderItem("id-" + path.substr(7), path.substr(7)));
        result.__set_errorCode(0);
      }
      return result;
    };
    e.kivFolderPath = [] { return std::string("/drive"); };
    e.appDisplayName = [] { return std::string("Kiv Drive"); };
    e.runPanel = [this](kpui::OpenPanel& panel) {
      panels.push_back(panel.toJson());
      // The user's confirmations, one after another while the panel runs.
      for (const auto& path : choices) {
        // The choices are queued before runModal starts and take effect while it runs. The path is
        // captured by value because the loop variable is gone by then; the panel is captured by
        // reference and is still on the caller's side of the call.
        kpui::Application::shared().performOnMain([&panel, path] {
          if (path.empty()) {
            panel.cancel();
          } else {
            panel.choose(path, true);
          }
        });
      }
      const int response = panel.runModal();
      panels.back() = panel.toJson();
      return response;
    };
    e.showWindow = [this] { ++shows; };
    e.openKivFolderInFinder = [this] { footer.push_back("folder"); };
    e.showTransfers = [this] { footer.push_back("transfers"); };
    e.quitToUpdate = [this](const std::string& pointOfView) { quitsToUpdate.push_back(pointOfView); };
    e.gearMenu = [this] {
      ++gearMenusMade;
      gear = kpui::Menu::create();
      return gear;
    };
    // Reads the field when asked, not when SetUp runs, so a test can change the answer half way
    // through. The FTUX manager and the item menu work the same way.
    e.updateIsAvailable = [this] { return updateWaits; };
    e.ftuxManager = [this] { return ftux; };
    e.appVersion = [] { return std::optional<std::string>("26.1"); };
    e.itemMenuGroup = [this] { return itemMenu; };
    view = SearchViewController::create(std::move(e));
    // viewWillAppear is left out on purpose of the setup's sequence: it is what asks for recent
    // items, and that request would take id 1 from the first search. Tests of the home state call
    // it themselves.
    view->viewDidLoad();
    view->viewDidAppear();
  }

  // Runs until the queue is empty, including work that the tasks add. Each task is taken off the
  // queue before it runs, so a task that queues another cannot disturb the one being removed.
  void drain() {
    while (!main.empty()) {
      auto task = std::move(main.front());
      main.pop_front();
      task();
    }
  }
  // Types the text and lets the typing pause end.
  void type(const std::string& text) { view->searchTextField->type(text); }
  // Ends the typing pause for each one-shot timer still pending and returns how many fired.
  // Repeating timers, which drive the progress bar, are left alone. A return of 0 means that no
  // search was waiting.
  int fireTypeahead() {
    int fired = 0;
    for (std::size_t i = 0; i < timers.size(); ++i) {
      // The index and the copied pointer matter: a task may schedule a new timer, and growing the
      // vector would invalidate iterators and references into it.
      auto timer = timers[i];
      if (!timer->cancelled && !timer->repeating) {
        // Marked before the task runs, so that a later call does not fire the same timer again.
        timer->cancelled = true;
        timer->task();
        ++fired;
      }
    }
    return fired;
  }
  // Goes the whole way from typing to a sent request and needs exactly one pending typing timer. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void search(const std::string& text) {
    type(text);
    ASSERT_EQ(fireTypeahead(), 1);
    drain();
  }
  // Picks the searches out of all requests in sending order, so index 0 is the first search even
  // if recents or thumbnails were requested before it.
  std::vector<SearchRequest*> searches() {
    std::vector<SearchRequest*> out;
    for (auto& [request, id] : sent) {
      if (auto* s = dynamic_cast<SearchRequest*>(request.get())) {
        out.push_back(s);
      }
    }
    return out;
  }
  template <class Request>
  std::vector<Request*> sentOf() {
    std::vector<Request*> out;
    for (auto& [request, id] : sent) {
      if (auto* r = dynamic_cast<Request*>(request.get())) {
        out.push_back(r);
      }
    }
    return out;
  }
  std::vector<SearchMoreRequest*> mores() {
    std::vector<SearchMoreRequest*> out;
    for (auto& [request, id] : sent) {
      if (auto* s = dynamic_cast<SearchMoreRequest*>(request.get())) {
        out.push_back(s);
      }
    }
    return out;
  }
  // The request manager hands the answer over on its queue; the view work follows on main.
  bool respond(AsyncRequest& request, const AsyncResponse& response) {
    // The result tells whether the request stays open for further answers: a full first page of 20
    // gives true, a short one false. It is kept before draining, which runs the view work the
    // answer queued.
    const bool keep = request.handleResponse(response);
    drain();
    return keep;
  }
  const kpui::Node* find(const kpui::Node& tree, const std::string& id) { return tree.find(id); }
  std::string statusText() {
    // The tree is held in a local because find returns a pointer into it. Without a status node
    // the text is "", so an empty result also means that no message is shown.
    const auto tree = view->view();
    const auto* status = tree.find("SearchStatusMessage");
    return status ? status->props.at("text") : "";
  }
};

TEST_F(SearchView, APauseInTypingSendsOneSearchOfTheWholeDrive) {
  type("r");
  type("re");
  type("rep");
  // Each keystroke schedules its own timer and cancels the one before: three are recorded, yet
  // only one fires below.
  EXPECT_EQ(timers.size(), 3u);
  EXPECT_EQ(timers.back()->delay, std::chrono::milliseconds(500));
  EXPECT_TRUE(view->view().find("SearchSpinner"));
  EXPECT_FALSE(view->view().find("Kiv"));
  EXPECT_TRUE(searches().empty());
  EXPECT_EQ(fireTypeahead(), 1);
  drain();
  ASSERT_EQ(searches().size(), 1u);
  const SearchRequest& request = *searches()[0];
  EXPECT_EQ(request.terms, "rep");
  EXPECT_EQ(request.maxResults, 20);
  // Id "0" with item type 1 is the drive's root folder, the same id that itemInfo gives for
  // "/drive"; without a chosen folder the search covers everything.
  EXPECT_EQ(request.kivItemId.id, "0");
  EXPECT_EQ(request.kivItemId.itemType, 1);
  EXPECT_EQ(request.kivItemId.fileSystem, 1);
  EXPECT_EQ(view->currentSearchID, 1);
  EXPECT_EQ(view->latestSearch, "rep");
  EXPECT_EQ(metrics, std::vector<Metrics::MetricName>{Metrics::MetricName::search});

  // Spaces alone are no search; the text is trimmed of them.
  type("   ");
  EXPECT_EQ(fireTypeahead(), 0);
  search("  memo\t");
  EXPECT_EQ(searches().back()->terms, "memo");

  // A refused send keeps the search before it.
  refuse = true;
  search("other");
  EXPECT_EQ(view->latestSearch, "memo");
  // Id 1 went to "rep" and id 2 to "memo". The refused search got none, so the current id must
  // still be 2.
  EXPECT_EQ(view->currentSearchID, 2);
}

TEST_F(SearchView, AFullPageAddsTheSpinnerRowAndTheEndOfTheTableAsksOnceForMore) {
  search("rep");
  // 20 results equal the 20 asked for, so there may be more and the request stays open.
  EXPECT_TRUE(respond(*searches()[0], answer(0, items(20))));
  EXPECT_TRUE(view->canSearchMore);
  auto tree = view->view();
  const auto* table = tree.find("SearchResultsListTable");
  ASSERT_TRUE(table);
  // 20 results and the spinner row make 21, with the spinner last at index 20.
  ASSERT_EQ(table->children.size(), 21u);
  EXPECT_EQ(table->children[20].accessibilityId, "MoreSearchResultsSpinner");
  EXPECT_EQ(table->children[20].props.at("height"), "20");
  EXPECT_EQ(table->children[0].find("SearchResultsItemPath")->props.at("text"), "Kiv Drive > Documents");
  EXPECT_EQ(table->props.at("selectedRow"), "0");
  EXPECT_EQ(announcements.back(), "20 search results were found.");

  view->searchResultsTableView->scrollToEnd();
  // The second arrival at the end comes while the next page is still on its way and must not ask
  // for it again.
  view->searchResultsTableView->scrollToEnd();
  ASSERT_EQ(mores().size(), 1u);
  EXPECT_EQ(mores()[0]->requestId, 1);
  EXPECT_EQ(mores()[0]->maxResults, 20);

  view->searchResultsTableView->selectRow(3);
  const double scrolled = view->searchResultsTableView->scrollOffset();
  ASSERT_GT(scrolled, 0);
  // Five results are fewer than the 20 asked for, so this page is the last: the request ends, the
  // spinner row goes and 20 + 5 = 25 rows remain.
  EXPECT_FALSE(respond(*mores()[0], answer(0, items(5, "more"))));
  // Selected again where the user scrolled to: the list does not jump back to the selected row.
  EXPECT_EQ(view->searchResultsTableView->scrollOffset(), scrolled);
  EXPECT_FALSE(view->canSearchMore);
  tree = view->view();
  table = tree.find("SearchResultsListTable");
  ASSERT_EQ(table->children.size(), 25u);
  EXPECT_EQ(table->children[24].find("SearchResultsItemName")->props.at("text"), "more4.txt");
  EXPECT_EQ(table->props.at("selectedRow"), "3");
  EXPECT_EQ(announcements.back(), "5 more search results were found.");
  view->searchResultsTableView->scrollToEnd();
  EXPECT_EQ(mores().size(), 1u);
}

TEST_F(SearchView, NineteenResultsHaveNoSpinnerRowAndAFailedNextPageEndsThePaging) {
  search("rep");
  // One result short of a full page is enough to know that nothing follows, so no spinner row is
  // added and reaching the end sends nothing.
  EXPECT_FALSE(respond(*searches()[0], answer(0, items(19))));
  EXPECT_EQ(view->view().find("SearchResultsListTable")->children.size(), 19u);
  view->searchResultsTableView->scrollToEnd();
  EXPECT_TRUE(mores().empty());

  search("repo");
  respond(*searches()[1], answer(0, items(20)));
  view->searchResultsTableView->scrollToEnd();
  ASSERT_EQ(mores().size(), 1u);
  // A next page that times out removes the spinner row but keeps the 20 results already shown. It
  // is announced as the end of the results, and no error status appears, unlike a first search
  // that fails.
  mores()[0]->handleTimeout();
  drain();
  EXPECT_FALSE(view->canSearchMore);
  EXPECT_FALSE(view->searchRequestInProgress);
  EXPECT_EQ(view->view().find("SearchResultsListTable")->children.size(), 20u);
  EXPECT_EQ(announcements.back(), "No more search results were found.");
  EXPECT_EQ(statusText(), "");
}

TEST_F(SearchView, AnAnswerForTextNoLongerInTheFieldIsDropped) {
  search("rep");
  type("repo");  // the answer for "rep" comes while "repo" waits for its pause
  respond(*searches()[0], answer(0, items(20)));
  EXPECT_NE(view->activeResults, KivResults::search);
  // The dropped answer was a full page; had it been counted, the view would offer more pages of a
  // search the user has left.
  EXPECT_FALSE(view->canSearchMore);
  EXPECT_FALSE(view->view().find("SearchSpinner"));  // finished all the same
  EXPECT_EQ(view->requestProgressPercentage, 100);
  EXPECT_EQ(fireTypeahead(), 1);
  drain();
  ASSERT_EQ(searches().size(), 2u);
  respond(*searches()[1], answer(0, items(3, "repo")));
  EXPECT_EQ(view->activeResults, KivResults::search);
  EXPECT_EQ(view->searchResults->size(), 3u);
}

TEST_F(SearchView, OnlyTheCurrentSearchsAnswerDecidesWhetherMorePagesFollow) {
  search("rep");
  // The trailing space is trimmed, so the terms are equal and only the ids, 1 and 2, tell the two
  // searches apart. The text check alone would therefore let the older answer decide the paging.
  search("rep ");  // the same text searched again under a new id
  ASSERT_EQ(searches().size(), 2u);
  respond(*searches()[1], answer(0, items(4)));
  EXPECT_FALSE(view->canSearchMore);
  // The older search's full page comes late: shown for the same text, but the current search
  // has no more pages to ask for.
  respond(*searches()[0], answer(0, items(20)));
  EXPECT_FALSE(view->canSearchMore);
  view->searchResultsTableView->scrollToEnd();
  EXPECT_TRUE(mores().empty());
}

TEST_F(SearchView, FailedSearchesShowTheirStatusAndAreAnnounced) {
  struct Case {
    std::int32_t code;
    const char* status;
    bool error;
  };
  // Code 0 with no results is a plain empty search and not an error. 7 has no message of its own
  // and falls to the unknown error.
  const Case cases[] = {
      {0, "No search results were found.", false},
      {1, "Unable to complete search. Internet connection is offline.", true},
      {2, "Unable to complete search. Search attempt timed out.", true},
      {7, "Unable to complete search. Unknown error occurred.", true},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Cleared for each case, so the comparison below covers this search's announcements alone.
    announcements.clear();
    search("term" + std::to_string(n));
    // n counts the searches sent so far: it is raised here after use, so once the loop is over it
    // is the index of the "found" search.
    respond(*searches()[n++], answer(c.code, {}));
    EXPECT_EQ(statusText(), c.status);
    EXPECT_FALSE(view->view().find("searchResultsTablePreviewSeparator"));
    std::vector<std::string> expected;
    // A failure is announced before the empty result; code 0 brings the second announcement only.
    if (c.error) {
      expected.push_back("Error performing search.");
    }
    expected.push_back("No search results were found.");
    EXPECT_EQ(announcements, expected);
  }
  // Results take the status message away.
  search("found");
  respond(*searches()[n], answer(0, items(2)));
  EXPECT_FALSE(view->view().find("SearchStatusMessage"));
}

TEST_F(SearchView, TheKeysMoveThroughTheResultsAndEscapeGoesHome) {
  search("rep");
  respond(*searches()[0], answer(0, items(3)));
  auto& field = *view->searchTextField;
  EXPECT_TRUE(field.press(Command::moveDown));
  EXPECT_TRUE(field.press(Command::moveDown));
  // Selection starts at row 0, so two presses reach row 2, the last of three. The third press is
  // still handled, but the selection stays there and does not wrap.
  EXPECT_TRUE(field.press(Command::moveDown));
  EXPECT_EQ(view->searchResultsTableView->selectedRow(), 2);
  EXPECT_TRUE(field.press(Command::moveUp));
  EXPECT_EQ(view->searchResultsTableView->selectedRow(), 1);
  EXPECT_EQ(view->previewItem->name, "report1.txt");
  EXPECT_TRUE(itemMenu->enabled);

  // The first escape empties the field and goes back to the recents without hiding the window; the
  // second, with the field already empty, hides it.
  EXPECT_TRUE(field.press(Command::cancel));
  EXPECT_EQ(field.text(), "");
  EXPECT_EQ(view->activeResults, KivResults::recents);
  EXPECT_EQ(hides, 0);
  EXPECT_FALSE(field.press(Command::moveDown));  // no recent items: the field's own
  EXPECT_TRUE(field.press(Command::cancel));
  EXPECT_EQ(hides, 1);
}

TEST_F(SearchView, TheProgressBarClosesAQuarterOfTheRestEachTick) {
  search("rep");
  // The progress timer is the repeating one. tick is an iterator into timers, so no new timer may
  // be scheduled while it is in use.
  const auto tick = std::find_if(timers.begin(), timers.end(), [](const auto& t) { return t->repeating; });
  ASSERT_NE(tick, timers.end());
  EXPECT_EQ(view->requestProgressPercentage, 10);
  std::vector<std::int32_t> seen;
  for (int i = 0; i < 16; ++i) {
    (*tick)->task();
    seen.push_back(view->requestProgressPercentage);
  }
  // Each step adds a quarter of what is left to 100, cut to a whole number: 10 + 90/4 = 32, 32 +
  // 68/4 = 49, 49 + 51/4 = 61, 61 + 39/4 = 70, 70 + 30/4 = 77.
  EXPECT_EQ(std::vector<std::int32_t>(seen.begin(), seen.begin() + 5),
            (std::vector<std::int32_t>{32, 49, 61, 70, 77}));
  // Once 3 or less is left, a quarter of it is cut to 0, so the bar comes to rest at 97 and cannot
  // reach 100 before the answer does.
  EXPECT_GE(seen.back(), 96);
  EXPECT_LE(seen.back(), 97);
  respond(*searches()[0], answer(0, items(1)));
  EXPECT_EQ(view->requestProgressPercentage, 100);
  (*tick)->task();
  // The bar stays at 100 until one more tick, which resets it, takes it out of the view and
  // cancels its timer.
  EXPECT_EQ(view->requestProgressPercentage, 0);
  EXPECT_FALSE(view->view().find("requestProgressBar"));
  EXPECT_TRUE((*tick)->cancelled);
}

// from is the number of the batch and becomes part of the names: item 4 of batch 3 is
// "recent3-4.txt". This keeps ids distinct across batches and shows the order in which they were
// joined.
std::vector<uiipc::RecentItemInfo> recentBatch(std::size_t n, std::size_t from) {
  std::vector<uiipc::RecentItemInfo> out;
  for (const auto& info : items(n, "recent" + std::to_string(from) + "-")) {
    uiipc::RecentItemInfo recent;
    recent.__set_item(info);
    recent.__set_shareable(true);
    out.push_back(recent);
  }
  return out;
}

AsyncResponse recentsAnswer(std::vector<uiipc::RecentItemInfo> results) {
  uiipc::RecentsResults r;
  r.__set_code(static_cast<decltype(r.code)>(0));
  r.__set_results(std::move(results));
  return r;
}

TEST_F(SearchView, TheHomeStateShowsRecentItemsAskedOnceAMinute) {
  view->viewWillAppear();
  drain();
  auto recents = sentOf<RecentsRequest>();
  ASSERT_EQ(recents.size(), 1u);
  // Loading rows until the first batch.
  EXPECT_TRUE(view->view().find("RecentsSkeletonItem.0"));
  for (std::size_t batch = 0; batch < 4; ++batch) {
    // Recents come as several answers to one request. After three batches there are 15 items and
    // it stays open; the fourth makes 20 and closes it.
    EXPECT_EQ(respond(*recents[0], recentsAnswer(recentBatch(5, batch))), batch < 3);
  }
  EXPECT_FALSE(view->recentsRequestInProgress());
  EXPECT_EQ(view->recentItemCount(), 20);
  const auto tree = view->view();
  const auto* list = tree.find("RecentsList");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->children.size(), 21u);  // the header and 20 rows
  // Index 19 is the last of 4 x 5 items, so it must be item 4 of batch 3 if the batches were
  // appended in order.
  EXPECT_EQ(view->getKivItem(19, KivResults::recents)->name, "recent3-4.txt");

  // Shown again within the minute: nothing asked.
  view->viewDidDisappear();
  view->viewWillAppear();
  drain();
  EXPECT_EQ(sentOf<RecentsRequest>().size(), 1u);

  // The down arrow selects the first recent item and the list takes the focus.
  EXPECT_TRUE(view->searchTextField->press(Command::moveDown));
  EXPECT_EQ(view->recentsData()->selectedId()->id, "id-recent0-0.txt");
  EXPECT_EQ(view->view().find("RecentsList")->props.at("focused"), "true");
  EXPECT_EQ(std::count(metrics.begin(), metrics.end(), Metrics::MetricName::recentItemSelected), 1);
  EXPECT_TRUE(itemMenu->enabled);
  // Hiding the window drops the selection and the item commands with it.
  view->viewDidDisappear();
  EXPECT_FALSE(view->recentsData()->selectedId());
  EXPECT_FALSE(itemMenu->enabled);
  // Without the application's item menu only the error says so.
  kiv::platform::kivlogger::LogRecorder log;
  // The environment returns this field when asked, so from here on the controller gets no menu
  // group. The key press must still be handled.
  itemMenu = nullptr;
  EXPECT_TRUE(view->searchTextField->press(Command::moveDown));
  EXPECT_TRUE(
      log.has("nsmenu for itemMenuGroup on AppDelegate was nil when updateItemNSMenuGroupEnabledStatus "
              "was triggered"));
  // The recents rows ask for their thumbnails themselves.
  EXPECT_EQ(sentOf<ThumbnailRequest>().size(), 20u);
}

TEST_F(SearchView, AFailedRecentsAnswerWhileTypingLeavesTheSearchToRun) {
  view->viewWillAppear();
  drain();
  auto recents = sentOf<RecentsRequest>();
  ASSERT_EQ(recents.size(), 1u);
  // The user types before the sync application's empty answer arrives.
  type("rep");
  // An empty batch ends the request and hides the recents until the next attempt. The typing timer
  // has to survive this, or the text already typed would never be searched.
  EXPECT_FALSE(respond(*recents[0], recentsAnswer({})));
  EXPECT_TRUE(view->recentsShouldBeHiddenUntilNextAttempt());
  EXPECT_EQ(fireTypeahead(), 1);
  drain();
  ASSERT_EQ(searches().size(), 1u);
  EXPECT_EQ(searches()[0]->terms, "rep");
  EXPECT_TRUE(respond(*searches()[0], answer(0, items(20))));
  EXPECT_FALSE(view->view().find("SearchSpinner"));
  // 20 results and the spinner row: the table shows the search and not the recents.
  EXPECT_EQ(view->numberOfRows(), 21);
}

TEST_F(SearchView, AResultsThumbnailFillsItsRowAndThePreview) {
  search("rep");
  std::vector<ItemInfo> results = items(2);
  results[0].__set_name("photo.png");
  results[0].__set_size(2048);
  results[0].__set_modifiedAt(1000);
  respond(*searches()[0], answer(0, results));
  auto tree = view->view();
  auto thumbnails = sentOf<ThumbnailRequest>();
  ASSERT_EQ(thumbnails.size(), 2u);  // one per row, once
  // Building the view again must not ask for the same thumbnails a second time, so the count stays
  // at one per row.
  view->view();
  EXPECT_EQ(sentOf<ThumbnailRequest>().size(), 2u);
  EXPECT_EQ(thumbnails[0]->rowIndex, 0);
  EXPECT_EQ(tree.find("SearchResultsItemIcon")->props.at("image"), "icon.image");

  // The first row is selected: the preview shows its details and, once it came, its thumbnail.
  ASSERT_EQ(view->searchResultsTableView->selectedRow(), 0);
  EXPECT_EQ(view->previewViewController()->defaultController->sizeLabel.text, "2 KB");
  // 8 x 4 pixels at four bytes each take 128 bytes. The width of 8 is what the row's icon reports
  // below, which proves that the picture replaced the stock icon.
  ThumbnailResponse picture{kiv::platform::Image::encodePng(8, 4, std::string(128, '\7')), 0};
  EXPECT_TRUE(respond(*thumbnails[0], picture));
  EXPECT_EQ(view->searchResultsTableView->selectedRow(), 0);
  tree = view->view();
  EXPECT_TRUE(tree.find("SearchPreviewImageThumbnail"));
  EXPECT_EQ(tree.find("SearchResultsItemIcon")->accessibilityId, "SearchResultsItemIcon");
  EXPECT_EQ(tree.find("SearchResultsItemIcon")->props.at("pixelWidth"), "8");
  // A failed answer is dropped.
  EXPECT_FALSE(respond(*thumbnails[1], ThumbnailResponse{"", 3}));
}

TEST_F(SearchView, TheFolderChosenInThePanelScopesTheSearch) {
  // Outside the drive: refused inside the panel, which stays open; then a folder of the drive.
  choices = {"/elsewhere", "/drive/Plans"};
  view->chooseSearchFolder();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0]["message"], "Choose a Kiv folder to search");
  EXPECT_EQ(panels[0]["directory"], "/drive");
  EXPECT_EQ(panels[0]["canChooseFiles"], false);
  EXPECT_EQ(panels[0]["alertSounds"], 1);
  // The panel asks about each path the user confirms, and the accepted one is asked about once
  // more when it is taken as the scope; hence "/drive/Plans" twice and the refused path once.
  EXPECT_EQ(asked, (std::vector<std::string>{"/elsewhere", "/drive/Plans", "/drive/Plans"}));
  ASSERT_TRUE(view->searchFolder());
  EXPECT_EQ(view->searchFolder()->id.id, "id-Plans");
  auto tree = view->view();
  EXPECT_EQ(tree.find("SearchInFolderLabel")->props.at("text"), "Plans");
  EXPECT_TRUE(tree.find("SearchingInFolderLabel"));
  EXPECT_TRUE(tree.find("ClearSearchInFolderButton"));
  // The scope's button takes the accent blue at full alpha.
  EXPECT_EQ(tree.find("searchInFolderButton")->props.at("tintColor"), "#0061d5ff");
  EXPECT_EQ(tree.find("searchInFolderButton")->props.at("alpha"), "1");
  EXPECT_TRUE(searches().empty());  // an empty field: no search
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(metrics, std::vector<Metrics::MetricName>{Metrics::MetricName::searchInFolder});

  // With text in the field, a new scope searches again, in it.
  search("rep");
  choices = {"/drive/Docs"};
  view->chooseSearchFolder();
  // The new search goes out straight from the choice of folder: no typing timer is fired here, so
  // the count must be 2 already.
  ASSERT_EQ(searches().size(), 2u);
  EXPECT_EQ(searches()[1]->terms, "rep");
  EXPECT_EQ(searches()[1]->kivItemId.id, "id-Docs");

  // Cancelling keeps the scope and still brings the window back.
  choices = {""};
  view->chooseSearchFolder();
  EXPECT_EQ(view->searchFolder()->id.id, "id-Docs");
  // The window is brought back after each of the three panels so far, the cancelled one included.
  EXPECT_EQ(shows, 3);

  // An answer without its code is a success: the folder is accepted and taken.
  choices = {"/drive/Quiet"};
  view->chooseSearchFolder();
  ASSERT_TRUE(view->searchFolder());
  EXPECT_EQ(view->searchFolder()->id.id, "id-Quiet");
  EXPECT_EQ(panels.back()["alertSounds"], 0);

  // The drive's root folder clears the scope, as the clear button does.
  choices = {"/drive"};
  view->chooseSearchFolder();
  EXPECT_FALSE(view->searchFolder());
  tree = view->view();
  EXPECT_FALSE(tree.find("SearchInFolderLabel"));
  EXPECT_FALSE(tree.find("ClearSearchInFolderButton"));
  EXPECT_FALSE(tree.find("searchInFolderButton")->props.contains("tintColor"));
  EXPECT_EQ(tree.find("searchInFolderButton")->props.at("alpha"), "0.45");
  // Clearing the scope searches again for the text still in the field, this time from the root
  // folder.
  EXPECT_EQ(searches().back()->kivItemId.id, "0");
  EXPECT_EQ(panels.back()["alertSounds"], 0);
}

TEST_F(SearchView, TheHeaderAndFooterButtonsDoTheirWork) {
  auto press = [&](const std::string& id) {
    // The tree is built anew for each press, because buttons such as the update button come and go
    // with the state. It must outlive the click, since the button points into it.
    const auto tree = view->view();
    const auto* button = tree.find(id);
    ASSERT_TRUE(button) << id;
    button->actions.at("click")();
  };
  press("rootFolderButton");
  press("transfersButton");
  EXPECT_EQ(footer, (std::vector<std::string>{"folder", "transfers"}));
  // The gear button's menu is made once, and opens as its pull-down, each time counted.
  for (int open = 0; open < 2; ++open) {
    press("GearButton");
    ASSERT_TRUE(gear);
    EXPECT_TRUE(gear->isOpen());
    EXPECT_EQ(gear->anchor().controlId, "GearButton");
    EXPECT_TRUE(gear->anchor().pullsDown);
    // Closed before the next round, so that isOpen there proves a new opening and not the one left
    // from before.
    gear->cancel();
  }
  EXPECT_EQ(gearMenusMade, 1);
  EXPECT_EQ(metrics, std::vector<Metrics::MetricName>(2, Metrics::MetricName::gearClicked));
  // The update button shows while an update waits, checked on each appearance and when told.
  EXPECT_FALSE(view->view().find("updateAvailableButton"));
  updateWaits = true;
  // The notification makes the controller ask again whether an update waits; the flag was raised
  // after the last appearance, so that check saw none. Further down, viewDidAppear alone is enough
  // to take the button away.
  kiv::platform::NotificationCenter::defaultCenter().post("auipchandler.updateavailable");
  EXPECT_TRUE(view->view().find("updateAvailableButton"));
  press("updateAvailableButton");
  EXPECT_EQ(quitsToUpdate, std::vector<std::string>{"button"});
  updateWaits = false;
  view->viewDidAppear();
  EXPECT_FALSE(view->view().find("updateAvailableButton"));
}

TEST_F(SearchView, TheBannerShowsTheDeferredItemOrLetsItGoSeen) {
  kiv::test::ScopedHome home;
  ftux = std::make_shared<FTUXManager>(FTUXManager::Environment{});
  // Gives the manager a new item to show later. It is called twice because both the click and the
  // dismissal let the item go.
  auto deferred = [&] {
    auto item = std::make_shared<FPECoAuthWhatsNewFTUX>();
    item->willShowCoAuthWhatsNew = true;
    ftux->updateFTUXStatusAndNotify(item, true);
    return item;
  };
  EXPECT_FALSE(view->view().find("ftuxBox"));
  deferred();
  const auto tree = view->view();
  ASSERT_TRUE(tree.find("ftuxBox"));
  EXPECT_EQ(tree.find("ftuxLinkButton")->props.at("title"), "Learn more about what's new in version 26.1");

  // A click shows the dialog and lets the item go.
  tree.find("ftuxLinkButton")->actions.at("click")();
  EXPECT_FALSE(view->view().find("ftuxBox"));
  EXPECT_FALSE(ftux->shouldShowLegacyFtux);
  std::shared_ptr<kpui::Window> dialog;
  // The dialog is a window of its own and not part of this view's tree, so it is looked up among
  // the application's windows by its identifier.
  for (const auto& window : kpui::Application::shared().windows()) {
    if (window->identifier() == "FPEWhatsNewCoauthWindow") {
      dialog = window;
    }
  }
  ASSERT_TRUE(dialog);
  dialog->close();

  // Dismissed, it counts as seen without being shown.
  deferred();
  // The temporary tree lives until the end of the whole expression, so the button found in it is
  // still valid when its action runs.
  view->view().find("ftuxDismissButton")->actions.at("click")();
  EXPECT_FALSE(view->view().find("ftuxBox"));
  EXPECT_FALSE(ftux->shouldShowLegacyFtux);
  EXPECT_TRUE(kiv::platform::UserDefaults::standard()->boolValue("coauthFtuxDisplayed"));
}

}  // namespace
}  // namespace kiv::ui
