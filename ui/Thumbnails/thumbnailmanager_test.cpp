/*
 * Drives the manager with a hand-set clock, a list in place of the link and a main queue that runs
 * when told, so that timing and order are exact. A typical test draws an item, looks at what was
 * sent, answers the last request and draws again. Icons, the request limit, stale pictures and
 * failed answers are covered this way; the tracker and the thumbnail view are tested on their own
 * with small stand-alone set-ups.
 */
#include "ui/Thumbnails/thumbnailmanager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/kivlogger/logrecorder.h"
#include "testing/support/manualmain.h"
#include "ui/Thumbnails/thumbnailview.h"

namespace kiv::ui {
namespace {

namespace kp = kiv::platform;
using Clock = std::chrono::system_clock;
using InteractionReason = Metrics::MetricItemInteractionReason;
using namespace std::chrono_literals;

// The generated setters also mark the fields as set, which matters because the manager looks at
// those marks before it reads the type or the date. Type 0 makes an item that can have a
// thumbnail.
ItemInfo fileItem(const std::string& id, const std::string& name, std::int64_t modifiedAt,
                  std::int32_t type = 0) {
  ItemInfo item;
  ItemIdentifier identifier;
  identifier.__set_id(id);
  identifier.__set_itemType(type);
  identifier.__set_fileSystem(1);
  item.__set_id(identifier);
  item.__set_name(name);
  item.__set_modifiedAt(modifiedAt);
  return item;
}

// Each pixel takes four bytes, so a 64 by 16 picture is made from 4096 bytes. The size is what
// lets a test recognise which answer it is looking at.
std::string png(std::uint32_t width, std::uint32_t height) {
  return kp::Image::encodePng(width, height, std::string(width * height * 4, '\x40'));
}

// A thumbnail delegate that only says it is there.
struct RowDelegate : ThumbnailRequestDelegate {
  bool thumbnailRequest(ThumbnailRequest&, const std::string&, std::int32_t) override { return true; }
};

// The manager on a manual clock, with the requests it sent, the main queue's tasks and the metrics.
struct ThumbnailFixture {
  // Time stands still unless a test moves it, so the edges of the one-minute window can be hit
  // exactly.
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'700'000'000));
  bool linked = true;
  bool sendFails = false;
  std::int32_t nextId = 1;
  std::vector<std::shared_ptr<ThumbnailRequest>> sent;
  kiv::test::ManualMain mainTasks;
  std::vector<std::pair<Metrics::MetricName, Metrics::Params>> metrics;
  std::shared_ptr<ThumbnailManager> manager;
  // The fixture must own the delegate, since the manager gets it weakly and sends nothing for an
  // expired one.
  std::shared_ptr<RowDelegate> row = std::make_shared<RowDelegate>();

