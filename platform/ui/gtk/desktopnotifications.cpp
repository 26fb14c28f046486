/*
 * Carries notification requests to the session's notification server over D-Bus and turns the
 * server's signals back into responses. A request passes from show() through a queue for its
 * identifier to send(), and the server's answer reaches sent(), which records the notification,
 * completes the request and sends the next one queued. Two maps tie the program's identifiers to
 * the server's numeric ids, and incoming signals are matched against them. Callbacks hold the
 * presenter weakly, so an answer that arrives after its end does not touch it. The mutex is
 * released before completions and responders run.
 */
#include "platform/ui/gtk/desktopnotifications.h"

#include <gio/gio.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>

#include "platform/foundation/bundle.h"
#include "platform/ui/core/application.h"
#include "platform/ui/gtk/gobjectptr.h"
#include "platform/ui/gtk/sessionbus.h"

namespace kiv::platform::ui::gtk {

namespace {

namespace un = kiv::platform::usernotify;

constexpr char kServerName[] = "org.freedesktop.Notifications";
constexpr char kServerPath[] = "/org/freedesktop/Notifications";
constexpr char kRefused[] = "the notification server is absent or refuses: ";

// What a call's answer runs.
struct CallContext {
  // Gets either a reply and no error, or a null reply and an error text. The reply is released
  // once this returns, so anything needed later must be copied out.
  std::function<void(GVariant* reply, std::optional<std::string> error)> answered;
};

// Makes one asynchronous call; the answer arrives later through the main context of the calling
// thread. A floating args value is consumed by the call. A null replyType accepts a reply of any
// shape, otherwise a mismatch comes back as an error, so callers can unpack the reply without
// checking its type again.
void callServer(GDBusConnection* bus, const char* method, GVariant* args, const char* replyType,
                std::function<void(GVariant*, std::optional<std::string>)> answered) {
  auto* context = new CallContext{std::move(answered)};
  g_dbus_connection_call(
      bus, kServerName, kServerPath, kServerName, method, args,
      replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, kSessionCallTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back ownership of the context allocated for this call, so it is freed on the
        // failure path as well as on success.
        std::unique_ptr<CallContext> context(static_cast<CallContext*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          context->answered(nullptr, std::string(kRefused) + takeErrorMessage(error));
          return;
        }
        context->answered(reply, std::nullopt);
        g_variant_unref(reply);
      },
      context);
}

// An empty path stands for a notification without an image. A failed removal is ignored, as the
// file may already be gone.
void removeImage(const std::string& path) {
  if (!path.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

// Makes characters such as the ampersand and angle brackets literal: "a & b" becomes "a &amp; b".
// The text must be valid UTF-8 already, so the caller passes it through validText first.
std::string escapedForMarkup(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  std::string result = escaped;
  g_free(escaped);
  return result;
}

// D-Bus strings must be valid UTF-8, so text from the program goes through here before it is
// packed into a message.
std::string validText(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string result = valid;
  g_free(valid);
  return result;
}

// The bus's signals reach the presenter through this, freed with the subscription.
struct SignalTarget {
  std::weak_ptr<DesktopNotifications> presenter;
};

// The type is checked before unpacking because g_variant_get requires a format that matches the
// value. The key is borrowed from the parameters and is valid only during this call.
void onServerSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                    GVariant* parameters, gpointer data) {
  const auto presenter = static_cast<SignalTarget*>(data)->presenter.lock();
  if (!presenter) {
    return;
  }
  const std::string signal = name;
  // A server of the wrong shape is not followed.
  if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    presenter->actionInvoked(id, key);
  } else if (signal == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    presenter->closed(id, reason);
  } else {
    std::fprintf(stderr, "Kiv_UI: a notification signal %s of the wrong shape was dropped\n", name);
  }
}

}  // namespace

DesktopNotifications::DesktopNotifications(std::string applicationName)
    : applicationName_(std::move(applicationName)) {}

