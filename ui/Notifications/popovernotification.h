// The pop-overs shown below the status item: the "what's new" pop-overs and the upload-error
// pop-over. The manager keeps at most one per type in a queue and shows its head; each controller
// owns one pop-over and announces each of its closings with "PopoverNotificationClosed".
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/plist.h"
#include "platform/ui/core/node.h"
#include "platform/ui/core/popover.h"

namespace kiv::platform::ui {
class StatusItem;
}

namespace kiv::ui {

class AppContext;
class UploadErrorNotification;
class PopoverNotificationManager;

// The pop-overs of this application; the sync application's own pop-over kinds are another enum.
enum class PopoverNotificationType : std::int64_t { sendToSignFTUX = 0, problemItem = 1, thumbnailsFTUX = 2 };

enum class PopoverNotificationCloseReason : std::int64_t { system_event = 0, discarded = 1, user_action = 2 };

inline constexpr const char* kPopoverNotificationClosed = "PopoverNotificationClosed";
inline constexpr const char* kPopoverTypeValueKey = "popoverTypeValue";
inline constexpr const char* kCloseReasonValueKey = "closeReasonValue";
// Posted on the default center when the active desktop space changes.
inline constexpr const char* kActiveSpaceDidChange = "ActiveSpaceDidChange";
// Posted on the default center when the status item's button has been laid out again.
inline constexpr const char* kStatusItemTrackingAreasUpdated = "StatusItemTrackingAreasUpdated";

// Entries compared by identity, at most one per key, in the order appended.
template <typename Value, typename Key>
class UniqueQueue {
 public:
  std::function<void(const Value&, const Key&)> onRemove;

  void append(Value value, Key id) {
    remove(id);
    queue_.push_back({std::move(value), std::move(id)});
  }
  std::optional<std::pair<Value, Key>> first() const {
    if (queue_.empty()) {
      return std::nullopt;
    }
    return queue_.front();
  }
  void removeFirst() {
    if (!queue_.empty()) {
      remove(queue_.front().second);
    }
  }
  void remove(const Key& id) {
    auto it =
        std::find_if(queue_.begin(), queue_.end(), [&](const auto& entry) { return entry.second == id; });
    if (it == queue_.end()) {
      return;
    }
    auto removed = std::move(*it);
    queue_.erase(it);
    if (onRemove) {
      onRemove(removed.first, removed.second);
    }
  }
  std::optional<Value> valueFor(const Key& id) const {
    for (const auto& entry : queue_) {
      if (entry.second == id) {
        return entry.first;
      }
    }
    return std::nullopt;
  }
  std::size_t size() const { return queue_.size(); }
  std::vector<Key> keys() const {
    std::vector<Key> keys;
    for (const auto& entry : queue_) {
      keys.push_back(entry.second);
    }
    return keys;
  }