  // The functions capture the fixture's address, so a fixture must stay where it was built and not
  // be copied or moved.
  ThumbnailFixture() {
    ThumbnailManager::Environment environment;
    environment.now = [this] { return now; };
    environment.hasLink = [this] { return linked; };
    environment.send = [this](std::shared_ptr<AsyncRequest> request,
                              double wait) -> std::optional<std::int32_t> {
      EXPECT_EQ(wait, 10);
      // The request is noted before the failure switch is looked at, so `sent` counts attempts,
      // including those that get no id.
      sent.push_back(std::dynamic_pointer_cast<ThumbnailRequest>(request));
      if (sendFails) {
        return std::nullopt;
      }
      return nextId++;
    };
    environment.main = mainTasks.poster();
    environment.metric = [this](Metrics::MetricName name, const Metrics::Params& params) {
      metrics.emplace_back(name, params);
    };
    // Shared ownership is required: the manager makes weak pointers to itself for its getters and
    // its main queue tasks.
    manager = std::make_shared<ThumbnailManager>(environment);
  }
  void drainMain() { mainTasks.drain(); }
  // By default the fixture's row delegate is used and the draw may send a request; with false the
  // delegate is empty, as for the preview pane.
  std::optional<TypedThumbnail> draw(const ItemInfo& item, bool withDelegate = true) {
    return manager->getThumbnail(item,
                                 withDelegate ? std::weak_ptr<ThumbnailRequestDelegate>(row)
                                              : std::weak_ptr<ThumbnailRequestDelegate>(),
                                 0, InteractionReason::search);
  }
  // Answers the last request sent.
  bool answer(const std::string& data, std::int32_t code = 0) {
    // The answer goes straight to the manager, even when the request names the row as its
    // delegate. At least one request must have been sent.
    const bool keep = manager->thumbnailRequest(*sent.back(), data, code);
    // Storing is only posted by the call above, so without draining the cache would still be
    // unchanged when the test looks.
    drainMain();
    return keep;
  }
};

using ThumbnailLog = kp::kivlogger::LogRecorder;

TEST(ThumbnailManager, FoldersAndPackagesShowTheFolderImageAndAreNeverAsked) {
  ThumbnailFixture f;
  for (std::int32_t type : {1, 2, 3}) {
    // The name ends in .jpg on purpose: the folder image has to win over the icon that the
    // extension would give.
    auto picture = f.draw(fileItem("f" + std::to_string(type), "Photos.jpg", 10, type));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->kind, TypedThumbnail::Kind::Icon);
    EXPECT_EQ(picture->image.name(), "icon.folder");
  }
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.manager->thumbnailRequestTracker().size(), 0u);
}

TEST(ThumbnailManager, OneRequestPerItemAMinuteAndNoneWithoutADelegateOrLink) {
  ThumbnailFixture f;
  const auto item = fileItem("a", "photo.JPG", 100);
  // The preview pane asks without a delegate: the type icon, nothing sent.
  auto picture = f.draw(item, false);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->image.name(), "icon.image");
  EXPECT_TRUE(f.sent.empty());

  f.draw(item);
  // The draws fall at 0, 30, 60 and 61 seconds. The first one sends, the next two are inside the
  // inclusive window, and the last one sends again.
  f.now += 30s;
  f.draw(item);
  f.now += 30s;  // exactly a minute after the request: still recent
  f.draw(item);
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0]->fileId, item.id);
  EXPECT_EQ(f.sent[0]->rowIndex, 0);
  EXPECT_EQ(f.sent[0]->modifiedDate, itemModifiedDate(item));
  f.now += 1s;
  f.draw(item);
  EXPECT_EQ(f.sent.size(), 2u);

  // Without a link nothing is asked and nothing tracked.
  f.linked = false;
  const auto other = fileItem("b", "notes.txt", 5);
  f.draw(other);
  EXPECT_EQ(f.sent.size(), 2u);
  // No record may be left, or the item would be held back for a minute after the link returns, and
  // the draws below would send nothing.
  EXPECT_FALSE(f.manager->thumbnailRequestTracker().requestDate(other.id));

  // A request that got no id still holds the item back for a minute.
  ThumbnailLog log;
  f.linked = true;
  f.sendFails = true;
  f.draw(other);
  // The second draw comes at the same moment as the failed one and must not try again: one more
  // attempt makes three, with one error in the log.
  f.draw(other);
  EXPECT_EQ(f.sent.size(), 3u);
  EXPECT_EQ(
      log.countContaining("Failed to get a request id for thumbnail in search", kp::kivlogger::kKivLogError),
      1);
}