// Unsubscribing also leads to the release of each SignalTarget through its free function. An id of
// 0 means that the subscription was not made.
DesktopNotifications::~DesktopNotifications() {
  if (GDBusConnection* bus = SessionBus::shared().connection()) {
    for (const unsigned subscription : {actionSignal_, closedSignal_}) {
      if (subscription != 0) {
        g_dbus_connection_signal_unsubscribe(bus, subscription);
      }
    }
  }
}

// Can be called before every use of the server: once subscribed it does nothing, and without a bus
// it leaves the flag unset so that a later call tries again.
void DesktopNotifications::subscribe() {
  if (subscribed_) {
    return;
  }
  GDBusConnection* bus = SessionBus::shared().connection();
  if (!bus) {
    return;
  }
  subscribed_ = true;
  // Both signals share one handler, which tells them apart by name; the two ids are kept
  // separately for the destructor.
  for (const char* signal : {"ActionInvoked", "NotificationClosed"}) {
    // The sender is the name's owner: another program of the session cannot answer for the server.
    const unsigned subscription = g_dbus_connection_signal_subscribe(
        bus, kServerName, kServerName, signal, kServerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &onServerSignal, new SignalTarget{weak_from_this()},
        +[](gpointer target) { delete static_cast<SignalTarget*>(target); });
    (std::string(signal) == "ActionInvoked" ? actionSignal_ : closedSignal_) = subscription;
  }
}

// Permission here means that the server answers GetCapabilities. The same answer tells whether
// bodies must be escaped, and subscribing first puts the signal handlers in place before
// permission is reported.
void DesktopNotifications::authorize(std::function<void(bool, std::optional<std::string>)> completion) {
  std::weak_ptr<DesktopNotifications> weak = weak_from_this();
  Application::shared().performOnMain([weak, completion = std::move(completion)]() mutable {
    SessionBus::shared().with([weak, completion = std::move(completion)](GDBusConnection* bus) mutable {
      const auto self = weak.lock();
      if (!self || !bus) {
        completion(false, std::string(kRefused) + "there is no session bus");
        return;
      }
      self->subscribe();
      callServer(
          bus, "GetCapabilities", nullptr, "(as)",
          [weak, completion = std::move(completion)](GVariant* reply, std::optional<std::string> error) {
            const auto self = weak.lock();
            if (!reply || !self) {
              completion(false, error ? error : std::string(kRefused) + "gone");
              return;
            }
            GVariantIter* capabilities = nullptr;
            // Allocates the iterator, which must be freed after the loop; the strings it yields
            // stay owned by the reply.
            g_variant_get(reply, "(as)", &capabilities);
            const gchar* capability = nullptr;
            while (g_variant_iter_next(capabilities, "&s", &capability)) {
              // The flag only ever turns on: with "body" followed by "body-markup" it is set at
              // the second entry, and a later authorization does not clear it.
              self->bodyMarkup_ = self->bodyMarkup_ || std::string(capability) == "body-markup";
            }
            g_variant_iter_free(capabilities);
            completion(true, std::nullopt);
          });
    });
  });
}

// Runs on the thread that called show(). Relative paths and anything but regular files are
// skipped, and once one image is kept the remaining attachments are dropped from the request while
// their files stay where they are.
void DesktopNotifications::takeImage(un::Request& request) {
  namespace fs = std::filesystem;
  std::vector<un::Attachment> kept;
  for (const auto& attachment : request.content.attachments) {
    std::error_code ec;
    if (!kept.empty() || !fs::path(attachment.path).is_absolute() ||
        !fs::is_regular_file(attachment.path, ec)) {
      continue;
    }
    const fs::path folder = fs::path(g_get_user_runtime_dir()) / "kiv-notification-images";
    fs::create_directories(folder, ec);
    fs::permissions(folder, fs::perms::owner_all, ec);
    // Shared by all presenters of the process and atomic because show() may run on several
    // threads. With the process id it keeps names apart: process 4242 copying cat.png first gives
    // 4242-0.png.
    static std::atomic<unsigned> sequence{0};
    const fs::path copy = folder / (std::to_string(::getpid()) + "-" + std::to_string(sequence++) +
                                    fs::path(attachment.path).extension().string());
    // On failure the original is left alone and the next attachment gets its chance.
    if (!fs::copy_file(attachment.path, copy, fs::copy_options::overwrite_existing, ec)) {
      std::fprintf(stderr, "Kiv_UI: the notification's image cannot be kept: %s\n", ec.message().c_str());
      continue;
    }
    // Only after a successful copy, so that a failure cannot lose the image.
    fs::remove(attachment.path, ec);
    kept.push_back({attachment.identifier, copy.string(), attachment.typeHint});
  }
  request.content.attachments = std::move(kept);
}

