// The search enumerator against a stub sync application on a real socket, with the debounce and
// the time-out shortened: what is sent, what the framework's observer gets, and that every
// observer is finished exactly once.
#include "FileProviderExt/Services/searchenumerator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "FileProviderExt/Services/servicestestsupport.h"
#include "FileProviderExt/Services/thumbnailmanager.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;
using namespace std::chrono_literals;
using test::ServicesHost;

// Keeps what the enumerator reports so that a test can check it afterwards. Each callback writes
// under the recorder's lock, because a page may be finished on another thread than the test's.
// Both ways of finishing raise the same counter, so a page finished twice, even once with a page
// and once with an error, shows as 2.
class Observer : public fp::SearchObserver {
 public:
  explicit Observer(std::int64_t perPage = 0) : perPage_(perPage) {}
  void didEnumerateSearchResults(const std::vector<fp::ItemPtr>& items) override {
    recorder.record([&] {
      for (const auto& item : items) {
        identifiers.push_back(item->itemIdentifier());
      }
      ++listings;
    });
  }
  // A final page leaves `next` empty, so a finished observer with neither `next` nor `error` has
  // been given a normal end.
  void finishEnumeratingUpToPage(const std::optional<fp::Page>& nextPage) override {
    recorder.record([&] {
      ++finishes;
      next = nextPage;
    });
  }
  void finishEnumeratingWithError(const fp::Error& e) override {
    recorder.record([&] {
      ++finishes;
      error = e;
    });
  }
  std::int64_t maximumNumberOfResultsPerPage() const override { return perPage_; }

  // Returns at the first finish and so cannot show that there was only one; tests that care
  // compare finished() with 1 later on.
  bool awaitFinish() {
    return recorder.await([&] { return finishes > 0; }, 10s);
  }
  int finished() {
    return recorder.read([&] { return finishes; });
  }

  test::Recorder recorder;
  // Under the recorder's lock.
  std::vector<std::string> identifiers;
  int listings = 0;
  int finishes = 0;
  std::optional<fp::Page> next;
  std::optional<fp::Error> error;

 private:
  const std::int64_t perPage_;
};

// The cloud id and the inode differ on purpose: hit(501, ...) has the cloud id "k501", while the
// tests expect the identifier "501", which shows that results are identified by inode.
ResolvedSearchResult hit(std::int64_t inode, const std::string& name) {
  ::kiv::ItemIdentifier cloud;
  cloud.__set_id("k" + std::to_string(inode));
  cloud.__set_itemType(ItemType::FILE);
  ItemInfo info;
  info.__set_id(cloud);
  info.__set_name(name);
  info.__set_parentId("root");
  info.__set_size(3);
  info.__set_path({});
  info.__set_pathIds({});
  ResolvedSearchResult result;
  result.__set_itemInfo(info);
  result.__set_inodeId(inode);
  result.__set_parentInodeId(2);
  return result;
}

// Code 0 stands for success; the failure test passes other codes to get an error instead of a
// page.
ResolvedSearchResults answer(std::vector<ResolvedSearchResult> results, bool hasMore, int32_t code = 0) {
  ResolvedSearchResults r;
  r.__set_code(code);
  r.__set_results(std::move(results));
  r.__set_hasMore(hasMore);
  return r;
}

class Search : public ::testing::Test {
 protected:
  void SetUp() override { host.ipcManager->setFileProviderItemFactory(host.factory); }
  // The default time-out of 20 s is longer than the 10 s that awaitFinish() waits, so a lost
  // answer fails the test instead of passing as a time-out. Tests that are not about the debounce
  // shorten it to 1 ms.
  std::shared_ptr<KivSearchEnumerator> enumerator(const std::string& query,
                                                  std::chrono::nanoseconds timeout = 20s,
                                                  std::chrono::nanoseconds debounce = 300ms) {
    // The enumerator derives from enable_shared_from_this, so it has to be owned by a shared_ptr.
    // count() gives plain nanoseconds, the unit the constructor takes: 20 s becomes
    // 20,000,000,000.
    return std::make_shared<KivSearchEnumerator>(fp::StringSearchRequest{query}, host.ipcManager,
                                                 host.factory, thumbnails, timeout.count(), debounce.count());
  }
  // Returns a copy made under the stub's lock, so the caller can index it while further searches
  // arrive.
  std::vector<test::StubSync::Search> searches() {
    return host.sync->recorder.read([&] { return host.sync->searches; });
  }
  bool awaitSearches(std::size_t n) {
    return host.sync->recorder.await([&] { return host.sync->searches.size() >= n; }, 10s);
  }

