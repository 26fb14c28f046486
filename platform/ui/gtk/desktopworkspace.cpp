#include "platform/ui/gtk/desktopworkspace.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/ui/core/applescript.h"
#include "platform/ui/core/application.h"
#include "platform/ui/gtk/gobjectptr.h"
#include "platform/ui/gtk/sessionbus.h"

namespace kiv::platform::ui::gtk {

namespace {

namespace fs = std::filesystem;

constexpr char kFileManagerName[] = "org.freedesktop.FileManager1";
constexpr char kFileManagerPath[] = "/org/freedesktop/FileManager1";

std::string fileUri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

// Opens the folder in the desktop's application for folders.
bool openFolder(const std::string& folder) {
  const std::string uri = fileUri(folder);
  GError* error = nullptr;
  if (uri.empty() || !g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "Kiv_UI: cannot open the folder %s: %s\n", folder.c_str(),
                 takeErrorMessage(error).c_str());
    return false;
  }
  return true;
}

// Whether a program serves the name on the bus now or would be started for it; asks the bus
// itself, which answers at once.
bool nameServed(GDBusConnection* bus, const char* name) {
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    const bool owner = std::string(method) == "NameHasOwner";
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        owner ? g_variant_new("(s)", name) : nullptr, G_VARIANT_TYPE(owner ? "(b)" : "(as)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    if (!reply) {
      g_clear_error(&error);
      continue;
    }
    bool served = false;
    if (owner) {
      gboolean has = FALSE;
      g_variant_get(reply, "(b)", &has);
      served = has;
    } else {
      GVariantIter* names = nullptr;
      g_variant_get(reply, "(as)", &names);
      const gchar* each = nullptr;
      while (g_variant_iter_next(names, "&s", &each)) {
        served = served || std::string(each) == name;
      }
      g_variant_iter_free(names);
    }
    g_variant_unref(reply);
    if (served) {
      return true;
    }
  }
  return false;
}

// The file types GIO knows by name alone: a file's contents are never read to choose its
// application (reading a file of the drive that is not local would download it).
std::string contentTypeOf(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    return "inode/directory";
  }
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
  std::string text = type ? type : "application/octet-stream";
  g_free(type);
  return text;
}

WorkspaceError launchError(const std::string& path, const std::string& application, int code,
                           const std::string& message) {
  return WorkspaceError{
      kCocoaErrorDomain, kFileReadUnknownError,
      "The application \"" + application + "\" could not open \"" + fs::path(path).filename().string() +
          "\".",
      std::make_shared<WorkspaceError>(WorkspaceError{kGioErrorDomain, code, message, nullptr})};
}

// The chooser's answer: the chosen application opens the file.
void applicationChosen(GtkDialog* chooser, gint response, gpointer data) {
  const std::string& path = *static_cast<std::string*>(data);
  if (response == GTK_RESPONSE_OK) {
    GObjectPtr<GAppInfo> app(gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(chooser)));
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GList files{file.get(), nullptr, nullptr};
    GError* error = nullptr;
    if (app && !g_app_info_launch(app.get(), &files, nullptr, &error)) {
      std::fprintf(stderr, "Kiv_UI: the chosen application cannot open the file: %s\n",
                   takeErrorMessage(error).c_str());
    }
  }
  gtk_widget_destroy(GTK_WIDGET(chooser));
}

// The desktop's chooser of an application for a file no application is registered for.
void showApplicationChooser(const std::string& path) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GtkWidget* dialog = gtk_app_chooser_dialog_new(nullptr, GTK_DIALOG_MODAL, file.get());
  gtk_widget_set_name(dialog, "ApplicationChooser");
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(&applicationChosen), new std::string(path),
      +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

// How long a launched program is watched for ending at once, which is how a start that failed
// shows: the desktop's launcher (gio-launch-desktop) starts, and only then fails to start the
// application, so GIO reports every launch as started. A file's opening waits on a worker thread;
// an address is opened on the caller's thread (often the main one), which waits less.
constexpr std::chrono::milliseconds kFileLaunchWatch{1000};
constexpr std::chrono::milliseconds kAddressLaunchWatch{500};

// Launches the application with the address (a file's or another); the error text when it cannot
// start, or when it ends within `watch` with a failure. A program still running by then is reaped
// when it ends.
std::optional<std::string> launchWatched(GAppInfo* app, const std::string& uri,
                                         std::chrono::milliseconds watch) {
  GError* error = nullptr;
  if (!G_IS_DESKTOP_APP_INFO(app)) {
    GList uris{const_cast<gchar*>(uri.c_str()), nullptr, nullptr};
    if (!g_app_info_launch_uris(app, &uris, nullptr, &error)) {
      return takeErrorMessage(error);
    }
    return std::nullopt;
  }
  GList uris{const_cast<gchar*>(uri.c_str()), nullptr, nullptr};
  GPid pid = 0;
  const gboolean started = g_desktop_app_info_launch_uris_as_manager(
      G_DESKTOP_APP_INFO(app), &uris, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
      nullptr, nullptr,
      +[](GDesktopAppInfo*, GPid launched, gpointer data) { *static_cast<GPid*>(data) = launched; }, &pid,
      &error);
  if (!started) {
    return takeErrorMessage(error);
  }
  if (pid <= 0) {
    return std::nullopt;  // started over the bus: nothing of ours to watch
  }
  const auto deadline = std::chrono::steady_clock::now() + watch;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return std::nullopt;
      }
      return "the application ended at once (" +
             (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status))) +
             ")";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return std::nullopt;
}