void DesktopNotifications::show(const un::Request& original, const std::vector<un::Category>& categories,
                                std::function<void(std::optional<std::string>)> completion) {
  // The caller's request is const and takeImage rewrites the attachments, so the work is done on a
  // copy.
  un::Request request = original;
  takeImage(request);
  std::weak_ptr<DesktopNotifications> weak = weak_from_this();
  Application::shared().performOnMain(
      [weak, pending = Pending{request, categories, std::move(completion)}]() mutable {
        const auto self = weak.lock();
        if (!self) {
          pending.completion(std::string(kRefused) + "gone");
          return;
        }
        bool first = false;
        {
          std::lock_guard<std::mutex> lock(self->mutex_);
          // The front of this queue is the request whose call is in flight, and it stays there
          // until sent() removes it. An empty queue therefore means that this request may go out
          // at once. The key is read before pending is moved from.
          auto& queue = self->queued_[pending.request.identifier];
          first = queue.empty();
          queue.push_back(std::move(pending));
          if (!first) {
            return;  // sent once the call in flight answers
          }
          // The copy to send has no completion: the real one waits in the queue, where sent()
          // picks it up.
          pending = Pending{queue.front().request, queue.front().categories, nullptr};
        }
        self->send(std::move(pending));
      });
}

// Builds and sends the Notify call for the request at the front of its queue. While the presenter
// lives, each outcome must end in sent(), or the identifier's queue would stay blocked.
void DesktopNotifications::send(Pending pending) {
  std::weak_ptr<DesktopNotifications> weak = weak_from_this();
  SessionBus::shared().with([weak, pending = std::move(pending)](GDBusConnection* bus) mutable {
    const auto self = weak.lock();
    if (!self) {
      return;
    }
    const std::string identifier = pending.request.identifier;
    if (!bus) {
      self->sent(identifier, std::move(pending), std::nullopt,
                 std::string(kRefused) + "there is no session bus");
      return;
    }
    self->subscribe();
    const un::Content& content = pending.request.content;
    // Zero asks for a new notification. If the identifier "mail" was earlier answered with id 7, 7
    // goes out here and the server replaces that notification.
    std::uint32_t replaces = 0;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (const auto it = self->idOf_.find(identifier); it != self->idOf_.end()) {
        replaces = it->second;
      }
    }
    // Actions travel as a flat list of key and label pairs, such as "default", "", "reply",
    // "Reply". An odd number of strings would shift the pairs.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", kServerDefaultAction);
    g_variant_builder_add(&actions, "s", "");
    if (!content.categoryIdentifier.empty()) {
      for (const auto& category : pending.categories) {
        if (category.identifier != content.categoryIdentifier) {
          continue;
        }
        for (const auto& action : category.actions) {
          g_variant_builder_add(&actions, "s", validText(action.identifier).c_str());
          g_variant_builder_add(&actions, "s", validText(action.title).c_str());
        }
      }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    if (content.sound) {
      g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
    } else {
      g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    }
    // The file is checked again because it may have disappeared while the request waited in its
    // queue.
    for (const auto& attachment : content.attachments) {
      std::error_code ec;
      if (!std::filesystem::path(attachment.path).is_absolute() ||
          !std::filesystem::is_regular_file(attachment.path, ec)) {
        continue;
      }
      gchar* uri = g_filename_to_uri(attachment.path.c_str(), nullptr, nullptr);
      if (uri) {
        g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(uri));
        g_free(uri);
        break;  // the server shows one image
      }
    }
    const std::string title = validText(content.title);
    // Escaped only for a server that reads markup; another one would show the escapes as text.
    const std::string body =
        self->bodyMarkup_ ? escapedForMarkup(validText(content.body)) : validText(content.body);
    // The reference content points into pending, so whatever is read through it must come before
    // this move. The shared pointer lets the answer's callback, which is not mutable, move the
    // request on.
    auto shared = std::make_shared<Pending>(std::move(pending));
    // Packing the arguments consumes both builders. The final -1 leaves the expiry time to the
    // server.
    callServer(bus, "Notify",
               g_variant_new("(susssasa{sv}i)", self->applicationName_.c_str(), replaces, "", title.c_str(),
                             body.c_str(), &actions, &hints, -1),
               "(u)", [weak, identifier, shared](GVariant* reply, std::optional<std::string> error) {
                 const auto self = weak.lock();
                 if (!self) {
                   return;
                 }
                 std::optional<std::uint32_t> id;
                 if (reply) {
                   guint32 number = 0;
                   g_variant_get(reply, "(u)", &number);
                   // Zero cannot be stored as an id, since as a replaces value it would mean a new
                   // notification. Such an answer counts as a failure.
                   if (number != 0) {
                     id = number;
                   } else {
                     error = std::string(kRefused) + "it answered no notification id";
                   }
                 }
                 self->sent(identifier, std::move(*shared), id, error);
               });
  });
}