  ServicesHost host;
  // Must stay below `host`: members are initialised in the order of declaration, and this one
  // reads the host's manager and factory.
  std::shared_ptr<ThumbnailManager> thumbnails =
      std::make_shared<ThumbnailManager>(host.ipcManager, host.factory);
};

TEST_F(Search, ResultsComeAfterTheDebounceAndMoreGivesOneEmptyLastPage) {
  // Without its white space the query is "re", two characters, which just reaches
  // kMinimumQueryLength.
  auto search = enumerator("  re \n");
  auto first = std::make_shared<Observer>();
  // Taken before the call, so the measured span includes the whole debounce and cannot come out
  // too short.
  const auto started = std::chrono::steady_clock::now();
  search->enumerateSearchResults(first, {});
  ASSERT_TRUE(awaitSearches(1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(searches()[0].query, "re");
  EXPECT_EQ(searches()[0].maxResults, 50);

  // The answer is matched by request id; the stub gives its first search the id 40, and the next
  // page's token below carries the same number.
  host.ipcManager->handleSearchResponse(40, answer({hit(501, "report.txt"), hit(502, "readme.md")}, true));
  ASSERT_TRUE(first->awaitFinish());
  EXPECT_EQ(first->identifiers, (std::vector<std::string>{"501", "502"}));
  ASSERT_TRUE(first->next);
  // Compared as parsed JSON, so the order of the keys in the token does not matter.
  EXPECT_EQ(nlohmann::json::parse(*first->next), (nlohmann::json{{"requestId", 40}, {"pageIndex", 1}}));
  EXPECT_TRUE(host.factory->hasSearchPresentation(501));

  auto second = std::make_shared<Observer>();
  // The second page is answered from the token alone: it gets one empty listing and no next page,
  // and the count of sent searches stays at 1.
  search->enumerateSearchResults(second, *first->next);
  ASSERT_TRUE(second->awaitFinish());
  EXPECT_EQ(second->listings, 1);
  EXPECT_TRUE(second->identifiers.empty());
  EXPECT_FALSE(second->next);
  EXPECT_FALSE(second->error);
  EXPECT_EQ(searches().size(), 1u);
  EXPECT_EQ(first->finished(), 1);
}

TEST_F(Search, ShortQueriesAndBadPagesAreAnsweredAtOnce) {
  // One character a person sees, with the white space of any script around it.
  for (const char* query : {"r", " r ", "", "é", "\xC2\xA0r\xE3\x80\x80", "e\xCC\x81\xE2\x80\xA8",
                            "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"}) {
    // Length is not counted in bytes: "é" takes more than one byte in UTF-8 but is one character,
    // below the minimum of two, and so is never sent.
    SCOPED_TRACE(query);
    auto observer = std::make_shared<Observer>();
    enumerator(query)->enumerateSearchResults(observer, {});
    // Read without waiting, since a query that is too short is finished before
    // enumerateSearchResults() returns.
    EXPECT_EQ(observer->finished(), 1);
    EXPECT_EQ(observer->listings, 1);
    EXPECT_FALSE(observer->next || observer->error);
  }
  auto bad = std::make_shared<Observer>();
  enumerator("report")->enumerateSearchResults(bad, "not json");
  ASSERT_EQ(bad->finished(), 1);
  ASSERT_TRUE(bad->error);
  EXPECT_EQ(bad->error->code, -1004);
  EXPECT_EQ(bad->error->description, "Search pagination token could not be decoded");
  // Outlasts the 300 ms debounce, so a search that had been scheduled by mistake would have
  // reached the stub by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(searches().empty());
}

TEST_F(Search, PageSizeIsTheObserversWishUpToFifty) {
  // Pairs of the observer's wish and the size sent. A wish from 1 to 50 is kept, as 20 and 49 are;
  // zero, negative and larger ones, such as -3 and 500, become 50.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 50}, {500, 50}, {20, 20}, {49, 49}, {-3, 50}};
  std::size_t n = 0;
  for (const auto& [wish, sent] : cases) {
    auto observer = std::make_shared<Observer>(wish);
    auto search = enumerator("report", 20s, 1ms);
    search->enumerateSearchResults(observer, {});
    // The stub's list grows over the whole loop, so each round waits for one search more than the
    // last and then looks at the newest.
    ASSERT_TRUE(awaitSearches(++n));
    EXPECT_EQ(searches().back().maxResults, sent) << "wish " << wish;
    search->invalidate();
  }
}

TEST_F(Search, NoAnswerTimesOutAndALateAnswerChangesNothing) {
  auto observer = std::make_shared<Observer>();
  auto search = enumerator("report", 200ms, 1ms);
  search->enumerateSearchResults(observer, {});
  ASSERT_TRUE(observer->awaitFinish());
  ASSERT_TRUE(observer->error);
  EXPECT_EQ(observer->error->domain, fp::kFileProviderErrorDomain);
  EXPECT_EQ(observer->error->code, -1004);
  EXPECT_EQ(observer->error->description, "Search request timed out");
  // Arrives after the 200 ms time-out has finished the observer; the pause that follows gives a
  // wrong second finish time to show up.
  host.ipcManager->handleSearchResponse(40, answer({hit(501, "report.txt")}, false));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(observer->finished(), 1);
  EXPECT_TRUE(observer->identifiers.empty());
}

TEST_F(Search, RefusalsAndFailuresReachTheObserver) {
  struct Case {
    int32_t id;
    int32_t code;
    const char* description;
  };
  // The id -1 is a refusal by itself and needs no answer. The other cases are accepted and then
  // fail through the answer's code: 1 and 2 have a text of their own, while 5 falls back to the
  // general text with its number.
  for (const Case& c :
       {Case{-1, 0, "Engine rejected search request"}, Case{7, 1, "Search failed: offline"},
        Case{8, 2, "Search failed: timed out"}, Case{9, 5, "Search failed (engine code 5)"}}) {
    SCOPED_TRACE(c.description);
    host.sync->recorder.record([&] { host.sync->nextSearchId = c.id; });
    auto observer = std::make_shared<Observer>();
    auto search = enumerator("report", 20s, 1ms);
    search->enumerateSearchResults(observer, {});
    if (c.id >= 0) {
      // The stub's next id moving on from c.id shows that this request has taken it; only then is
      // the answer sent.
      ASSERT_TRUE(host.sync->recorder.await([&] { return host.sync->nextSearchId != c.id; }, 10s));
      host.ipcManager->handleSearchResponse(c.id, answer({}, false, c.code));
    }
    ASSERT_TRUE(observer->awaitFinish());
    ASSERT_TRUE(observer->error);
    EXPECT_EQ(observer->error->code, -1004);
    EXPECT_EQ(observer->error->description, c.description);
  }
  // With the stub stopped the request itself fails, and that too must end in the observer's error
  // rather than in silence.
  host.stopSync();
  auto unsent = std::make_shared<Observer>();
  auto search = enumerator("report", 20s, 1ms);
  search->enumerateSearchResults(unsent, {});
  ASSERT_TRUE(unsent->awaitFinish());
  EXPECT_EQ(unsent->error->code, -1004);
}

TEST_F(Search, AnAnswerThatOvertakesItsRequestIdIsUsed) {
  // Answers from inside the stub's search hook, so the result can reach the extension before the
  // request id does. It must be held until the id is known, not dropped as unknown.
  host.sync->onSearch = [this](int32_t id) {
    host.ipcManager->handleSearchResponse(id, answer({hit(601, "re")}, false));
  };
  auto observer = std::make_shared<Observer>();
  auto search = enumerator("re", 20s, 1ms);
  search->enumerateSearchResults(observer, {});
  ASSERT_TRUE(observer->awaitFinish());
  EXPECT_EQ(observer->identifiers, (std::vector<std::string>{"601"}));
  EXPECT_FALSE(observer->next);
}

TEST_F(Search, ANewerSearchOvertakesTheOlderOnesAndEveryObserverIsFinished) {
  // Two enumerators within the debounce: only the second is sent.
  auto older = std::make_shared<Observer>();
  auto newer = std::make_shared<Observer>();
  auto a = enumerator("rep");
  auto b = enumerator("repo");
  // Both calls fall within one 300 ms debounce. The second raises the shared counter, so the first
  // finds itself overtaken when its wait ends, although it belongs to another enumerator.
  a->enumerateSearchResults(older, {});
  b->enumerateSearchResults(newer, {});
  ASSERT_TRUE(older->awaitFinish());
  EXPECT_FALSE(older->next || older->error);
  EXPECT_EQ(host.log.count("Search debounced (superseded) for query: 'rep'"), 1);
  ASSERT_TRUE(awaitSearches(1));

  // The same enumerator asked again: the displaced page is finished, only the new one is sent.
  auto displaced = std::make_shared<Observer>();
  auto current = std::make_shared<Observer>();
  auto c = enumerator("readme");
  // One enumerator holds a single task, so the second call cancels the first; the log therefore
  // says "cancelled" here and not "superseded".
  c->enumerateSearchResults(displaced, {});
  c->enumerateSearchResults(current, {});
  ASSERT_TRUE(displaced->awaitFinish());
  EXPECT_EQ(host.log.count("Search cancelled for query: 'readme'"), 1);
  ASSERT_TRUE(awaitSearches(2));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(searches().size(), 2u);
  EXPECT_EQ(searches()[0].query, "repo");
  EXPECT_EQ(searches()[1].query, "readme");

  // The answer to "repo" comes after "readme" started: discarded, and the thumbnail work of the
  // shown results is left alone.
  std::atomic<int> thumbnailsDone{0};
  // Leaves thumbnail work open whose completion raises the counter. It must still be 0 after the
  // discarded answer and 1 after the current one.
  thumbnails->fetchThumbnails(
      {"700"}, {}, [](auto&&...) {}, [&](auto) { ++thumbnailsDone; });
  host.ipcManager->handleSearchResponse(40, answer({hit(502, "repo.txt")}, false));
  ASSERT_TRUE(newer->awaitFinish());
  EXPECT_TRUE(newer->identifiers.empty());
  EXPECT_EQ(host.log.count("Search results discarded (superseded) for query: 'repo'"), 1);
  EXPECT_EQ(thumbnailsDone, 0);

  // The current search's results end the earlier thumbnail work before they are shown.
  host.ipcManager->handleSearchResponse(41, answer({hit(503, "readme")}, false));
  ASSERT_TRUE(current->awaitFinish());
  EXPECT_EQ(current->identifiers, (std::vector<std::string>{"503"}));
  // Read right after the observer has finished, so the old thumbnail work must have ended by then,
  // not some time later.
  EXPECT_EQ(thumbnailsDone, 1);
  for (const auto& o : {older, newer, displaced, current}) {
    EXPECT_EQ(o->finished(), 1);
  }
}

TEST_F(Search, InvalidateDuringTheDebounceSendsNothing) {
  auto observer = std::make_shared<Observer>();
  auto search = enumerator("report");
  search->enumerateSearchResults(observer, {});
  search->invalidate();
  ASSERT_TRUE(observer->awaitFinish());
  EXPECT_FALSE(observer->error);
  EXPECT_EQ(host.log.count("Search cancelled for query: 'report'"), 1);
  // invalidate() also has the sync application cancel its thumbnail work, once.
  EXPECT_TRUE(host.sync->recorder.await([&] { return host.sync->thumbnailWorkCancelled == 1; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(searches().empty());
  EXPECT_EQ(observer->finished(), 1);

  // Released while waiting for the answer, without invalidate: finished all the same.
  auto waiting = std::make_shared<Observer>();
  auto released = enumerator("report", 20s, 1ms);
  released->enumerateSearchResults(waiting, {});
  ASSERT_TRUE(awaitSearches(1));
  // Drops the test's reference while the search waits. The finish has to come within 10 s and
  // without an error, so the 20 s time-out cannot be what ends it.
  released.reset();
  ASSERT_TRUE(waiting->awaitFinish());
  EXPECT_FALSE(waiting->error);
}

TEST(UnsupportedSearch, AnswersAnEmptyFinalPage) {
  auto observer = std::make_shared<Observer>();
  // A temporary is enough here: the answer is given before the call returns.
  UnsupportedSearchEnumerator().enumerateSearchResults(observer, {});
  EXPECT_EQ(observer->listings, 1);
  EXPECT_EQ(observer->finished(), 1);
  EXPECT_FALSE(observer->next || observer->error);
}

}  // namespace
}  // namespace kiv::extension
