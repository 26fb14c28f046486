// The thumbnail manager against a stub engine and a stub sync application on real sockets: what
// is sent, how answers reach the framework's handlers, and that each handler runs once.
#include "FileProviderExt/Services/thumbnailmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "FileProviderExt/Services/servicestestsupport.h"
#include "platform/foundation/plist.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;
using test::ServicesHost;

// What the framework's handlers of one request saw.
struct Handlers {
  struct Answer {
    std::optional<std::string> data;
    std::optional<FpeError> error;
  };
  // Guards both lists, because a handler may run on a thread other than the test's, for instance
  // when an answer arrives during the send.
  std::mutex mutex;
  // Kept in the order the handlers ran, repeats included; the tests index into it on that basis.
  std::vector<std::pair<std::string, Answer>> perItem;
  std::vector<std::optional<FpeError>> completions;

  // The returned handler keeps a bare pointer to this object, so the object must stay in place
  // until the last handler of its request has run.
  ThumbnailManager::PerThumbnailCompletion perThumbnail() {
    return
        [this](const fp::ItemIdentifier& id, std::optional<std::string> data, std::optional<FpeError> error) {
          std::lock_guard<std::mutex> lock(mutex);
          EXPECT_TRUE(completions.empty()) << "per-item handler after the completion";
          perItem.push_back({id, {std::move(data), std::move(error)}});
        };
  }
  ThumbnailManager::ThumbnailsCompletion completion() {
    return [this](std::optional<FpeError> error) {
      std::lock_guard<std::mutex> lock(mutex);
      completions.push_back(std::move(error));
    };
  }
  // Returns a copy in call order. An item answered twice appears twice, so comparing the whole
  // list also catches a handler that ran too often.
  std::vector<std::string> items() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> ids;
    for (const auto& p : perItem) {
      ids.push_back(p.first);
    }
    return ids;
  }
  std::size_t completed() {
    std::lock_guard<std::mutex> lock(mutex);
    return completions.size();
  }
};

// The inode is what ties an answer to its item within a request. The Thrift setters also mark
// optional fields as present, which a plain assignment would not do.
FileInfo fileInfo(int64_t inode) {
  FileInfo info;
  info.__set_type(0);
  info.__set_inodeId(inode);
  return info;
}

// Without an image the thumbnail field stays unset, so a test can send a status that carries no
// data.
ThumbnailResponse response(ThumbnailStatusCode::type status,
                           std::optional<std::string> image = std::nullopt) {
  ThumbnailResponse r;
  r.__set_status(status);
  if (image) {
    r.__set_thumbnail(*image);
  }
  return r;
}

class Thumbnails : public ::testing::Test {
 protected:
  // Asks for 64 by 64 on purpose: the sent requests are checked for 320, which shows that the
  // framework's size is not what goes to the sync application.
  std::shared_ptr<kp::Progress> fetch(const std::vector<std::string>& ids, Handlers& handlers) {
    return manager->fetchThumbnails(ids, {64, 64}, handlers.perThumbnail(), handlers.completion());
  }
  // Gives a snapshot by value, so a count or an entry taken from it does not change when later
  // requests come in.
  std::vector<test::StubSync::ThumbnailRequest> sent() {
    return host.sync->recorder.read([&] { return host.sync->thumbnailRequests; });
  }

  // Must be declared before the manager, whose initializer reads the host's members; members are
  // initialized in declaration order and destroyed in reverse.
  ServicesHost host;
  std::shared_ptr<ThumbnailManager> manager =
      std::make_shared<ThumbnailManager>(host.ipcManager, host.factory);
};