// The application that opens the address: a file's by its type (named, never read), any other by
// its scheme; null when the desktop names none.
GAppInfo* applicationFor(const std::string& uri) {
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  if (!scheme) {
    return nullptr;
  }
  GAppInfo* app = nullptr;
  if (g_ascii_strcasecmp(scheme, "file") == 0) {
    if (gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
      app = g_app_info_get_default_for_type(contentTypeOf(path).c_str(), FALSE);
      g_free(path);
    }
  } else {
    app = g_app_info_get_default_for_uri_scheme(scheme);
  }
  g_free(scheme);
  return app;
}

}  // namespace

bool DesktopWorkspace::openURL(const std::string& url) {
  GObjectPtr<GAppInfo> app(applicationFor(url));
  if (!app) {
    // None of its own: GIO's other handlers (those of the desktop's virtual file systems).
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::fprintf(stderr, "Kiv_UI: the desktop cannot open the address: %s\n",
                   takeErrorMessage(error).c_str());
      return false;
    }
    return true;
  }
  if (const auto error = launchWatched(app.get(), url, kAddressLaunchWatch)) {
    std::fprintf(stderr, "Kiv_UI: %s did not open the address: %s\n", g_app_info_get_name(app.get()),
                 error->c_str());
    return false;
  }
  return true;
}

std::optional<std::string> DesktopWorkspace::applicationForURL(const std::string& url) {
  GObjectPtr<GAppInfo> app(applicationFor(url));
  if (!app) {
    return std::nullopt;
  }
  return std::string(g_app_info_get_name(app.get()));
}

void DesktopWorkspace::openFile(const std::string& path, bool,
                                std::function<void(std::optional<WorkspaceError>)> completion) {
  dispatch::Queue::global().async([path, completion = std::move(completion)] {
    std::optional<WorkspaceError> failure;
    const std::string type = contentTypeOf(path);
    GObjectPtr<GAppInfo> app(g_app_info_get_default_for_type(type.c_str(), FALSE));
    if (!app) {
      failure = WorkspaceError{
          kCocoaErrorDomain, kFileReadUnknownError, "The application can't be opened.",
          std::make_shared<WorkspaceError>(WorkspaceError{kOSStatusErrorDomain, kLSApplicationNotFoundErr,
                                                          "kLSApplicationNotFoundErr", nullptr})};
      Application::shared().performOnMain([path] { showApplicationChooser(path); });
    } else {
      GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
      gchar* uri = g_file_get_uri(file.get());
      const std::string address = uri ? uri : "";
      g_free(uri);
      if (const auto error = launchWatched(app.get(), address, kFileLaunchWatch)) {
        failure = launchError(path, g_app_info_get_name(app.get()), G_IO_ERROR_FAILED, *error);
      }
    }
    if (completion) {
      completion(failure);
    }
  });
}

bool DesktopWorkspace::selectFile(const std::optional<std::string>& selectedPath,
                                  const std::string& rootPath) {
  // The item to show selected, or the folder to show.
  const std::string item = selectedPath ? *selectedPath : rootPath;
  const std::string folder = rootPath.empty() ? fs::path(item).parent_path().string() : rootPath;
  GDBusConnection* bus = SessionBus::shared().connection();
  if (!bus || !nameServed(bus, kFileManagerName)) {
    return openFolder(folder);
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", fileUri(item).c_str());
  auto* fallback = new std::string(folder);
  g_dbus_connection_call(
      bus, kFileManagerName, kFileManagerPath, kFileManagerName, selectedPath ? "ShowItems" : "ShowFolders",
      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kSessionCallTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        std::fprintf(stderr, "Kiv_UI: the file manager did not show the item (%s); opening %s\n",
                     takeErrorMessage(error).c_str(), folder->c_str());
        openFolder(*folder);
      },
      fallback);
  return true;
}

std::optional<std::vector<std::string>> commandForScript(const std::string& source) {
  if (source == "tell application \"System Events\" to restart") {
    return std::vector<std::string>{"systemctl", "reboot"};
  }
  return std::nullopt;
}

bool runScript(const std::string& source) {
  const auto command = commandForScript(source);
  if (!command) {
    std::fprintf(stderr, "Kiv_UI: no program carries out the script %s\n", source.c_str());
    return false;
  }
  std::vector<gchar*> argv;
  for (const auto& arg : *command) {
    argv.push_back(const_cast<gchar*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib reaps the program itself.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "Kiv_UI: cannot start %s: %s\n", command->front().c_str(),
                 takeErrorMessage(error).c_str());
    return false;
  }
  return true;
}

void installDesktopWorkspace() {
  Workspace::setDesktop(std::make_shared<DesktopWorkspace>());
  AppleScript::setRunner(&runScript);
}

}  // namespace kiv::platform::ui::gtk
