/*
 * Shows notification pop-overs from a queue keyed by type and moves on when one closes. The
 * manager builds a controller for each request and shows it at once if it is alone in the queue;
 * the controller waits for the status item, then attaches its pop-over there. Closing runs through
 * a posted message: the controller records a reason, closes and posts it, and the manager decides
 * from the reason whether to drop the head before it shows whatever heads the queue. Showing is
 * deferred to the main thread through weak pointers, so a controller may go away while it waits.
 */
#include "ui/Notifications/popovernotification.h"

#include <charconv>
#include <chrono>

#include "UIToSync.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/statusitem.h"
#include "shared/logging/lumlog.h"
#include "ui/IPC/syncipc.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"
#include "ui/Model/synclink.h"
#include "ui/Notifications/sendtosignpopover.h"
#include "ui/Notifications/thumbnailspopover.h"
#include "ui/Notifications/uploaderrornotification.h"

namespace kiv::ui {

namespace kp = kiv::platform;
namespace kpui = kiv::platform::ui;

namespace {

constexpr auto kShowRetry = std::chrono::milliseconds(50);

// The problem reasons of failed uploads.
bool isUploadReason(std::int32_t reason) {
  static const std::set<std::int32_t> kUploadReasons = {7,  12, 13, 16, 19, 21, 23, 26, 27, 28, 29, 30,
                                                        31, 35, 36, 39, 56, 57, 58, 62, 63, 77, 78};
  return kUploadReasons.count(reason) != 0;
}
// Also a member of the set above, so stillFailingPaths has to exclude it with a test of its own.
constexpr std::int32_t kUserCancelled = 78;

// Numbers travel in the pop-over data as text. A null pointer, another value type, empty text, a
// value beyond 64 bits or any leftover character gives nothing: "12" yields 12, while "12a" and
// "+5" are refused.
std::optional<std::int64_t> decimal(const kp::Value* value) {
  const std::string* text = value ? value->get<std::string>() : nullptr;
  if (!text || text->empty()) {
    return std::nullopt;
  }
  std::int64_t number = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, number);
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return number;
}

// The result points into the dictionary, so it must not outlive it; null means the key is absent.
const kp::Value* lookup(const kp::Dict& dict, const char* key) {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : &it->second;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The controller.

PopoverNotificationController::PopoverNotificationController(
    PopoverNotificationType popoverType, std::int32_t popoverIpcType, kp::Dict popoverData,
    std::weak_ptr<PopoverNotificationManager> manager)
    : popoverType_(popoverType),
      popoverIPCType_(popoverIpcType),
      popover_(kpui::Popover::create()),
      popoverData_(std::move(popoverData)),
      manager_(std::move(manager)) {}

PopoverNotificationController::~PopoverNotificationController() {
  setUpdatePositionObservers(false);
}

std::shared_ptr<PopoverNotificationController> PopoverNotificationController::create(
    PopoverNotificationType popoverType, std::int32_t popoverIpcType, kp::Dict popoverData,
    std::weak_ptr<PopoverNotificationManager> manager) {
  auto controller = std::shared_ptr<PopoverNotificationController>(new PopoverNotificationController(
      popoverType, popoverIpcType, std::move(popoverData), std::move(manager)));
  // A second step because weak_from_this yields an empty pointer until a shared_ptr owns the
  // object, which is not yet so in the constructor.
  controller->buildContent();
  return controller;
}

// Ownership runs one way: the controller owns the pop-over, whose content closure owns the view,
// and the view refers back only weakly. A strong pointer back would form a cycle, and the
// destructor would never remove the observers.
void PopoverNotificationController::buildContent() {
  std::weak_ptr<PopoverNotificationController> weak = weak_from_this();
  switch (popoverType_) {
    case PopoverNotificationType::sendToSignFTUX: {
      auto content = std::make_shared<SendToSignPopoverController>();
      content->setPopoverNotificationController(weak);
      accessibilityIdentifier_ = content->accessibilityIdentifier();
      popover_->setContent([content] { return content->view(); });
      break;
    }
    case PopoverNotificationType::thumbnailsFTUX: {
      auto content = std::make_shared<ThumbnailsPopoverController>();
      content->setPopoverNotificationController(weak);
      accessibilityIdentifier_ = content->accessibilityIdentifier();
      popover_->setContent([content] { return content->view(); });
      break;
    }
    case PopoverNotificationType::problemItem: {
      std::vector<std::string> paths;
      // Apart from "count", the keys carry no meaning here: any entry with a string value is taken
      // as a path.
      for (const auto& [key, value] : popoverData_) {
        if (key == "count") {
          continue;
        }
        if (const std::string* path = value.get<std::string>()) {
          paths.push_back(*path);
        }
      }
      const auto count = decimal(lookup(popoverData_, "count"));
      // The count may exceed the paths supplied: five paths with a count of "12" give a total of
      // 12. If the count is missing or unreadable, the total is 5.
      const std::int64_t total = count ? *count : static_cast<std::int64_t>(paths.size());
      uploadError_ = std::make_shared<UploadErrorNotification>(std::move(paths), total);
      // Has to come before the metric below, which is sent with this context.
      if (const auto manager = manager_.lock()) {
        uploadError_->context = manager->context();
      }
      if (!uploadError_->isNewProblemNotification()) {
        Metrics::send(uploadError_->context, Metrics::MetricName::uploadFailureNotificationSummaryCreated);
      }
      uploadError_->popoverNotificationController = weak;
      accessibilityIdentifier_ = "UploadErrorNotification";
      std::weak_ptr<kpui::Popover> popover = popover_;
      popover_->setContent([view = uploadError_, weak] {
        auto controller = weak.lock();
        auto manager = controller ? controller->manager_.lock() : nullptr;
        auto anchor = manager ? manager->anchor() : nullptr;
        return view->body(anchor && anchor->isDarkAppearance());
      });
      break;
    }
    // Leaves the pop-over without content or delegate; showInternal later finds it empty and takes
    // this type off the queue.
    default:
      LUM_LOG_ERROR << "Failed to instantiate pop-over controller from type";
      return;
  }
  popover_->setDelegate(weak);
}

void PopoverNotificationController::show() {
  std::weak_ptr<PopoverNotificationController> weak = weak_from_this();
  kpui::Application::shared().performOnMain([weak] {
    if (auto self = weak.lock()) {
      self->showInternal();
    }
  });
}

// Serves the first display, the retries and the repositioning of a pop-over already on screen.
// Each call repeats all the checks, since the queue and the status item can change in between.
void PopoverNotificationController::showInternal() {
  auto manager = manager_.lock();
  if (!manager) {
    return;
  }
  // A controller that left the queue while it waited for the status item stays hidden.
  if (manager->head().get() != this && !popover_->isShown()) {
    return;
  }
  auto anchor = manager->anchor();
  if (anchor && anchor->isOnScreen()) {
    if (!popover_->hasContent()) {
      manager->discardShow(popoverType_);
      return;
    }
    // Repeated calls are harmless, as the old observers are removed before new ones are added.
    setUpdatePositionObservers(true);
    popover_->show(*anchor);
    return;
  }
  std::weak_ptr<PopoverNotificationController> weak = weak_from_this();
  // The timer fires once, so each failed try arms the next. If the status item appears after 120
  // ms, the tries at about 0, 50 and 100 ms fail and the one at 150 ms shows the pop-over. The
  // chain also ends when the controller or manager is gone, or when a hidden controller no longer
  // heads the queue.
  kpui::Application::shared().mainLoop().addTimer(kShowRetry, false, [weak] {
    if (auto self = weak.lock()) {
      self->showInternal();
    }
  });
}

void PopoverNotificationController::popoverWillShow() {
  if (accessibilityIdentifier_) {
    popover_->setAccessibilityIdentifier(*accessibilityIdentifier_);
  }
  kpui::Application::shared().activate(true);
}

// Posts something only if closeInternal has left a pending reason; a close that did not come
// through there is not announced.
void PopoverNotificationController::popoverDidClose() {
  std::weak_ptr<PopoverNotificationController> weak = weak_from_this();
  kpui::Application::shared().performOnMain([weak] {
    if (auto self = weak.lock()) {
      self->announceClose();
    }
  });
}

// Clears the existing registrations in either case, so at most one pair is active. The destructor
// relies on the early return for false, because weak_from_this no longer gives a usable pointer at
// that point.
void PopoverNotificationController::setUpdatePositionObservers(bool observe) {
  auto& center = kp::NotificationCenter::defaultCenter();
  for (auto token : positionObservers_) {
    center.removeObserver(token);
  }
  positionObservers_.clear();
  if (!observe) {
    return;
  }
  std::weak_ptr<PopoverNotificationController> weak = weak_from_this();
  auto observer = [weak](const kp::Notification& notification) {
    // Posted on any thread; the pop-over moves on the main thread.
    kpui::Application::shared().performOnMain([weak, notification] {
      if (auto self = weak.lock()) {
        self->updatePosition(notification);
      }
    });
  };
  positionObservers_.push_back(center.addObserver(kStatusItemTrackingAreasUpdated, observer));
  positionObservers_.push_back(center.addObserver(kActiveSpaceDidChange, observer));
}

// A moved status item only re-anchors the pop-over. A change of space closes it with system_event,
// for which the manager keeps the queue entry and shows the head again, so the pop-over can
// reappear in the new space.
void PopoverNotificationController::updatePosition(const kp::Notification& notification) {
  if (notification.name == kStatusItemTrackingAreasUpdated) {
    if (popover_->isShown()) {
      showInternal();
    }
  } else if (notification.name == kActiveSpaceDidChange) {
    if (popover_->isShown()) {
      closeReason_ = PopoverNotificationCloseReason::system_event;
      closeInternal();
    }
  } else {
    LUM_LOG_ERROR << "Unknown notification caught in updatePosition";
  }
}

// Reached through the queue's onRemove hook as well as from the refresh. A pop-over that is not on
// screen is left alone and announces nothing.
void PopoverNotificationController::discard() {
  if (popover_->isShown()) {
    closeReason_ = PopoverNotificationCloseReason::discarded;
    closeInternal();
  }
}

// Element identifiers are built from the content's name: "Demo" gives "DemoPopoverImage" and
// "DemoPopoverGotItButton", and the image itself is "DemoPopover". Changing a name therefore also
// changes which image is requested.
kpui::Node featurePopoverView(const std::string& accessibilityIdentifier,
                              const FeaturePopoverContent& content,
                              std::weak_ptr<PopoverNotificationController> controller) {
  kpui::Node root(kpui::kind::kVStack, accessibilityIdentifier);
  root.child(kpui::Node(kpui::kind::kImage, content.name + "PopoverImage")
                 .prop("image", content.name + "Popover")
                 .prop("cornerRadius", std::to_string(content.imageCornerRadius))
                 .prop("masksToBounds", "true"));
  root.child(kpui::label(content.name + "PopoverTitle", content.title).prop("font", "bold"));
  auto description = kpui::label(content.name + "PopoverDescription", content.description);
  if (content.descriptionWraps) {
    description.prop("wraps", "true");
  }
  root.child(std::move(description));
  auto button = kpui::button(content.name + "PopoverGotItButton", content.buttonTitle, [controller] {
    if (auto c = controller.lock()) {
      c->closeByButton();
    }
  });
  button.prop("keyEquivalent", content.buttonKeyEquivalent);
  if (content.returnShortcut) {
    button.prop("keyboardShortcut", "return");
  }
  root.child(std::move(button));
  return root;
}

void PopoverNotificationController::closeByButton() {
  // Only a pop-over on screen can be dismissed: an announcement for one that is not would take
  // another pop-over off the head of the queue.
  if (popover_->isShown()) {
    // The only reason for which the manager's popoverClosed removes the head of the queue.
    closeReason_ = PopoverNotificationCloseReason::user_action;
    closeInternal();
  }
}

// The reason must be pending before close(), because popoverDidClose may schedule an announcement
// too. Whichever announcement runs first uses up the reason and the other does nothing. The strong
// pointer keeps the controller alive until its announcement, even if the queue has already
// released it.
void PopoverNotificationController::closeInternal() {
  setUpdatePositionObservers(false);
  pendingCloseReason_ = closeReason_;
  auto self = shared_from_this();
  popover_->close();
  kpui::Application::shared().performOnMain([self] { self->announceClose(); });
}

void PopoverNotificationController::announceClose() {
  if (!pendingCloseReason_) {
    return;
  }
  const auto reason = *pendingCloseReason_;
  // Cleared before posting, so that an observer that leads back here cannot cause a second post
  // for the same close.
  pendingCloseReason_.reset();
  kp::NotificationCenter::defaultCenter().post(
      kPopoverNotificationClosed, {{kPopoverTypeValueKey, static_cast<std::int64_t>(popoverType_)},
                                   {kCloseReasonValueKey, static_cast<std::int64_t>(reason)}});
}

void PopoverNotificationController::refreshState() {
  if (popoverType_ == PopoverNotificationType::problemItem) {
    refreshStateOfUploadFailureNotification();
  }
}

// Brings a problem pop-over in line with the uploads that still fail. If that list cannot be had,
// everything stays as it is; if it is empty, the notification goes away. A summary is kept while
// anything still fails, and a list of files is replaced by a shorter one once some of its files
// have recovered.
void PopoverNotificationController::refreshStateOfUploadFailureNotification() {
  auto manager = manager_.lock();
  if (!manager) {
    return;
  }
  // Removing or replacing the queue entry below can release the queue's reference to this
  // controller while the method is still running.
  auto self = shared_from_this();
  const auto failing = manager->stillFailingPaths();
  if (!failing) {
    return;
  }
  if (failing->empty()) {
    manager->discardShow(PopoverNotificationType::problemItem);
    discard();
    return;
  }
  if (uploadError_ && !uploadError_->isNewProblemNotification()) {
    return;
  }
  const std::set<std::string> stillFailing(failing->begin(), failing->end());
  std::vector<std::string> kept;
  for (const auto& [key, value] : popoverData_) {
    const std::string* path = value.get<std::string>();
    if (key != "count" && path && stillFailing.count(*path)) {
      kept.push_back(*path);
    }
  }
  const auto count = decimal(lookup(popoverData_, "count"));
  // With paths A, B and C and a count of "3", nothing changes while all three fail. Once B
  // recovers, two are kept, 3 differs from 2, and a new notification with A, C and a count of "2"
  // is queued. A count above kMaxRows is left as it is.
  if (count &&
      (*count > UploadErrorNotification::kMaxRows || *count == static_cast<std::int64_t>(kept.size()))) {
    return;
  }
  kp::Dict data;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    data[std::to_string(i)] = kept[i];
  }
  data["count"] = std::to_string(kept.size());
  // Nothing kept means that the remaining failures all concern files this notification did not
  // list.
  if (!kept.empty()) {
    manager->queueShow(popoverType_, std::move(data));
  } else {
    manager->discardShow(PopoverNotificationType::problemItem);
  }
  // Comes after the queue change because the announcement of this close makes the manager show
  // whatever then heads the queue.
  discard();
}

// ---------------------------------------------------------------------------------------------
// The manager.

std::shared_ptr<PopoverNotificationManager> PopoverNotificationManager::create(
    std::weak_ptr<AppContext> context) {
  auto manager = std::shared_ptr<PopoverNotificationManager>(new PopoverNotificationManager);
  manager->context_ = std::move(context);
  // The notification center holds the observer, so a strong pointer in it would keep the manager
  // alive and its destructor, which removes the observer, would not run.
  std::weak_ptr<PopoverNotificationManager> weak = manager;
  manager->closedObserver_ = kp::NotificationCenter::defaultCenter().addObserver(
      kPopoverNotificationClosed, [weak](const kp::Notification& notification) {
        if (auto self = weak.lock()) {
          self->popoverClosed(notification);
        }
      });
  // Ties the queue to the screen: a controller removed from it also closes its pop-over if that is
  // showing.
  manager->uniqueQueue_.onRemove = [](const std::shared_ptr<PopoverNotificationController>& controller,
                                      const PopoverNotificationType&) { controller->discard(); };
  UploadErrorNotification::initTime = UploadErrorNotification::Clock::now();
  return manager;
}

PopoverNotificationManager::~PopoverNotificationManager() {
  kp::NotificationCenter::defaultCenter().removeObserver(closedObserver_);
}

// Null when the queue is empty.
std::shared_ptr<PopoverNotificationController> PopoverNotificationManager::head() const {
  auto first = uniqueQueue_.first();
  return first ? first->first : nullptr;
}

// Only a sole entry is shown right away. With one type already waiting or on screen, a second type
// stays hidden until popoverClosed finds it at the head.
void PopoverNotificationManager::queueShow(PopoverNotificationType popoverType, kp::Dict popoverData,
                                           std::int32_t popoverIpcType) {
  auto controller = PopoverNotificationController::create(popoverType, popoverIpcType, std::move(popoverData),
                                                          weak_from_this());
  uniqueQueue_.append(controller, popoverType);
  if (uniqueQueue_.size() == 1) {
    controller->show();
  }
}

void PopoverNotificationManager::discardShow(PopoverNotificationType popoverType) {
  uniqueQueue_.remove(popoverType);
}

void PopoverNotificationManager::refreshState(PopoverNotificationType popoverType) {
  if (auto controller = uniqueQueue_.valueFor(popoverType)) {
    (*controller)->refreshState();
  }
}

// For a queue of A and B, a button press in A removes A and shows B, while a system event leaves A
// at the head and shows it again. A discard removes nothing here, since whoever discards sees to
// the queue entry. The message's type is not consulted: user_action drops the head, whichever type
// that is.
void PopoverNotificationManager::popoverClosed(const kp::Notification& notification) {
  const kp::Value* value = lookup(notification.userInfo, kCloseReasonValueKey);
  const std::int64_t* reason = value ? value->get<std::int64_t>() : nullptr;
  // Checked before the cast so that only the values 0 to 2 become a close reason; for anything
  // else the queue does not advance.
  if (!reason || *reason < 0 || *reason > 2) {
    LUM_LOG_ERROR << "Notification pop-over did not send closeReasonValue field";
    return;
  }
  if (static_cast<PopoverNotificationCloseReason>(*reason) == PopoverNotificationCloseReason::user_action) {
    uniqueQueue_.removeFirst();
  }
  if (auto next = head()) {
    next->show();
  }
}

// No value means the state could not be learned, an empty list that no upload fails any more.
// Callers must keep these apart, because the refresh removes the notification only for the latter.
// When failingPaths_ is set, it replaces the query to the client.
std::optional<std::vector<std::string>> PopoverNotificationManager::stillFailingPaths() const {
  if (failingPaths_) {
    return failingPaths_();
  }
  auto client = synclink::client(context_);
  if (!client) {
    LUM_LOG_ERROR << "Error: Cannot refresh upload failure state";
    return std::nullopt;
  }
  std::vector<uiipc::ProblemItem> items;
  // A failed call becomes "unknown", so the refresh leaves the notification alone instead of
  // passing the exception on.
  try {
    client->call([&](auto& c) { c.problemItems(items, false, false); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Error: " << e.what();
    return std::nullopt;
  }
  std::vector<std::string> paths;
  for (const auto& item : items) {
    if (!item.__isset.reasons || item.reasons.empty()) {
      continue;
    }
    // Only the first reason decides: an item with reasons 7 and 78 is listed, one with 78 and 7 is
    // not.
    const auto reason = static_cast<std::int32_t>(item.reasons.front());
    if (!isUploadReason(reason) || reason == kUserCancelled || !item.__isset.item) {
      continue;
    }
    // Components "a", "b" and "c" become "a/b/c". The refresh compares this text exactly with the
    // paths in the pop-over data, so both must be written in the same form.
    std::string path;
    for (const auto& component : item.item.path) {
      path += path.empty() ? component : "/" + component;
    }
    paths.push_back(path);
  }
  return paths;
}

}  // namespace kiv::ui