TEST_F(Thumbnails, SendsEachItemAndCompletesOnceAfterTheLastAnswer) {
  host.tarnel->reserved.insert(22);
  Handlers handlers;
  const auto progress = fetch({"20", "x7", "22", "21", "20"}, handlers);

  // Unconvertible, reserved and repeated items are answered at once; the rest are sent.
  EXPECT_EQ(progress->totalUnitCount(), 5);
  // Complete although 20 and 21 still wait for their images: the progress counts items worked
  // through, not items answered.
  EXPECT_EQ(progress->completedUnitCount(), 5);
  EXPECT_EQ(handlers.items(), (std::vector<std::string>{"x7", "22", "20"}));
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.size, 320);
    EXPECT_EQ(r.format, 0);
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.requestID.size(), 36u);
    // One id names the whole fetch, so an answer needs both the id and the inode to find its item.
    EXPECT_EQ(r.requestID, requests[0].requestID);
  }
  EXPECT_EQ(requests[0].inode, 20);
  EXPECT_EQ(requests[1].inode, 21);
  const std::string id = requests[0].requestID;

  manager->thumbnailResponseHandler(id, fileInfo(20), 320, response(ThumbnailStatusCode::SUCCESS, "\x89PNG"));
  // Item 20 was claimed by the answer before, so this one must neither reach a handler nor count
  // as the answer that 21 still owes.
  manager->thumbnailResponseHandler(id, fileInfo(20), 320, response(ThumbnailStatusCode::SUCCESS, "again"));
  EXPECT_EQ(handlers.completed(), 0u);
  // An error is an answer too: it settles the last waiting item and so ends the request. The
  // success after it finds nothing left to claim.
  manager->thumbnailResponseHandler(id, fileInfo(21), 320, response(ThumbnailStatusCode::UNKNOWN_ERROR));
  manager->thumbnailResponseHandler(id, fileInfo(21), 320, response(ThumbnailStatusCode::SUCCESS));

  // Three items answered during the fetch plus one answer each for 20 and 21, so the late ones sit
  // at indexes 3 and 4.
  ASSERT_EQ(handlers.perItem.size(), 5u);
  EXPECT_EQ(handlers.perItem[3].first, "20");
  EXPECT_EQ(handlers.perItem[3].second.data, std::optional<std::string>("\x89PNG"));
  EXPECT_EQ(handlers.perItem[4].first, "21");
  EXPECT_EQ(handlers.perItem[4].second.error, FpeError(fp::kCocoaErrorDomain, -1));
  ASSERT_EQ(handlers.completed(), 1u);
  // The error of item 21 went to its own handler only; the completion reports failed sends, not
  // failed thumbnails.
  EXPECT_FALSE(handlers.completions[0]);
  // Nothing is kept outside test mode.
  EXPECT_FALSE(manager->thumbnailResponse(20));
}

TEST_F(Thumbnails, AnInodeIsAskedForAtMostOnceAMinuteUntilItsFinalAnswer) {
  // Atomic because the manager may read the clock on another thread. Time stands still unless the
  // test moves it, so the minute cannot run out by accident.
  std::atomic<int64_t> seconds{0};
  manager->setClock(
      [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load())); });
  struct Case {
    const char* name;
    ThumbnailStatusCode::type status;
    // False only for the status that is not final: the inode then stays marked as requested until
    // the time-out.
    bool askedAgainAtOnce;
  };
  const Case cases[] = {
      {"success", ThumbnailStatusCode::SUCCESS, true},
      {"not available", ThumbnailStatusCode::NOT_AVAILABLE, true},
      {"offline", ThumbnailStatusCode::OFFLINE, true},
      {"failure", ThumbnailStatusCode::ITEM_NOT_ON_KIV, true},
      {"in progress", ThumbnailStatusCode::IN_PROGRESS, false},
  };
  int64_t inode = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh inode for each case, 101 to 105, so that no case meets the tracker entry of an
    // earlier one.
    ++inode;
    const std::string item = std::to_string(inode);
    Handlers first;
    fetch({item}, first);
    // Already includes this case's first send. In the first case it is 1, the repeat leaves it at
    // 1, and the fetch after the answer makes it 2.
    const auto before = sent().size();
    Handlers repeat;
    fetch({item}, repeat);  // within the minute, before any answer
    EXPECT_EQ(sent().size(), before);
    // The repeat has no item waiting for the sync application, so it ends during its own fetch.
    EXPECT_EQ(repeat.completed(), 1u);

    // The repeat sent nothing, so the last recorded request is still the one of the first fetch.
    manager->thumbnailResponseHandler(sent().back().requestID, fileInfo(inode), 320, response(c.status));
    // Holds for the in-progress status as well: outside test mode it ends the wait of its item,
    // though the inode stays marked.
    EXPECT_EQ(first.completed(), 1u);
    Handlers after;
    fetch({item}, after);
    EXPECT_EQ(sent().size(), before + (c.askedAgainAtOnce ? 1 : 0));
    if (!c.askedAgainAtOnce) {
      // One second past the 60-second time-out, so the entry no longer counts as recent.
      seconds += 61;
      Handlers late;
      fetch({item}, late);
      EXPECT_EQ(sent().size(), before + 1);
    }
  }
}

