/*
 * Chooses the picture for an item at once and fetches a better one in the background. getThumbnail
 * answers from the cache or with a type icon, and may send a request on the way; the answer
 * arrives in thumbnailRequest, is posted to the main queue, stored, and announced to the item's
 * observable, whose observers can then draw again. Cache and tracker are keyed by item and work
 * together: the cache stops requests for items already answered, the tracker those asked for
 * recently. Neither has a lock, so changes to them belong on the main queue.
 */
#include "ui/Thumbnails/thumbnailmanager.h"

#include <cmath>
#include <ctime>
#include <utility>

#include "platform/foundation/uti.h"
#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "ui/IPC/syncipc.h"
#include "ui/Model/synclink.h"

namespace kiv::ui {

namespace kp = kiv::platform;
using Clock = std::chrono::system_clock;

namespace {

// A date as the log shows it: UTC with seconds.
std::string thumbnailDateText(Clock::time_point when) {
  // The text is cut to whole seconds and is 25 characters long, which fits the buffer with its end
  // mark.
  const std::time_t seconds = Clock::to_time_t(when);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return text;
}

// The distance is taken in both directions, so a record still counts as recent if the clock was
// set back a little. The limit is inclusive: 60 seconds is recent, 61 is not.
bool isWithinTrackerWindow(Clock::time_point date, Clock::time_point now) {
  const auto distance = date > now ? date - now : now - date;
  return distance <= ThumbnailRequestTracker::requestsTrackerTimeout;
}

}  // namespace

// modifiedAt counts seconds. An unset value gives the epoch, so any cached picture with a later
// date counts as newer than such an item.
Clock::time_point itemModifiedDate(const ItemInfo& item) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(item.__isset.modifiedAt ? item.modifiedAt : 0))));
}

std::uint64_t ObservableThumbnail::onChange(std::function<void()> observer) {
  // Tokens only grow, and the map is ordered by token, which is what keeps observers in the order
  // they were added.
  const auto token = nextToken_++;
  observers_.emplace(token, std::move(observer));
  return token;
}

void ObservableThumbnail::objectWillChange() {
  ++changes_;
  // An observer may remove itself while it is told.
  const auto observers = observers_;
  // The loop runs over the copy, so an observer added during the round is first called at the next
  // change, and one removed during it may still be called once more.
  for (const auto& [token, observer] : observers) {
    observer();
  }
}

