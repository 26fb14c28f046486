// User notifications shown by the desktop's notification server (org.freedesktop.Notifications on
// the session bus): the title, the body, the sound as a hint, the first attached image, and the
// category's buttons; the server's ActionInvoked and NotificationClosed signals become the user's
// responses. A server that is absent or refuses a call is a refusal of permission; no call waits
// on the main thread, and a reply or signal of the wrong shape is dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/usernotify/usernotify.h"

namespace kiv::platform::ui::gtk {

// The action key of a click on the notification itself, as the server names it.
inline constexpr char kServerDefaultAction[] = "default";
// NotificationClosed's reason for a notification the user dismissed.
inline constexpr std::uint32_t kClosedByUser = 2;

// Any thread; the calls to the server are made on the main thread. Attached images are kept in
// $XDG_RUNTIME_DIR/kiv-notification-images while their notification is shown.
class DesktopNotifications : public usernotify::Presenter,
                             public std::enable_shared_from_this<DesktopNotifications> {
 public:
  explicit DesktopNotifications(std::string applicationName);
  ~DesktopNotifications() override;

  void authorize(std::function<void(bool, std::optional<std::string>)> completion) override;
  void show(const usernotify::Request& request, const std::vector<usernotify::Category>& categories,
            std::function<void(std::optional<std::string>)> completion) override;
  void withdraw(const std::vector<std::string>& identifiers) override;
  std::vector<usernotify::Request> shown() const override;
  void setResponder(std::function<void(const usernotify::Response&)> responder) override;

  // For the bus's signals (main thread).
  void actionInvoked(std::uint32_t id, const std::string& key);
  void closed(std::uint32_t id, std::uint32_t reason);

 private:
  struct Shown {
    usernotify::Request request;
    std::vector<std::string> actions;  // the button identifiers the server may send back
    bool customDismiss = false;
    bool answered = false;  // a button or the notification was clicked
    std::string image;      // our copy of the attached image, removed with the notification
  };
  struct Pending {
    usernotify::Request request;
    std::vector<usernotify::Category> categories;
    std::function<void(std::optional<std::string>)> completion;
  };

  // Moves the request's first image into a folder of ours, as the system takes attachment files:
  // the server reads it later. The request then names our copy (and no other attachment).
  void takeImage(usernotify::Request& request);
  // Main thread.
  void subscribe();
  void send(Pending pending);
  void sent(const std::string& identifier, Pending pending, std::optional<std::uint32_t> id,
            std::optional<std::string> error);
  void respond(const usernotify::Response& response);

  const std::string applicationName_;
  bool subscribed_ = false;
  unsigned actionSignal_ = 0;
  unsigned closedSignal_ = 0;
  bool bodyMarkup_ = false;  // the server reads markup in bodies: text is escaped

  mutable std::mutex mutex_;  // guards what follows (read by shown() and setResponder on any thread)
  std::map<std::uint32_t, Shown> byId_;
  std::map<std::string, std::uint32_t> idOf_;
  // The requests of an identifier waiting for its call in flight to answer: one call at a time for
  // each identifier, so that a replacement names the server's id of what it replaces.
  std::map<std::string, std::deque<Pending>> queued_;
  std::function<void(const usernotify::Response&)> responder_;
};

// Shows the program's notifications through the desktop's server from then on.
void installDesktopNotifications();

}  // namespace kiv::platform::ui::gtk
