// Measures the search view from an answer to the rows of the window's tree: a searchResponse of 20
// items handed to its request (as the request manager does), the view work it queues for the main
// thread, and the tree drawn; then paging on to 1,000 results, each page asked for by a scroll to
// the table's end. Compared with the raw limit: the same rows built straight from the items.
//
//   search_bench [results, default 1000] [rounds, default 7]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "ui/Search/searchviewcontroller.h"

namespace {

using Clock = std::chrono::steady_clock;
using kiv::ui::SearchViewController;
namespace kpui = kiv::platform::ui;

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ids and names carry the running index, so consecutive ranges never repeat an id: page(20, 20)
// gives id-20 to id-39.
std::vector<kiv::ItemInfo> page(int first, int count) {
  std::vector<kiv::ItemInfo> items;
  for (int i = first; i < first + count; ++i) {
    kiv::ItemIdentifier id;
    id.__set_id("id-" + std::to_string(i));
    id.__set_itemType(0);
    id.__set_fileSystem(1);
    kiv::ItemInfo info;
    info.__set_id(id);
    info.__set_name("report-" + std::to_string(i) + ".txt");
    info.__set_path({"Documents", "Reports"});
    info.__set_modifiedAt(1700000000);
    info.__set_size(4096);
    items.push_back(info);
  }
  return items;
}

kiv::ui::AsyncResponse answer(std::vector<kiv::ItemInfo> items) {
  kiv::uiipc::SearchResults r;
  // The cast takes its type from the field, so it needs no name for that type here.
  r.__set_code(static_cast<decltype(r.code)>(0));
  r.__set_results(std::move(items));
  return r;
}

// The rows' children of the window's tree.
std::size_t rowsInTree(const SearchViewController& view) {
  const auto tree = view.view();
  const auto* table = tree.find("SearchResultsListTable");
  return table ? table->children.size() : 0;
}

// Times are in seconds. pages has one entry for each page after the first, so it is empty when
// only 20 results are asked for.
struct Round {
  double firstPage = 0;  // answer to rows in the tree
  double raw = 0;        // the same rows built straight from the items
  std::vector<double> pages;
};

// Plays both the request manager and the main thread for a fresh view: requests collect in sent,
// queued view work in main, and the code below answers the one and drains the other by hand. The
// two containers are declared first because the callbacks capture them by reference.
Round runRound(int results) {
  std::deque<SearchViewController::Task> main;
  std::vector<std::shared_ptr<kiv::ui::AsyncRequest>> sent;
  SearchViewController::Environment e;
  e.performRequest = [&](std::shared_ptr<kiv::ui::AsyncRequest> request,
                         double) -> std::optional<std::int32_t> {
    // A search request gets the same id, 1, that this call returns. For another kind of request
    // the cast gives null, and the request is just kept.
    if (auto* search = dynamic_cast<kiv::ui::SearchRequest*>(request.get())) {
      search->requestId = 1;
    }
    sent.push_back(std::move(request));
    return 1;
  };
  e.hasLink = [] { return true; };
  e.main = [&](SearchViewController::Task task) { main.push_back(std::move(task)); };
  // Scheduled tasks are dropped and the returned function does nothing, so no delayed work adds to
  // the timings.
  e.schedule = [](std::chrono::milliseconds, bool, SearchViewController::Task) { return [] {}; };
  e.sendMetric = [](kiv::ui::Metrics::MetricName) {};
  e.announce = [](const std::string&, int) {};
  e.hideWindow = [] {};
  e.rootFolderName = [] { return std::optional<std::string>("Kiv Drive"); };
  e.searchShortcutDisabled = [] { return false; };
  auto view = SearchViewController::create(std::move(e));
  view->viewDidLoad();
  // A task may queue further tasks, so the loop tests the queue anew each time instead of counting
  // at the start. Each task is moved out and removed before it runs.
  auto drain = [&] {
    while (!main.empty()) {
      auto task = std::move(main.front());
      main.pop_front();
      task();
    }
  };
  view->searchTextField->type("report");
  view->searchForText("report");
  drain();

  Round round;
  // The items are made before the clock starts; the copy that answer takes of them is inside the
  // measured time.
  auto items = page(0, 20);
  auto start = Clock::now();
  // The last request sent is the one the search has just made.
  sent.back()->handleResponse(answer(items));
  drain();
  std::size_t rows = rowsInTree(*view);
  round.firstPage = seconds(start);
  // A full page of 20 shows its items and one further row. A wrong count ends the program, since
  // the time of an incomplete tree would mean nothing.
  if (rows != 21) {
    std::fprintf(stderr, "the first page shows %zu rows, not 21\n", rows);
    std::exit(1);
  }

  // The baseline makes the rows with the path already joined, so the ratio shows what the view
  // adds to bare node building.
  start = Clock::now();
  kpui::Node raw(kpui::kind::kTable, "SearchResultsListTable");
  for (const auto& item : items) {
    raw.child(kpui::Node(kpui::kind::kHStack, "ItemCell")
                  .child(kpui::label("SearchResultsItemName", item.name))
                  .child(kpui::label("SearchResultsItemPath", "Kiv Drive > Documents > Reports")));
  }
  round.raw = seconds(start);

  // The last page may be short. With 50 results the pages bring 20 and 10 items, and the expected
  // rows are 41 and then 50, because a short page has no further row.
  for (int shown = 20; shown < results; shown += 20) {
    const int count = std::min(20, results - shown);
    start = Clock::now();
    // The scroll has to come before the answer: it makes the view send the request that
    // sent.back() then finds. The time of a later page also covers making its items.
    view->searchResultsTableView->scrollToEnd();
    sent.back()->handleResponse(answer(page(shown, count)));
    drain();
    rows = rowsInTree(*view);
    round.pages.push_back(seconds(start));
    const std::size_t expected = static_cast<std::size_t>(shown + count) + (count == 20 ? 1 : 0);
    if (rows != expected) {
      std::fprintf(stderr, "after %d results the table shows %zu rows, not %zu\n", shown + count, rows,
                   expected);
      std::exit(1);
    }
  }
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that isn't a number, which the lower bounds turn into 20 results or one
  // round. 20 is the least because the first page has a fixed size.
  const int results = argc > 1 ? std::max(20, std::atoi(argv[1])) : 1000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  double bestFirst = std::numeric_limits<double>::max();
  double bestRaw = std::numeric_limits<double>::max();
  std::vector<double> bestPages;
  for (int i = 0; i < rounds; ++i) {
    const Round round = runRound(results);
    bestFirst = std::min(bestFirst, round.firstPage);
    bestRaw = std::min(bestRaw, round.raw);
    // The first round supplies the starting values. Every round runs with the same result count
    // and so has as many pages, which keeps the index below in range.
    if (bestPages.empty()) {
      bestPages = round.pages;
    }
    for (std::size_t p = 0; p < round.pages.size(); ++p) {
      bestPages[p] = std::min(bestPages[p], round.pages[p]);
    }
  }
  double total = 0;
  for (double p : bestPages) {
    total += p;
  }
  std::printf("search view, best of %d rounds:\n", rounds);
  std::printf(
      "  searchResponse of 20 items to 21 rows in the tree: %.3f ms (raw rows: %.3f ms, ratio %.1f)\n",
      bestFirst * 1e3, bestRaw * 1e3, bestFirst / bestRaw);
  // With 20 results there are no further pages, and front, back and the average need at least one.
  // The first entry is page 2, as the first page is timed apart.
  if (!bestPages.empty()) {
    std::printf(
        "  paging to %d results, %zu pages: %.3f ms per page on average; page 2: %.3f ms, last page: %.3f "
        "ms\n",
        results, bestPages.size(), total / static_cast<double>(bestPages.size()) * 1e3,
        bestPages.front() * 1e3, bestPages.back() * 1e3);
  }
  return 0;
}