// The list holds the order and the map holds the date with the item's place in the list, so both
// must change together. List iterators stay valid while other elements come and go, which lets
// remove work without a search.
void ThumbnailRequestTracker::setThumbnailRequest(const ItemIdentifier& kivItemId,
                                                  std::optional<Clock::time_point> date) {
  const auto now = now_();
  auto found = dates_.find(kivItemId);
  if (found != dates_.end()) {
    // A recent record keeps its first date; repeated calls do not extend the minute.
    if (isWithinTrackerWindow(found->second.first, now)) {
      return;
    }
    // Removing the old record before the size check means that replacing an item in a full tracker
    // does not push out another one.
    remove(kivItemId);
  }
  if (dates_.size() >= requestsTrackerLimit) {
    // The map entry goes first because its key is read from the front of the list, which the next
    // line destroys.
    dates_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(kivItemId);
  dates_.emplace(kivItemId, std::make_pair(date.value_or(now), std::prev(order_.end())));
}

std::optional<Clock::time_point> ThumbnailRequestTracker::requestDate(const ItemIdentifier& kivItemId) const {
  auto found = dates_.find(kivItemId);
  if (found == dates_.end()) {
    return std::nullopt;
  }
  return found->second.first;
}

void ThumbnailRequestTracker::remove(const ItemIdentifier& kivItemId) {
  auto found = dates_.find(kivItemId);
  if (found != dates_.end()) {
    // The list position is stored in the map entry, so it has to be used before that entry is
    // erased.
    order_.erase(found->second.second);
    dates_.erase(found);
  }
}

// The functions capture the link weakly, so a manager that outlives the link does not keep it
// alive.
ThumbnailManager::Environment ThumbnailManager::applicationEnvironment(std::weak_ptr<SyncAppLink> link) {
  Environment environment;
  environment.now = [] { return Clock::now(); };
  environment.hasLink = [link] { return synclink::available(link); };
  environment.send = [link](std::shared_ptr<AsyncRequest> request, double waitSeconds) {
    return synclink::performRequest(link, std::move(request), waitSeconds);
  };
  environment.main = [](Task task) { kp::ui::Application::shared().performOnMain(std::move(task)); };
  environment.metric = [link](Metrics::MetricName name, const Metrics::Params& params) {
    Metrics::send(link, name, params, 1, "ThumbnailManager");
  };
  return environment;
}

// The tracker takes its clock from the member, because the parameter has already been moved from.
// This relies on environment_ being declared before the tracker.
ThumbnailManager::ThumbnailManager(Environment environment)
    : environment_(std::move(environment)), thumbnailRequestTracker_(environment_.now) {}

std::optional<TypedThumbnail> ThumbnailManager::getThumbnail(
    const ItemInfo& item, const std::weak_ptr<ThumbnailRequestDelegate>& delegate,
    std::optional<int> rowIndex, Metrics::MetricItemInteractionReason reason) {
  // Folders and packages show the folder image and are never asked for.
  if (item.id.__isset.itemType && item.id.itemType != 0) {
    return TypedThumbnail{TypedThumbnail::Kind::Icon, kp::Image::folder()};
  }
  const ItemIdentifier& id = item.id;
  const auto modifiedDate = itemModifiedDate(item);
  auto cached = thumbnailCache_.cache.find(id);
  if (cached != thumbnailCache_.cache.end()) {
    const Thumbnail& entry = cached->second;
    // A picture is good for its own date and for older ones. With a picture dated 200, an item
    // dated 100 still gets it, but the mismatch is logged and counted; an item dated 300 makes it
    // stale.
    if (entry.modifiedDate >= modifiedDate) {
      if (entry.modifiedDate > modifiedDate) {
        LUM_LOG_WARNING << "Cached modified date=" << thumbnailDateText(entry.modifiedDate)
                        << ", incoming modified date=" << thumbnailDateText(modifiedDate);
        environment_.metric(Metrics::MetricName::thumbnailCacheInconsistentDate,
                            {{Metrics::MetricParam::tag_reason, std::string(Metrics::text(reason))}});
      }
      // An entry without an image still ends the search here, so data that could not be decoded is
      // not requested again until the item has a newer date.
      if (entry.thumbnailImage) {
        return TypedThumbnail{TypedThumbnail::Kind::Thumbnail, *entry.thumbnailImage};
      }
      return getIconForItem(item);
    }
    // The item changed since its picture was made.
    thumbnailCache_.cache.erase(cached);
    auto observable = thumbnailCache_.observables.find(id);
    if (observable != thumbnailCache_.observables.end()) {
      // The stale entry is already gone at this point, so an observer that draws straight away
      // does not get the old picture.
      observable->second->objectWillChange();
    }
    // Without this the request for the old version would hold back the one for the new version for
    // up to a minute.
    thumbnailRequestTracker_.remove(id);
  }
  // An empty or expired delegate means that nobody would receive the answer, so the icon is
  // returned and nothing is sent or recorded.
  auto target = delegate.lock();
  if (!target) {
    return getIconForItem(item);
  }
  if (auto asked = thumbnailRequestTracker_.requestDate(id)) {
    if (isWithinTrackerWindow(*asked, environment_.now())) {
      return getIconForItem(item);
    }
    thumbnailRequestTracker_.remove(id);
  }
  makeThumbnailRequest(id, delegate, rowIndex, modifiedDate);
  return getIconForItem(item);
}

// An observable that exists is returned as it is: its getter keeps the item and reason from the
// first call, and the arguments of later calls are not used.
std::shared_ptr<ObservableThumbnail> ThumbnailManager::getObservableThumbnail(
    const ItemInfo& item, Metrics::MetricItemInteractionReason reason) {
  auto found = thumbnailCache_.observables.find(item.id);
  if (found != thumbnailCache_.observables.end()) {
    return found->second;
  }
  // The manager owns the observable through its cache, so a strong pointer in the getter would
  // form a cycle and neither would be freed. Once the manager is gone the getter returns nothing.
  std::weak_ptr<ThumbnailManager> weak = weak_from_this();
  auto observable =
      std::make_shared<ObservableThumbnail>([weak, item, reason]() -> std::optional<TypedThumbnail> {
        auto self = weak.lock();
        if (!self) {
          return std::nullopt;
        }
        return self->getThumbnail(item, std::weak_ptr<ThumbnailRequestDelegate>(self), std::nullopt, reason);
      });
  thumbnailCache_.observables.emplace(item.id, observable);
  return observable;
}

void ThumbnailManager::makeThumbnailRequest(const ItemIdentifier& itemId,
                                            const std::weak_ptr<ThumbnailRequestDelegate>& delegate,
                                            std::optional<int> rowIndex, Clock::time_point modifiedDate) {
  // The link is checked before recording, so an item drawn without a link can be requested as soon
  // as there is one.
  if (!environment_.hasLink()) {
    return;
  }
  // Recording comes before sending, so a failed send also counts and repeated draws do not retry
  // at once.
  thumbnailRequestTracker_.setThumbnailRequest(itemId);
  // The request carries the date the item had when asked for, and the answer is cached under that
  // date.
  auto request = std::make_shared<ThumbnailRequest>(delegate, itemId, rowIndex, modifiedDate);
  if (auto requestId = environment_.send(request, kWaitSeconds)) {
    LUM_LOG_INFO << "ThumbnailsInSearch requestId: \"" << *requestId << "\".";
  } else {
    LUM_LOG_ERROR << "Failed to get a request id for thumbnail in search";
  }
}

void ThumbnailManager::setThumbnailDataInCacheForRequest(const std::string& thumbnail,
                                                         Clock::time_point modifiedDate,
                                                         const ItemIdentifier& fileId) {
  auto image = kp::Image::fromData(thumbnail);
  if (!image) {
    LUM_LOG_ERROR << "Failed to init NSImage for thumbnails in ThumbnailManager";
  }
  // A missing image is stored as well. The entry must be in place before the observable is told,
  // because observers may draw immediately.
  thumbnailCache_.cache.insert_or_assign(fileId, Thumbnail{modifiedDate, std::move(image)});
  auto observable = thumbnailCache_.observables.find(fileId);
  if (observable != thumbnailCache_.observables.end()) {
    observable->second->objectWillChange();
  }
  LUM_LOG_INFO << "Thumbnail set in cache for fileId=" << logText(fileId);
}

std::optional<TypedThumbnail> ThumbnailManager::getIconForItem(const ItemInfo& item) {
  auto extension = filenameExtension(item);
  if (!extension) {
    return std::nullopt;
  }
  // Only ASCII letters are lowered, independent of the locale: "JPG" is looked up as "jpg".
  std::string lower = *extension;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  auto type = kp::uti::typeForExtension(lower, kp::uti::kData);
  if (!type) {
    return std::nullopt;
  }
  return TypedThumbnail{TypedThumbnail::Kind::Icon, kp::Image::iconForContentType(*type)};
}

// A nonzero code returns false before anything is posted. The tracker record stays, so a failed
// item is not requested again until its minute has passed.
bool ThumbnailManager::thumbnailRequest(ThumbnailRequest& request, const std::string& thumbnail,
                                        std::int32_t returnCode) {
  LUM_LOG_INFO << "Thumbnail request returned with returnCode=" << returnCode;
  if (returnCode != 0) {
    return false;
  }
  std::weak_ptr<ThumbnailManager> weak = weak_from_this();
  // The task may run after the request and the manager are gone, so it holds copies of the values
  // and a weak pointer to the manager.
  environment_.main([weak, thumbnail, modifiedDate = request.modifiedDate, fileId = request.fileId] {
    if (auto self = weak.lock()) {
      self->setThumbnailDataInCacheForRequest(thumbnail, modifiedDate, fileId);
    }
  });
  return true;
}

}  // namespace kiv::ui