// Settles the call in flight for the identifier: updates the maps, takes the completion from the
// queue and starts the next request. Without an id, a notification shown earlier under the same
// identifier stays recorded.
void DesktopNotifications::sent(const std::string& identifier, Pending pending,
                                std::optional<std::uint32_t> id, std::optional<std::string> error) {
  std::function<void(std::optional<std::string>)> completion;
  std::optional<Pending> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id) {
      // The old entry goes whether the server reuses the id, 7 again, or gives another, say 9.
      // Erasing comes before inserting, otherwise a reused id would lose its new entry. The new
      // image has its own file name, so removing the old file does not affect it.
      if (const auto old = idOf_.find(identifier); old != idOf_.end()) {
        if (const auto replaced = byId_.find(old->second); replaced != byId_.end()) {
          removeImage(replaced->second.image);
          byId_.erase(replaced);
        }
      }
      Shown shown{pending.request, {}, false, false, {}};
      if (!pending.request.content.attachments.empty()) {
        shown.image = pending.request.content.attachments.front().path;
      }
      // Keeps just what the signals need later: the button keys that are valid for this
      // notification and whether a dismissal is to be reported.
      for (const auto& category : pending.categories) {
        if (!pending.request.content.categoryIdentifier.empty() &&
            category.identifier == pending.request.content.categoryIdentifier) {
          shown.customDismiss = (category.options & un::kCategoryCustomDismissAction) != 0;
          for (const auto& action : category.actions) {
            shown.actions.push_back(action.identifier);
          }
        }
      }
      byId_[*id] = std::move(shown);
      idOf_[identifier] = *id;
    } else {
      // Nothing will show this request, so the copy made by takeImage is deleted here.
      for (const auto& attachment : pending.request.content.attachments) {
        removeImage(attachment.path);
      }
    }
    auto& queue = queued_[identifier];
    if (!queue.empty()) {
      completion = std::move(queue.front().completion);
      queue.pop_front();
    }
    // The next request stays at the front while its copy is sent, so a show() arriving meanwhile
    // queues behind it. Erasing an empty queue keeps the map from growing with each identifier
    // used.
    if (!queue.empty()) {
      next = Pending{queue.front().request, queue.front().categories, nullptr};
    } else {
      queued_.erase(identifier);
    }
  }
  // Called without the lock, because the completion may call back into shown() or setResponder(),
  // and the mutex is not recursive.
  if (completion) {
    completion(error);
  }
  if (next) {
    send(std::move(*next));
  }
}