TEST(ThumbnailManager, AnswersFillTheCacheAndTellTheObservable) {
  ThumbnailFixture f;
  const auto item = fileItem("a", "photo.png", 100);
  auto observable = f.manager->getObservableThumbnail(item, InteractionReason::recents);
  // Both calls must give the same object, or observers added to one would miss changes signalled
  // on the other.
  EXPECT_EQ(f.manager->getObservableThumbnail(item, InteractionReason::recents), observable);
  int told = 0;
  observable->onChange([&] { ++told; });

  // The row draws: the icon, and the manager itself asks.
  auto first = observable->getter();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, TypedThumbnail::Kind::Icon);
  ASSERT_EQ(f.sent.size(), 1u);
  // The getter passes the manager itself as delegate, which is how recents rows get answers
  // without a delegate of their own.
  EXPECT_EQ(f.sent[0]->delegate.lock(), f.manager);

  EXPECT_TRUE(f.answer(png(64, 16)));
  // One answer gives exactly one signal, and it comes from the main queue task that stored the
  // picture.
  EXPECT_EQ(told, 1);
  auto second = observable->getter();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, TypedThumbnail::Kind::Thumbnail);
  EXPECT_EQ(second->image.width(), 64u);
  // The clock has not moved, but the cached picture already ends the second draw before the
  // tracker is consulted.
  EXPECT_EQ(f.sent.size(), 1u);

  // A failed answer caches nothing and drops the request.
  const auto other = fileItem("b", "b.png", 100);
  f.draw(other);
  // The data is a valid picture, so it is the code 3 alone that keeps it out of the cache.
  EXPECT_FALSE(f.answer(png(8, 8), 3));
  EXPECT_EQ(f.manager->thumbnailCache().cache.count(other.id), 0u);

  // Data that is no image is cached without one: the icon shows and nothing is asked again.
  ThumbnailLog log;
  const auto broken = fileItem("c", "c.gif", 100);
  f.draw(broken);
  EXPECT_TRUE(f.answer("not a picture"));
  EXPECT_EQ(log.countContaining("Failed to init NSImage for thumbnails in ThumbnailManager",
                                kp::kivlogger::kKivLogError),
            1);
  // Five minutes is well past the tracker's window, so only the cached entry without an image can
  // be what prevents a new request.
  f.now += 5min;
  auto picture = f.draw(broken);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->kind, TypedThumbnail::Kind::Icon);
  EXPECT_EQ(picture->image.name(), "icon.image");
  // The three requests are one each for a, b and c.
  EXPECT_EQ(f.sent.size(), 3u);
}

TEST(ThumbnailManager, ChangedItemsAreAskedAgainAndOlderOnesMeasured) {
  ThumbnailFixture f;
  const auto item = fileItem("a", "photo.png", 100);
  auto observable = f.manager->getObservableThumbnail(item, InteractionReason::recents);
  observable->getter();
  f.answer(png(4, 4));
  ASSERT_EQ(f.sent.size(), 1u);
  // The first answer has already signalled a change, so the check below compares with this count
  // and not with zero.
  const auto changesBefore = observable->changes();

  // The item changed: the stale picture goes, its observable is told and a request is sent with
  // the new date at once, although the last request is less than a minute old.
  const auto newer = fileItem("a", "photo.png", 200);
  auto picture = f.draw(newer);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->kind, TypedThumbnail::Kind::Icon);
  EXPECT_EQ(observable->changes(), changesBefore + 1);
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[1]->modifiedDate, itemModifiedDate(newer));
  // The new picture has another size than the first, 5 instead of 4, so the width below shows
  // which one was kept.
  f.answer(png(5, 5));

  // An item drawn with an older date than its picture: logged, measured, picture kept.
  ThumbnailLog log;
  // The item still has date 100 while the cached picture has 200. The empty delegate does not
  // matter, because the cache answers first.
  auto kept = f.manager->getThumbnail(item, {}, std::nullopt, InteractionReason::recents);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kind, TypedThumbnail::Kind::Thumbnail);
  EXPECT_EQ(kept->image.width(), 5u);
  EXPECT_EQ(log.countContaining("Cached modified date=", kp::kivlogger::kKivLogWarning), 1);
  ASSERT_EQ(f.metrics.size(), 1u);
  EXPECT_EQ(f.metrics[0].first, Metrics::MetricName::thumbnailCacheInconsistentDate);
  // The tag comes from the reason given to this call, not from the one the observable was made
  // with.
  EXPECT_EQ(f.metrics[0].second.at(Metrics::MetricParam::tag_reason), "recents");
  EXPECT_EQ(f.sent.size(), 2u);
}