TEST_F(Thumbnails, FailedSendsAnswerTheirItemAndTheRequestCompletesOnce) {
  host.sync->refusedThumbnails = {31, 41, 42};
  Handlers some;
  fetch({"30", "31"}, some);
  ASSERT_EQ(some.items(), (std::vector<std::string>{"31"}));
  EXPECT_TRUE(some.perItem[0].second.error);
  // Item 30 was sent and is unanswered, so the failure of 31 must not end the request early.
  EXPECT_EQ(some.completed(), 0u);
  manager->thumbnailResponseHandler(sent()[0].requestID, fileInfo(30), 320,
                                    response(ThumbnailStatusCode::SUCCESS));
  ASSERT_EQ(some.completed(), 1u);
  EXPECT_TRUE(some.completions[0]) << "the failed send is reported";

  Handlers all;
  fetch({"41", "42"}, all);
  EXPECT_EQ(all.items(), (std::vector<std::string>{"41", "42"}));
  // With each send refused, no answer will ever come; the request has to end from the failed sends
  // alone, and still only once.
  ASSERT_EQ(all.completed(), 1u);
  EXPECT_TRUE(all.completions[0]);

  // A send that fails because the sync application is gone: once more one completion.
  host.stopSync();
  Handlers gone;
  fetch({"50"}, gone);
  EXPECT_EQ(gone.items(), (std::vector<std::string>{"50"}));
  EXPECT_EQ(gone.completed(), 1u);
}

TEST_F(Thumbnails, AnAnswerThatOvertakesItsSendIsDelivered) {
  // Answers from inside the stub's handling of the send, so the item must already be registered as
  // waiting before it is sent, or this answer would find nothing.
  host.sync->onThumbnail = [this](const test::StubSync::ThumbnailRequest& r) {
    manager->thumbnailResponseHandler(
        r.requestID, fileInfo(r.inode), 320,
        response(ThumbnailStatusCode::SUCCESS, "img" + std::to_string(r.inode)));
  };
  Handlers handlers;
  fetch({"60", "61"}, handlers);
  ASSERT_EQ(handlers.items(), (std::vector<std::string>{"60", "61"}));
  EXPECT_EQ(handlers.perItem[1].second.data, std::optional<std::string>("img61"));
  EXPECT_EQ(handlers.completed(), 1u);
}

TEST_F(Thumbnails, CancelAllEndsEveryWaitingRequestAndLaterAnswersAreCounted) {
  Handlers one, two;
  fetch({"70", "71"}, one);
  fetch({"72"}, two);
  const std::string firstId = sent()[0].requestID;
  // Settles 70 before the cancel, which then has only 71 left to answer in the first request.
  manager->thumbnailResponseHandler(firstId, fileInfo(70), 320, response(ThumbnailStatusCode::SUCCESS, "a"));

  manager->cancelAllThumbnailWork();
  EXPECT_EQ(one.items(), (std::vector<std::string>{"70", "71"}));
  // A cancelled item gets neither an image nor an error.
  EXPECT_FALSE(one.perItem[1].second.data || one.perItem[1].second.error);
  EXPECT_EQ(two.items(), (std::vector<std::string>{"72"}));
  EXPECT_EQ(one.completed(), 1u);
  EXPECT_EQ(two.completed(), 1u);
  // The cancel travels to the stub over a socket, so its arrival has to be awaited instead of
  // checked at once.
  EXPECT_TRUE(host.sync->recorder.await([&] { return host.sync->thumbnailWorkCancelled == 1; }));

  // Late answers find no request: counted and logged, never handed on.
  manager->thumbnailResponseHandler(firstId, fileInfo(71), 320, response(ThumbnailStatusCode::SUCCESS));
  EXPECT_EQ(one.items().size(), 2u);
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return !host.tarnel->seen("metric FPE_THUMBNAIL_FETCHED_NO_SUCH_REQUEST_ID 71").empty(); }));
  EXPECT_EQ(host.log.count("Couldn't map thumbnail 71 to request ID " + firstId), 1);
  // The tracker was cleared: the same items are asked for again.
  Handlers again;
  fetch({"71"}, again);
  // Three sends before the cancel (70, 71, 72) and one after it.
  EXPECT_EQ(sent().size(), 4u);
}