// Forgets the notifications before asking the server to close them, so the NotificationClosed
// signals that follow find no entry and produce no response. Without a bus the entries and images
// are still removed.
void DesktopNotifications::withdraw(const std::vector<std::string>& identifiers) {
  std::weak_ptr<DesktopNotifications> weak = weak_from_this();
  Application::shared().performOnMain([weak, identifiers] {
    const auto self = weak.lock();
    GDBusConnection* bus = SessionBus::shared().connection();
    if (!self) {
      return;
    }
    std::vector<std::uint32_t> ids;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      for (const auto& identifier : identifiers) {
        if (const auto it = self->idOf_.find(identifier); it != self->idOf_.end()) {
          ids.push_back(it->second);
          if (const auto shown = self->byId_.find(it->second); shown != self->byId_.end()) {
            removeImage(shown->second.image);
            self->byId_.erase(shown);
          }
          self->idOf_.erase(it);
        }
      }
    }
    for (const std::uint32_t id : ids) {
      if (bus) {
        // An empty handler is enough, as nothing here depends on whether the close succeeded.
        callServer(bus, "CloseNotification", g_variant_new("(u)", id), nullptr,
                   [](GVariant*, const std::optional<std::string>&) {});
      }
    }
  });
}

// Returns copies in ascending order of the server's ids, whose attachments name our image copies
// rather than the original files.
std::vector<un::Request> DesktopNotifications::shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<un::Request> requests;
  for (const auto& [id, shown] : byId_) {
    requests.push_back(shown.request);
  }
  return requests;
}

void DesktopNotifications::setResponder(std::function<void(const un::Response&)> responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

// Accepts a key only if it is the default action or one of the buttons recorded for this
// notification. The default key is tested first, so a button with that same identifier would count
// as a click on the notification itself.
void DesktopNotifications::actionInvoked(std::uint32_t id, const std::string& key) {
  std::optional<un::Response> response;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = byId_.find(id);
    if (it == byId_.end()) {
      return;  // not one of ours, or no longer shown
    }
    Shown& shown = it->second;
    if (key == kServerDefaultAction) {
      response = un::Response{shown.request.identifier, std::string(un::kDefaultActionIdentifier)};
    } else if (std::find(shown.actions.begin(), shown.actions.end(), key) != shown.actions.end()) {
      response = un::Response{shown.request.identifier, key};
    } else {
      std::fprintf(stderr, "Kiv_UI: the notification server sent an action %s the notification has not\n",
                   key.c_str());
      return;
    }
    // Remembered so that the closing which may follow a click is not reported as a dismissal too.
    shown.answered = true;
  }
  respond(*response);
}

// Forgets the notification whatever the reason, but reports a dismissal only when the user closed
// it, its category asked for that, and no action came first. With reason 2 after a button click,
// the click remains the one response.
void DesktopNotifications::closed(std::uint32_t id, std::uint32_t reason) {
  std::optional<un::Response> response;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = byId_.find(id);
    if (it == byId_.end()) {
      return;
    }
    if (reason == kClosedByUser && it->second.customDismiss && !it->second.answered) {
      response = un::Response{it->second.request.identifier, std::string(un::kDismissActionIdentifier)};
    }
    // The identifier is released only while it still names this id, so a newer notification keeps
    // its mapping.
    if (const auto named = idOf_.find(it->second.request.identifier);
        named != idOf_.end() && named->second == id) {
      idOf_.erase(named);
    }
    removeImage(it->second.image);
    byId_.erase(it);
  }
  if (response) {
    respond(*response);
  }
}

// Copies the responder under the lock and calls it outside, so that it may use this presenter or
// replace itself. Without a responder the response is dropped.
void DesktopNotifications::respond(const un::Response& response) {
  std::function<void(const un::Response&)> responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    responder = responder_;
  }
  if (responder) {
    responder(response);
  }
}

// The name shown to the server is the bundle's display name, else its bundle name, else the
// built-in one; a value that is empty or not a string is passed over. It is read once here and
// copied into every presenter the factory makes.
void installDesktopNotifications() {
  std::string name = "Kiv";
  if (const auto bundle = Bundle::main()) {
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
      const auto value = bundle->info(key);
      if (const std::string* text = value ? value->get<std::string>() : nullptr; text && !text->empty()) {
        name = *text;
        break;
      }
    }
  }
  SessionBus::shared().connect();
  usernotify::setPresenterFactory([name](const std::string&) -> std::shared_ptr<usernotify::Presenter> {
    return std::make_shared<DesktopNotifications>(name);
  });
}

}  // namespace kiv::platform::ui::gtk
