/*
 * Drives the matching from a single thread with made-up request ids, calling the request side and
 * the answer side in both orders. Each completion writes what it got as a line of text into Seen,
 * so one list shows the content, the order and the number of calls. Log lines are collected
 * through the logger's observer, because buffering and dropping an answer are otherwise invisible
 * to the caller. Ids are reused on purpose to show that nothing is left over from an answered,
 * abandoned or reset request.
 */
#include "FileProviderExt/answermatching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileProviderExt/itemtestsupport.h"
#include "platform/kivlogger/kivlogger.h"

namespace kiv::extension {
namespace {

namespace kl = kiv::platform::kivlogger;

// Drops results whose inode is 0, as the factory drops those it cannot present.
class Factory : public SearchResultItemFactory {
 public:
  std::shared_ptr<FileProviderItem> makeFromResolvedSearchResult(const ResolvedSearchResult& r) override {
    return r.inodeId == 0 ? nullptr
                          : FileProviderItem::make(test::tarnelRecord(r.inodeId, 2, "found"), std::nullopt);
  }
};

// Code 0 is success; any other code makes the matching ignore the results and report an error.
ResolvedSearchResults answer(int32_t code, std::vector<int64_t> inodes = {}, bool hasMore = false) {
  ResolvedSearchResults results;
  results.__set_code(code);
  std::vector<ResolvedSearchResult> list;
  for (int64_t inode : inodes) {
    ResolvedSearchResult r;
    r.__set_inodeId(inode);
    list.push_back(r);
  }
  results.__set_results(list);
  results.__set_hasMore(hasMore);
  return results;
}

// What a waiting caller got, as text: "items 40,41 more" or the error's code and description.
struct Seen {
  // Needs no lock: completions run on the thread that requests, answers or cancels, which is the
  // test's own here.
  std::vector<std::string> outcomes;
  AnswerMatching::SearchCompletion search() {
    return [this](const std::optional<SearchPageResponse>& page, const std::optional<FpeError>& error) {
      if (error) {
        // The description may be absent; the line then ends in a space after the code, as in
        // "-1004 ".
        auto it = error->userInfo().find("NSLocalizedDescription");
        outcomes.push_back(std::to_string(error->code()) + " " +
                           (it == error->userInfo().end() ? std::string() : it->second));
        return;
      }
      std::string text = "page " + std::to_string(page->requestId) + " items";
      for (const auto& item : page->items) {
        text += " " + std::to_string(item->inodeId());
      }
      outcomes.push_back(text + (page->hasMore ? " more" : ""));
    };
  }
  AnswerMatching::EnsureItemCompletion ensure() {
    return [this](std::optional<int32_t> code, const std::optional<FpeError>& error) {
      // The code is read only when there is no error, since a failed wait comes with no code.
      outcomes.push_back(error ? "ensure failed " + std::to_string(error->code())
                               : "ensure " + std::to_string(*code));
    };
  }
};

class AnswerMatchingTest : public ::testing::Test {
 protected:
  AnswerMatchingTest() {
    // The observer captures this fixture and belongs to the whole process, so the destructor has
    // to remove it before the members it writes to are gone.
    kl::KivLoggerSetObserver([this](int, std::string_view, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.emplace_back(text);
    });
  }
  ~AnswerMatchingTest() override { kl::KivLoggerSetObserver(nullptr); }
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(log_.begin(), log_.end(), text) != log_.end();
  }