 private:
  std::vector<std::pair<Value, Key>> queue_;
};

// Main thread only.
class PopoverNotificationController : public kiv::platform::ui::PopoverDelegate,
                                      public std::enable_shared_from_this<PopoverNotificationController> {
 public:
  static std::shared_ptr<PopoverNotificationController> create(
      PopoverNotificationType popoverType, std::int32_t popoverIpcType, kiv::platform::Dict popoverData,
      std::weak_ptr<PopoverNotificationManager> manager);
  ~PopoverNotificationController() override;

  PopoverNotificationType popoverType() const { return popoverType_; }
  std::int32_t popoverIPCType() const { return popoverIPCType_; }
  const kiv::platform::Dict& popoverData() const { return popoverData_; }
  const std::shared_ptr<kiv::platform::ui::Popover>& popover() const { return popover_; }
  const std::optional<std::string>& accessibilityIdentifier() const { return accessibilityIdentifier_; }
  // The upload-error view of a problemItem controller; nullptr for the others.
  const UploadErrorNotification* uploadErrorNotification() const { return uploadError_.get(); }

  // Shows the pop-over below the status item, later on the main queue.
  void show();
  // When shown: closes it as replaced or withdrawn.
  void discard();
  // Closes it as the user's dismissal.
  void closeByButton();
  // The upload-error pop-over checks which of its files still fail.
  void refreshState();

  // PopoverDelegate.
  void popoverWillShow() override;
  void popoverDidClose() override;

 private:
  PopoverNotificationController(PopoverNotificationType popoverType, std::int32_t popoverIpcType,
                                kiv::platform::Dict popoverData,
                                std::weak_ptr<PopoverNotificationManager> manager);
  void buildContent();
  void setUpdatePositionObservers(bool observe);
  void updatePosition(const kiv::platform::Notification& notification);
  void showInternal();
  void closeInternal();
  void announceClose();
  void refreshStateOfUploadFailureNotification();

  PopoverNotificationType popoverType_;
  std::int32_t popoverIPCType_;
  std::shared_ptr<kiv::platform::ui::Popover> popover_;
  kiv::platform::Dict popoverData_;
  std::optional<std::string> accessibilityIdentifier_;
  PopoverNotificationCloseReason closeReason_ = PopoverNotificationCloseReason::system_event;
  std::optional<PopoverNotificationCloseReason> pendingCloseReason_;
  std::weak_ptr<PopoverNotificationManager> manager_;
  std::shared_ptr<UploadErrorNotification> uploadError_;
  std::vector<kiv::platform::NotificationCenter::Token> positionObservers_;
};

// The content of a one-time "what's new" pop-over: the picture "<name>Popover" as
// "<name>PopoverImage", the bold "<name>PopoverTitle", "<name>PopoverDescription" and the button
// "<name>PopoverGotItButton", which closes the controller's pop-over as the user's action.
struct FeaturePopoverContent {
  std::string name;
  int imageCornerRadius = 0;
  std::string title;
  std::string description;
  bool descriptionWraps = false;
  std::string buttonTitle;
  std::string buttonKeyEquivalent;
  bool returnShortcut = false;  // the button also answers the "return" keyboard shortcut
};
kiv::platform::ui::Node featurePopoverView(const std::string& accessibilityIdentifier,
                                           const FeaturePopoverContent& content,
                                           std::weak_ptr<PopoverNotificationController> controller);

// Main thread only; made once at start-up.
class PopoverNotificationManager : public std::enable_shared_from_this<PopoverNotificationManager> {
 public:
  // Stamps the upload-error pop-over's start time and listens for the closings. The pop-overs show
  // the files and open the windows of the application of `context`.
  static std::shared_ptr<PopoverNotificationManager> create(std::weak_ptr<AppContext> context = {});
  const std::weak_ptr<AppContext>& context() const { return context_; }
  ~PopoverNotificationManager();
  PopoverNotificationManager(const PopoverNotificationManager&) = delete;
  PopoverNotificationManager& operator=(const PopoverNotificationManager&) = delete;

  // The status item the pop-overs hang from (the menu bar's, once it exists).
  void setAnchor(std::weak_ptr<kiv::platform::ui::StatusItem> anchor) { anchor_ = std::move(anchor); }
  std::shared_ptr<kiv::platform::ui::StatusItem> anchor() const { return anchor_.lock(); }
  // Which upload reasons still count as failing when the upload-error pop-over refreshes; by
  // default the problem-items query of the sync link. Nothing when the query failed.
  using FailingPathsQuery = std::function<std::optional<std::vector<std::string>>()>;
  void setFailingPathsQuery(FailingPathsQuery query) { failingPaths_ = std::move(query); }
  std::optional<std::vector<std::string>> stillFailingPaths() const;

  void queueShow(PopoverNotificationType popoverType, kiv::platform::Dict popoverData,
                 std::int32_t popoverIpcType = 0);
  void discardShow(PopoverNotificationType popoverType);
  void refreshState(PopoverNotificationType popoverType);
  void popoverClosed(const kiv::platform::Notification& notification);

  // The queued types, head first.
  std::vector<PopoverNotificationType> queuedTypes() const { return uniqueQueue_.keys(); }
  std::shared_ptr<PopoverNotificationController> head() const;

 private:
  PopoverNotificationManager() = default;

  std::weak_ptr<AppContext> context_;
  UniqueQueue<std::shared_ptr<PopoverNotificationController>, PopoverNotificationType> uniqueQueue_;
  std::weak_ptr<kiv::platform::ui::StatusItem> anchor_;
  FailingPathsQuery failingPaths_;
  kiv::platform::NotificationCenter::Token closedObserver_ = 0;
};

}  // namespace kiv::ui
