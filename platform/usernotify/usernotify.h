// User notifications: a program asks for permission, registers categories with their action
// buttons, adds notification requests and hears, through its delegate, of presentations and of the
// user's clicks. In a desktop session a presenter shows them (the desktop's notification server);
// without one delivered notifications are spooled per user and program under the platform root,
// where kiv-notify lists them and clicks them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/runloop.h"
#include "platform/foundation/uniquefd.h"

namespace kiv::platform::usernotify {

// Authorization options (raw values as the system's).
inline constexpr unsigned kOptionBadge = 1;
inline constexpr unsigned kOptionSound = 2;
inline constexpr unsigned kOptionAlert = 4;
// Presentation options a delegate answers.
inline constexpr unsigned kPresentBadge = 1;
inline constexpr unsigned kPresentSound = 2;
inline constexpr unsigned kPresentList = 8;
inline constexpr unsigned kPresentBanner = 16;
// Category options.
inline constexpr unsigned kCategoryCustomDismissAction = 1;

// The action identifiers of a click on the notification itself and of its dismissal.
inline constexpr std::string_view kDefaultActionIdentifier =
    "com.apple.UNNotificationDefaultActionIdentifier";
inline constexpr std::string_view kDismissActionIdentifier =
    "com.apple.UNNotificationDismissActionIdentifier";

// Identifiers longer than this are refused by add().
inline constexpr std::size_t kMaxIdentifierLength = 512;

struct Action {
  std::string identifier;
  std::string title;
  unsigned options = 0;
};

struct Category {
  std::string identifier;
  std::vector<Action> actions;
  unsigned options = 0;
};

// A file shown with the notification; add() moves it into the spool, as the system takes
// ownership of attachment files.
struct Attachment {
  std::string identifier;
  std::string path;
  std::string typeHint;
};

struct Content {
  std::string title;
  std::string body;
  bool sound = false;
  std::string categoryIdentifier;
  std::vector<Attachment> attachments;
};

// Requests with the same identifier replace one another (the empty identifier included).
struct Request {
  std::string identifier;
  Content content;
};

struct Response {
  std::string requestIdentifier;
  std::string actionIdentifier;
};

// Called on the center's loop.
class Delegate {
 public:
  virtual ~Delegate() = default;
  // The presentation options of a notification delivered while the program runs.
  virtual unsigned willPresent(const Request& request) = 0;
  virtual void didReceive(const Response& response) = 0;
};

// The spool of one user's program: sysPath("/var/run/kiv-notifications/<uid>/<bundleId>"), the
// user's folder owner-only; no link is followed below the shared top folder.
class Spool {
 public:
  // Opens the folder, creating what is missing. Throws std::runtime_error when a folder is not a
  // folder, not the user's, or cannot be made; std::invalid_argument for a bundle id that is not
  // one path component.
  explicit Spool(std::string_view bundleId);
  // Every program of the user that has a spool folder.
  static std::vector<std::string> bundles();

  // Writes the request, moving its attachment files in (replacing a request of the same
  // identifier); the error text on failure.
  std::optional<std::string> write(const Request& request);
  std::vector<Request> delivered() const;
  bool contains(std::string_view identifier) const;
  void remove(std::string_view identifier);
  // Asks for a click: writes the response file that the center picks up.
  void respond(const Response& response);
  // Reads and removes the waiting response files.
  std::vector<Response> takeResponses();
  bool denied() const;
  int fd() const { return dir_.get(); }

 private:
  UniqueFd dir_;
};

// The file-name stem of an identifier: any identifier, the empty one included, as one file name.
std::string spoolStem(std::string_view identifier);

// What shows delivered notifications in place of the spool: a desktop's notification server.
// Called on any thread; its completions and responses may come on any thread, each once (the
// center hands them to its loop).
class Presenter {
 public:
  virtual ~Presenter() = default;
  // Granted, or not with the reason (an absent or refusing server).
  virtual void authorize(std::function<void(bool granted, std::optional<std::string> error)> completion) = 0;
  // Shows the request with the buttons of its category (looked up in `categories`), replacing a
  // shown one of the same identifier; the error text, or nothing once it is shown.
  virtual void show(const Request& request, const std::vector<Category>& categories,
                    std::function<void(std::optional<std::string> error)> completion) = 0;
  virtual void withdraw(const std::vector<std::string>& identifiers) = 0;
  virtual std::vector<Request> shown() const = 0;
  // The user's clicks from then on, each for a shown request.
  virtual void setResponder(std::function<void(const Response&)> responder) = 0;
};

// Makes the presenter of a program's center; installed once by a desktop backend, before the
// program makes its centers.
using PresenterFactory = std::function<std::shared_ptr<Presenter>(const std::string& bundleId)>;
void setPresenterFactory(PresenterFactory factory);

// Thread-safe. Completions and delegate calls run on the loop given at creation.
class Center {
 public:
  Center(std::string bundleId, std::shared_ptr<kiv::platform::dispatch::RunLoop> loop);
  ~Center();
  Center(const Center&) = delete;
  Center& operator=(const Center&) = delete;

  // Granted unless the spool holds a file named "denied" (or the presenter refuses).
  void requestAuthorization(unsigned options,
                            std::function<void(bool granted, std::optional<std::string> error)> completion);
  // Replaces the registered categories.
  void setCategories(std::vector<Category> categories);
  std::vector<Category> categories() const;
  // Delivers the request; the completion gets the error text, or nothing on success.
  void add(Request request, std::function<void(std::optional<std::string> error)> completion = {});
  void removeDeliveredNotifications(const std::vector<std::string>& identifiers);
  std::vector<Request> deliveredNotifications() const;
  // Held weakly; clicks waiting in the spool are handed to it from then on.
  void setDelegate(std::weak_ptr<Delegate> delegate);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kiv::platform::usernotify

namespace kp = kiv::platform;