  // Declared before the matching, which is built from it. The matching holds only a weak
  // reference, so this is the pointer that keeps the factory alive.
  std::shared_ptr<Factory> factory_ = std::make_shared<Factory>();
  AnswerMatching matching_{kp::dispatch::Queue::serial("com.kiv.desktop.ipc_manager"), factory_};
  Seen seen_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(AnswerMatchingTest, SearchAnswersMeetTheirRequestInEitherOrderOnce) {
  // The answer first: kept, then handed over by the request itself.
  matching_.handleSearchResponse(5, answer(0, {40, 0, 41}, true));
  EXPECT_TRUE(
      logged("Buffered early search response for requestId 5; awaiting performSearch reconciliation"));
  EXPECT_TRUE(seen_.outcomes.empty());
  // The buffered answer is delivered before this call returns. Its middle result has inode 0,
  // which the factory drops, so three results become two items.
  matching_.performSearch([] { return 5; }, seen_.search());
  EXPECT_THAT(seen_.outcomes, ::testing::ElementsAre("page 5 items 40 41 more"));

  // The request first: parked until the answer comes.
  matching_.performSearch([] { return 6; }, seen_.search());
  EXPECT_EQ(seen_.outcomes.size(), 1u);
  // A successful answer without results still completes the search, with an empty page.
  matching_.handleSearchResponse(6, answer(0));
  matching_.handleSearchResponse(6, answer(0, {9}));  // a second answer is only kept
  EXPECT_THAT(seen_.outcomes, ::testing::ElementsAre("page 5 items 40 41 more", "page 6 items"));

  // Refused, and failing to start.
  matching_.performSearch([] { return -1; }, seen_.search());
  EXPECT_EQ(seen_.outcomes.back(), "-1004 Engine rejected search request");
  // The exception passes through to the caller, and the completion is not run for it.
  EXPECT_THROW(
      matching_.performSearch([]() -> int32_t { throw std::runtime_error("no link"); }, seen_.search()),
      std::runtime_error);
}

TEST_F(AnswerMatchingTest, FailedSearchesAndAMissingFactory) {
  const std::vector<std::pair<int32_t, std::string>> codes = {
      {1, "-1004 Search failed: offline"},
      {2, "-1004 Search failed: timed out"},
      {7, "-1004 Search failed (engine code 7)"},
  };
  for (const auto& [code, expected] : codes) {
    // The same id serves all three rounds, which works only because each answer removes its
    // waiter.
    matching_.performSearch([] { return 3; }, seen_.search());
    matching_.handleSearchResponse(3, answer(code, {40}));
    EXPECT_EQ(seen_.outcomes.back(), expected);
  }
  EXPECT_TRUE(logged("Search request 3 failed with engine code 7"));

  // Releases the only strong reference, so the matching finds no factory when the answer comes.
  factory_.reset();
  matching_.performSearch([] { return 4; }, seen_.search());
  matching_.handleSearchResponse(4, answer(0, {40, 41}));
  EXPECT_EQ(seen_.outcomes.back(), "page 4 items");
  EXPECT_TRUE(
      logged("FileProviderItemFactory missing on IPCManager; dropping 2 search result(s) for requestId 4"));
}

TEST_F(AnswerMatchingTest, EnsureItemAnswersMeetTheirRequestInEitherOrder) {
  // An id beyond 32 bits, to show that ensure-item ids are not cut short; the LL suffix is needed
  // because shifting a 32-bit int by 40 is undefined.
  matching_.handleEnsureItemExistsForSearchResponse(1LL << 40, 0);
  EXPECT_TRUE(
      logged("Buffered early ensureItemExistsForSearch response for requestId 1099511627776; "
             "awaiting reconciliation"));
  // The code 0 comes back as the return value and the completion stays unused, which is why the
  // list below holds only "ensure 3".
  EXPECT_EQ(matching_.awaitEnsureItemExistsForSearchResponse(1LL << 40, seen_.ensure()), 0);
  EXPECT_FALSE(matching_.awaitEnsureItemExistsForSearchResponse(2, seen_.ensure()));
  matching_.handleEnsureItemExistsForSearchResponse(2, 3);
  EXPECT_THAT(seen_.outcomes, ::testing::ElementsAre("ensure 3"));
}

TEST_F(AnswerMatchingTest, AResetFailsTheWaitersAndForgetsUnclaimedAnswers) {
  matching_.performSearch([] { return 1; }, seen_.search());
  EXPECT_FALSE(matching_.awaitEnsureItemExistsForSearchResponse(2, seen_.ensure()));
  matching_.handleSearchResponse(3, answer(0, {40}));
  matching_.cancelPendingSearchAndEnsureRequests(FpeError::serverUnreachable());
  // Searches are failed before ensure-item waits, whatever the order in which they were parked.
  EXPECT_THAT(seen_.outcomes, ::testing::ElementsAre("-1004 ", "ensure failed -1004"));
  // The answer kept before the reset is gone; one after it is kept, never handed to anyone.
  matching_.performSearch([] { return 3; }, seen_.search());
  // Request 1 was failed by the reset, so its answer is only buffered, while request 3 is parked.
  // The count therefore stays at 2.
  matching_.handleSearchResponse(1, answer(0));
  EXPECT_EQ(seen_.outcomes.size(), 2u);
  matching_.cancelPendingSearchAndEnsureRequests(FpeError::serverUnreachable());
  // The second reset fails request 3, the one waiter left, which proves that it had been parked
  // and not answered from the old buffer.
  EXPECT_EQ(seen_.outcomes.size(), 3u);
}

TEST_F(AnswerMatchingTest, UnclaimedAnswersAreBoundedAndAbandonedWaitersLeaveNothing) {
  // 64 + 6 = 70 answers with ids 0 to 69, so ids 0 to 5 are dropped and 5 is the last to go.
  const int kAnswers = static_cast<int>(AnswerMatching::kMaxBufferedAnswers) + 6;
  for (int id = 0; id < kAnswers; ++id) {
    matching_.handleSearchResponse(id, answer(0, {100 + id}));
  }
  EXPECT_TRUE(logged("Dropping the unclaimed answer for requestId 5"));
  matching_.performSearch([] { return 5; }, seen_.search());  // dropped: it waits
  // Id 69 is still held, and its answer carries inode 100 + 69 = 169.
  matching_.performSearch([&] { return kAnswers - 1; }, seen_.search());
  EXPECT_THAT(seen_.outcomes, ::testing::ElementsAre("page " + std::to_string(kAnswers - 1) + " items " +
                                                     std::to_string(100 + kAnswers - 1)));
  // A waiter that gave up takes its completion back: the late answer finds no one.
  EXPECT_TRUE(matching_.abandonSearch(5));
  // The first call removed the waiter, so the second finds nothing to take back.
  EXPECT_FALSE(matching_.abandonSearch(5));
  matching_.handleSearchResponse(5, answer(0));
  EXPECT_FALSE(matching_.awaitEnsureItemExistsForSearchResponse(9, seen_.ensure()));
  EXPECT_TRUE(matching_.abandonEnsureItem(9));
  matching_.handleEnsureItemExistsForSearchResponse(9, 0);
  // Still only the page of id 69: neither late answer reached an abandoned completion.
  EXPECT_EQ(seen_.outcomes.size(), 1u);
}

}  // namespace
}  // namespace kiv::extension
