// The pictures of items in the search window: thumbnails of contents that the sync application
// makes, kept in memory by item, and type icons until a thumbnail is there. One manager serves the
// result rows, the recents rows and the preview pane; a tracker keeps one item from being asked
// for more than once a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "item_types.h"
#include "platform/foundation/image.h"
#include "ui/IPC/itemrequests.h"
#include "ui/IPC/kivipc.h"
#include "ui/Model/metrics.h"

namespace kiv::ui {

class SyncAppLink;

// A received thumbnail: the item's modification time it belongs to, and its image (none when
// the data was not a decodable image: such an entry still counts as cached).
struct Thumbnail {
  std::chrono::system_clock::time_point modifiedDate;
  std::optional<kiv::platform::Image> thumbnailImage;
};

// What to draw for an item: a thumbnail of its contents, or an icon for its type.
struct TypedThumbnail {
  enum class Kind { Thumbnail, Icon };
  Kind kind;
  kiv::platform::Image image;
};

// The picture of one item for a view that redraws itself: the view calls getter whenever it
// draws and redraws when told of a change. Main thread only.
class ObservableThumbnail {
 public:
  using Getter = std::function<std::optional<TypedThumbnail>()>;
  explicit ObservableThumbnail(Getter getter) : getter(std::move(getter)) {}

  const Getter getter;
  // Observers are called in the order added at each change; the token removes one.
  std::uint64_t onChange(std::function<void()> observer);
  void removeObserver(std::uint64_t token) { observers_.erase(token); }
  void objectWillChange();
  // How many changes were signalled.
  std::uint64_t changes() const { return changes_; }

 private:
  std::map<std::uint64_t, std::function<void()>> observers_;
  std::uint64_t nextToken_ = 1;
  std::uint64_t changes_ = 0;
};

// Main thread only.
struct ThumbnailCache {
  // No count limit: entries leave only when removed (stale) or replaced.
  std::unordered_map<ItemIdentifier, Thumbnail, ItemIdentifierHash> cache;
  // One per item a recents row ever showed; never removed.
  std::unordered_map<ItemIdentifier, std::shared_ptr<ObservableThumbnail>, ItemIdentifierHash> observables;
};

// When each item was last asked for, for at most requestsTrackerLimit items (the least recently
// recorded leave first). Main thread only.
class ThumbnailRequestTracker {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::size_t requestsTrackerLimit = 1000;
  static constexpr std::chrono::seconds requestsTrackerTimeout{60};

  explicit ThumbnailRequestTracker(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

  // Records a request at `date` (now when none), unless one was recorded at most a minute from
  // now; an older record is replaced.
  void setThumbnailRequest(const ItemIdentifier& kivItemId, std::optional<Clock::time_point> date = {});
  std::optional<Clock::time_point> requestDate(const ItemIdentifier& kivItemId) const;
  void remove(const ItemIdentifier& kivItemId);
  std::size_t size() const { return dates_.size(); }

 private:
  using Order = std::list<ItemIdentifier>;
  std::function<Clock::time_point()> now_;
  Order order_;  // oldest first
  std::unordered_map<ItemIdentifier, std::pair<Clock::time_point, Order::iterator>, ItemIdentifierHash>
      dates_;
};

class ThumbnailManager : public ThumbnailRequestDelegate,
                         public std::enable_shared_from_this<ThumbnailManager> {
 public:
  using Clock = std::chrono::system_clock;
  using Task = std::function<void()>;
  // The seams to the application: the time, the link (whether there is one, and sending a request
  // with its wait: the id, or nothing when it was not sent), the main queue and the metrics.
  struct Environment {
    std::function<Clock::time_point()> now;
    std::function<bool()> hasLink;
    std::function<std::optional<std::int32_t>(std::shared_ptr<AsyncRequest>, double)> send;
    std::function<void(Task)> main;
    std::function<void(Metrics::MetricName, const Metrics::Params&)> metric;
  };
  // The application's clock, main run loop and metrics, and the link of `link`'s application.
  static Environment applicationEnvironment(std::weak_ptr<SyncAppLink> link);

  static constexpr std::int32_t kMinimumSize = 256;
  static constexpr double kWaitSeconds = 10;

  // Make it with std::make_shared: the recents rows' requests hold it weakly as their delegate.
  explicit ThumbnailManager(Environment environment);

  // The picture to show now; asks for a thumbnail when there is none (or a stale one), a delegate
  // is given and the item was not asked for in the last minute. Main thread.
  std::optional<TypedThumbnail> getThumbnail(const ItemInfo& item,
                                             const std::weak_ptr<ThumbnailRequestDelegate>& delegate,
                                             std::optional<int> rowIndex,
                                             Metrics::MetricItemInteractionReason reason);
  // The item's observable, made on first use with this manager as the requests' delegate.
  std::shared_ptr<ObservableThumbnail> getObservableThumbnail(const ItemInfo& item,
                                                              Metrics::MetricItemInteractionReason reason);
  void makeThumbnailRequest(const ItemIdentifier& itemId,
                            const std::weak_ptr<ThumbnailRequestDelegate>& delegate,
                            std::optional<int> rowIndex, Clock::time_point modifiedDate);
  // Stores received data (decoded when it can be) and tells the item's observable.
  void setThumbnailDataInCacheForRequest(const std::string& thumbnail, Clock::time_point modifiedDate,
                                         const ItemIdentifier& fileId);
  // The icon of the item's type by its name's extension; nothing without one.
  static std::optional<TypedThumbnail> getIconForItem(const ItemInfo& item);

  // The recents rows' answers, on the request manager's queue: stored on the main queue.
  bool thumbnailRequest(ThumbnailRequest& request, const std::string& thumbnail,
                        std::int32_t returnCode) override;

  ThumbnailCache& thumbnailCache() { return thumbnailCache_; }
  ThumbnailRequestTracker& thumbnailRequestTracker() { return thumbnailRequestTracker_; }

 private:
  const Environment environment_;
  ThumbnailCache thumbnailCache_;
  ThumbnailRequestTracker thumbnailRequestTracker_;
};

// An item's modification time as a point in time (none set: the epoch).
std::chrono::system_clock::time_point itemModifiedDate(const ItemInfo& item);

}  // namespace kiv::ui