TEST(ThumbnailManager, TypeIconsByNameExtension) {
  const struct {
    const char* name;
    // The list covers upper case, a double extension where the last part counts, and two names
    // without a usable extension that differ: no dot gives the document icon, a dot at the end
    // gives none.
    std::optional<std::string> icon;
  } cases[] = {
      {"report.PDF", "icon.pdf"},   {"archive.tar.gz", "icon.archive"}, {"Makefile", "icon.document"},
      {"photo.jpeg", "icon.image"}, {"trailing.", std::nullopt},        {"script.py", "icon.source"},
  };
  for (const auto& c : cases) {
    auto icon = ThumbnailManager::getIconForItem(fileItem("x", c.name, 0));
    EXPECT_EQ(icon ? std::optional<std::string>(icon->image.name()) : std::nullopt, c.icon) << c.name;
  }
  // The name was never set here, which must give no icon instead of one for an empty name.
  ItemInfo nameless;
  EXPECT_FALSE(ThumbnailManager::getIconForItem(nameless));
}

TEST(ThumbnailManager, TrackerKeepsTheNewestThousand) {
  Clock::time_point now{};
  ThumbnailRequestTracker tracker([&] { return now; });
  // The clock stands still, so what leaves is decided by the order of recording and not by date:
  // entry 1001 pushes out id "0", and the size stays at 1000.
  for (int i = 0; i < 1001; ++i) {
    tracker.setThumbnailRequest(fileItem(std::to_string(i), "x", 0).id);
  }
  EXPECT_EQ(tracker.size(), 1000u);
  EXPECT_FALSE(tracker.requestDate(fileItem("0", "x", 0).id));
  EXPECT_TRUE(tracker.requestDate(fileItem("1000", "x", 0).id));
  // A recent date stays; an old one is replaced.
  const auto id = fileItem("1000", "x", 0).id;
  now += 10s;
  tracker.setThumbnailRequest(id);
  // After 10 seconds the record is still recent, so it keeps its first date and is not moved to
  // the new time.
  EXPECT_EQ(tracker.requestDate(id), Clock::time_point{});
  now += 2min;
  tracker.setThumbnailRequest(id);
  // The record is now 130 seconds old, beyond the window, so the call replaces its date with the
  // present one.
  EXPECT_EQ(tracker.requestDate(id), now);
}

TEST(ThumbnailView, EmptyIconThenLetterBoxedThumbnail) {
  std::optional<TypedThumbnail> current;
  // The getter reads `current` by reference, so changing the variable is enough for the next
  // body() to show something else; no change is signalled in this test.
  auto holder = std::make_shared<ObservableThumbnail>([&] { return current; });
  ThumbnailView view{holder};
  auto empty = view.body();
  EXPECT_EQ(empty.accessibilityId, "");
  // With no picture the view takes up no width, and its identifier is empty instead of naming an
  // icon.
  EXPECT_EQ(empty.props.at("width"), "0");

  current = TypedThumbnail{TypedThumbnail::Kind::Icon, kp::Image::named("icon.text")};
  auto icon = view.body();
  EXPECT_EQ(icon.accessibilityId, "ItemIcon");
  EXPECT_EQ(icon.props.at("image"), "icon.text");

  current = TypedThumbnail{TypedThumbnail::Kind::Thumbnail, *kp::Image::fromData(png(64, 16))};
  auto thumbnail = view.body();
  EXPECT_EQ(thumbnail.accessibilityId, "ItemThumbnail");
  EXPECT_EQ(thumbnail.props.at("width"), "32");
  EXPECT_EQ(thumbnail.props.at("height"), "32");
  // The frame stays 32 by 32 while the picture is scaled by a half to fit its longer side: 64 by
  // 16 becomes 32 by 8, with its proportions kept.
  EXPECT_EQ(thumbnail.props.at("drawnWidth"), "32");
  EXPECT_EQ(thumbnail.props.at("drawnHeight"), "8");
  EXPECT_EQ(thumbnail.props.at("contentMode"), "fit");
}

}  // namespace
}  // namespace kiv::ui