TEST_F(Thumbnails, EmptyAndSearchOnlyRequestsCompleteAtOnce) {
  Handlers none;
  // With no item there is no answer to trigger the completion, so the fetch itself must run it.
  const auto progress = fetch({}, none);
  EXPECT_EQ(progress->totalUnitCount(), 0);
  EXPECT_EQ(none.completed(), 1u);

  ResolvedSearchResult result;
  ItemInfo info;
  ::kiv::ItemIdentifier cloud;
  cloud.__set_id("k");
  cloud.__set_itemType(ItemType::FILE);
  info.__set_id(cloud);
  info.__set_name("found.txt");
  info.__set_parentId("p");
  info.__set_path({});
  info.__set_pathIds({});
  result.__set_itemInfo(info);
  result.__set_inodeId(80);
  result.__set_parentInodeId(2);
  // Called for its side effect: it leaves the factory with a search presentation for inode 80,
  // which the next line confirms and which makes the manager skip the item.
  host.factory->makeFromResolvedSearchResult(result);
  ASSERT_TRUE(host.factory->hasSearchPresentation(80));
  Handlers found;
  fetch({"80"}, found);
  EXPECT_EQ(found.items(), (std::vector<std::string>{"80"}));
  EXPECT_EQ(found.completed(), 1u);
  EXPECT_TRUE(sent().empty());
}

TEST(ThumbnailTestMode, KeepsAnswersAndHoldsAnItemInProgress) {
  ServicesHost host;
  // Written before the manager exists, because the override is read once in its constructor. The
  // fixture builds its manager too early for this, hence a plain TEST.
  kp::writePlistAtomic(host.containerPath() / "config.plist", {{"EnableMarmoIPC", kp::Value(true)}});
  auto manager = std::make_shared<ThumbnailManager>(host.ipcManager, host.factory);
  ASSERT_TRUE(manager->isThumbnailTestMode());
  Handlers handlers;
  manager->fetchThumbnails({"90"}, {}, handlers.perThumbnail(), handlers.completion());
  const auto id = host.sync->recorder.read([&] { return host.sync->thumbnailRequests.at(0).requestID; });

  manager->thumbnailResponseHandler(id, fileInfo(90), 320, response(ThumbnailStatusCode::IN_PROGRESS));
  // In test mode an in-progress answer reaches the per-item handler but leaves the item waiting,
  // so a single item can see two calls here.
  EXPECT_EQ(handlers.items().size(), 1u);
  EXPECT_EQ(handlers.completed(), 0u);
  manager->thumbnailResponseHandler(id, fileInfo(90), 320, response(ThumbnailStatusCode::SUCCESS, "img"));
  EXPECT_EQ(handlers.items().size(), 2u);
  EXPECT_EQ(handlers.completed(), 1u);
  ASSERT_TRUE(manager->thumbnailResponse(90));
  // The later answer has replaced the in-progress one stored for the same inode.
  EXPECT_EQ(manager->thumbnailResponse(90)->thumbnail, "img");

  // Unmapped answers are only kept.
  manager->thumbnailResponseHandler("other", fileInfo(91), 320, response(ThumbnailStatusCode::SUCCESS, "x"));
  EXPECT_TRUE(manager->thumbnailResponse(91));
  // Outside test mode an answer without a request sends a metric; here it must not.
  EXPECT_TRUE(host.tarnel->seen("metric").empty());
}

}  // namespace
}  // namespace kiv::extension
