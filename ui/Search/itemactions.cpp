/*
 * Carries out the user's actions on a drive item. Opening and revealing take two steps: a request
 * for the local path goes out, then sysPathRequest receives the answer and has the path checked
 * and used on the main thread, with the web app as the fallback for a failed answer or a refused
 * path. The web, link, share and AI actions call the sync application directly and log an
 * exception instead of passing it on. The connection, the main-thread queue and the drive folder
 * are reached through ItemLink, whose application() version looks up the context at each call.
 */
#include "ui/Search/itemactions.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "ui/IPC/syncipc.h"
#include "ui/Model/appcontext.h"
#include "ui/Notifications/notificationmanager.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

constexpr char kActionsModule[] = "itemactions.cpp";
constexpr std::int32_t kRequestedFromSearch = 1;

// The identifier's text as the logs write an optional value.
std::string loggedIdText(const ItemInfo& item) {
  // Both flags count, since the item may lack an identifier and the identifier may lack its id. An
  // id f1 is logged as Optional("f1").
  if (!item.__isset.id || !item.id.__isset.id) {
    return "nil";
  }
  return "Optional(\"" + item.id.id + "\")";
}

std::string loggedType(const ItemInfo& item) {
  return item.__isset.id && item.id.__isset.itemType ? std::to_string(item.id.itemType) : "nil";
}

std::string lowercased(std::string text) {
  // Taking unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
  // which would be undefined behaviour.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Each function that needs the context locks it only while it runs. Once the context is gone, the
// client is null, a request returns nothing, the drive folder is empty and no notification is
// shown.
ItemLink ItemLink::application(std::weak_ptr<AppContext> context) {
  ItemLink link;
  link.client = [context]() -> std::shared_ptr<UIToSyncConnection> {
    const auto delegate = context.lock();
    const auto& ipc = delegate ? delegate->syncIPC() : nullptr;
    return ipc ? ipc->client() : nullptr;
  };
  link.performRequest = [context](std::shared_ptr<AsyncRequest> request,
                                  double waitSeconds) -> std::optional<std::int32_t> {
    const auto delegate = context.lock();
    const auto& ipc = delegate ? delegate->syncIPC() : nullptr;
    if (!ipc) {
      return std::nullopt;
    }
    return ipc->performRequest(std::move(request), waitSeconds);
  };
  link.onMain = [](Task task) { kpui::Application::shared().performOnMain(std::move(task)); };
  link.after = [](std::chrono::steady_clock::duration delay, Task task) {
    kiv::platform::dispatch::Queue::global().asyncAfter(delay, std::move(task));
  };
  link.driveRoot = [context] {
    const auto delegate = context.lock();
    return delegate ? delegate->kivFolderPath : std::string();
  };
  link.unableToOpen = [context](std::optional<std::int32_t> returnCode) {
    const auto delegate = context.lock();
    if (delegate && delegate->notificationManager()) {
      delegate->notificationManager()->showUnableToOpenFileNotification(returnCode);
    }
  };
  return link;
}

bool isLocalDrivePath(const std::string& path, const std::string& root) {
  // Emptiness is tested first because front() on an empty string is undefined. A NUL would end the
  // path early for C-style system calls, so the path checked and the path used could differ.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return false;
  }
  const std::filesystem::path given(path);
  // This runs on the path as given, because normalising would fold /home/u/Kiv/sub/../a.txt into
  // /home/u/Kiv/a.txt and hide the dots. Whole parts are compared, so a name such as a..b is not
  // refused here.
  for (const auto& part : given) {
    if (part == "..") {
      return false;
    }
  }
  if (root.empty()) {
    return true;
  }
  const auto normalRoot = std::filesystem::path(root).lexically_normal();
  const auto relative = given.lexically_normal().lexically_relative(normalRoot);
  return !relative.empty() && *relative.begin() != "..";
}

uiipc::OpenAXCenterContext axCenterContext(const ItemInfo& item, bool summary) {
  uiipc::OpenAXCenterContext context;
  const std::string idText = item.id.__isset.id ? item.id.id : std::string();
  // An unset type becomes -1, which matches neither branch below, so the context gets no id.
  const std::int32_t type = item.id.__isset.itemType ? item.id.itemType : -1;
  if (type == 0) {
    context.__set_fileId(idText);
    const std::string name = lowercased(item.__isset.name ? item.name : std::string());
    const auto dot = name.rfind('.');
    // Report.PDF gives pdf and a.tar.gz gives gz. README gives an empty extension that is still
    // marked as set, so a file without one differs from a folder.
    context.__set_fileExtension(dot == std::string::npos ? std::string() : name.substr(dot + 1));
  } else if (type == 1) {
    context.__set_folderId(idText);
  }
  if (summary) {
    context.__set_promptType(0);
  }
  return context;
}

ItemActionsController::ItemActionsController(ItemLink link, std::function<int()> clickedRow)
    : link_(std::move(link)), clickedRow_(std::move(clickedRow)) {}

Metrics::Params ItemActionsController::itemParams(const ItemInfo& item, ItemPointOfView from,
                                                  ItemReason in) const {
  Metrics::Params params{{Metrics::MetricParam::pointOfView, std::string(Metrics::text(from))},
                         {Metrics::MetricParam::tag_reason, std::string(Metrics::text(in))}};
  // An item whose type has no metric text goes out without the parameter.
  if (auto type = Metrics::itemType(item)) {
    params[Metrics::MetricParam::itemType] = *type;
  }
  return params;
}

// The client may be null, since callers pass on whatever the link gave them; that case is left to
// sendThrough.
void ItemActionsController::sendMetric(const std::shared_ptr<UIToSyncConnection>& client,
                                       Metrics::MetricName name, const Metrics::Params& params) {
  Metrics::sendThrough(client, name, 0, 1, params, kActionsModule);
}

void ItemActionsController::requestSysPath(const ItemInfo& item, bool openInShell) {
  // The weak pointer lets the controller go away while the answer is pending. openInShell travels
  // with the request because the answer comes later and must still know whether to open or reveal.
  auto request = std::make_shared<SysPathRequest>(weak_from_this(), item.id, openInShell);
  link_.performRequest(std::move(request), kSysPathWaitSeconds);
}

void ItemActionsController::openItem(const ItemInfo& item, ItemPointOfView from, ItemReason in) {
  LUM_LOG_INFO << "User opened item " << loggedIdText(item) << ", type: " << loggedType(item);
  requestSysPath(item, false);
  auto params = itemParams(item, from, in);
  if (in == ItemReason::search) {
    // The row is read now, not when the path arrives, because the user may have clicked elsewhere
    // by then.
    params[Metrics::MetricParam::track] = std::to_string(clickedRow_());
  }
  // Sent without waiting for the path, so it counts the user's action and not a successful open.
  sendMetric(link_.client(), Metrics::MetricName::itemOpened, params);
}

void ItemActionsController::revealItemInFinder(const ItemInfo& item, ItemPointOfView from, ItemReason in) {
  LUM_LOG_INFO << "User opened item in finder " << loggedIdText(item) << ", type: " << loggedType(item);
  requestSysPath(item, true);
  sendMetric(link_.client(), Metrics::MetricName::itemShown, itemParams(item, from, in));
}

void ItemActionsController::viewItemOnKiv(const ItemInfo& item, ItemPointOfView from, ItemReason in) {
  LUM_LOG_INFO << "User viewed item on the web site " << loggedIdText(item) << ", type: " << loggedType(item);
  const auto client = link_.client();
  std::string status = "success";
  try {
    if (!client) {
      // Thrown so that a missing connection takes the same way as a failed call: logged, then
      // status failure.
      throw std::runtime_error("no connection to the sync application");
    }
    client->call([&](auto& c) { c.showInWebApp(item.id, item.name); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Failed to view item on the web site: " << e.what();
    status = "failure";
  }
  auto params = itemParams(item, from, in);
  params[Metrics::MetricParam::tag_status] = status;
  sendMetric(client, Metrics::MetricName::itemViewedOnKiv, params);
}

void ItemActionsController::copyItemSharedLink(const ItemInfo& item, ItemPointOfView from, ItemReason in) {
  LUM_LOG_INFO << "User copied shared link of item on the web site " << loggedIdText(item)
               << ", type: " << loggedType(item);
  const auto client = link_.client();
  std::string status = "success";
  try {
    if (!client) {
      throw std::runtime_error("no connection to the sync application");
    }
    client->call([&](auto& c) { c.copySharedLink(item.id, item.name); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Failed to copy shared link for item: " << e.what();
    // The exception stops here so that the code below still builds the metric, now with the failed
    // status.
    status = "failure";
  }
  auto params = itemParams(item, from, in);
  params[Metrics::MetricParam::tag_status] = status;
  sendMetric(client, Metrics::MetricName::itemCopiedSharedLink, params);
}

// No metric is sent, so the point of view and the reason stay unnamed.
void ItemActionsController::share(const ItemInfo& item, ItemPointOfView, ItemReason) {
  LUM_LOG_INFO << "User launched share dialog for item " << loggedIdText(item)
               << ", type: " << loggedType(item);
  const auto client = link_.client();
  if (!client) {
    return;
  }
  try {
    client->call([&](auto& c) { c.launchShareDialog(item.id); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Failed to launch share dialog: " << e.what();
  }
}

void ItemActionsController::askAxCenter(const ItemInfo& item, bool summary) {
  LUM_LOG_INFO << (summary ? "User opened AX Center on the web site to summarize item "
                           : "User opened AX Center on the web site for item ")
               << loggedIdText(item) << ", type: " << loggedType(item);
  const auto client = link_.client();
  if (!client) {
    return;
  }
  const auto context = axCenterContext(item, summary);
  try {
    client->call([&](auto& c) { c.openAXCenter(kRequestedFromSearch, context); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << (summary ? "Failed to summarize item in AX Center: " : "Failed to open AX Center: ")
                  << e.what();
  }
}

void ItemActionsController::askKivAI(const ItemInfo& item) {
  askAxCenter(item, false);
}

void ItemActionsController::summarizeWithKivAI(const ItemInfo& item) {
  askAxCenter(item, true);
}

void ItemActionsController::openOrViewOnWeb(const ItemInfo& item, ItemPointOfView from, ItemReason in) {
  // The flag is tested before the value, so an item that carries no hidden state is opened
  // locally.
  if (item.__isset.hiddenState && item.hiddenState == uiipc::HiddenState::HIDDEN) {
    viewItemOnKiv(item, from, in);
  } else {
    openItem(item, from, in);
  }
}

bool ItemActionsController::sysPathRequest(SysPathRequest& request, const std::string& sysPath,
                                           std::int32_t returnCode, bool openInShell) {
  LUM_LOG_INFO << "Sys path request returned with sysPath=" << sysPath << ", returnCode=" << returnCode;
  if (returnCode != 0) {
    // The code goes along because the notification needs it if the web app cannot be reached
    // either.
    showInWebAppInstead(request.fileId, returnCode);
    return false;
  }
  // The task holds the controller strongly and copies the id and path, since the request and the
  // caller's string may be gone when it runs.
  link_.onMain([self = shared_from_this(), id = request.fileId, sysPath, openInShell] {
    self->openLocally(id, sysPath, openInShell);
  });
  // One answer is all a local path gets: kept, the request would wait for good.
  return false;
}

void ItemActionsController::showInWebAppInstead(const ItemIdentifier& id, std::int32_t returnCode) {
  const auto client = link_.client();
  if (!client) {
    return;
  }
  try {
    // The name is empty because a path answer leads back only to the id.
    client->call([&](auto& c) { c.showInWebApp(id, ""); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Failed to show item in the web app: " << e.what();
    // This can run on the request queue, so the notification is moved to the main thread. The task
    // copies just the callback and so does not depend on the controller's lifetime.
    link_.onMain([unableToOpen = link_.unableToOpen, returnCode] { unableToOpen(returnCode); });
  }
}

void ItemActionsController::openLocally(const ItemIdentifier& id, const std::string& path, bool openInShell) {
  if (!isLocalDrivePath(path, link_.driveRoot())) {
    // Only the drive's own items are opened: anything else the answer names goes to the web app.
    LUM_LOG_ERROR << "Local path is not inside the drive: " << path;
    // Code 0 because the answer itself succeeded; only its path was refused.
    showInWebAppInstead(id, 0);
    return;
  }
  auto& workspace = kpui::Workspace::shared();
  if (openInShell) {
    if (!workspace.selectFile(path, "")) {
      LUM_LOG_ERROR << "File was unable to be opened";
    }
    // A reveal ends here whether or not it worked, so the item is not opened as well.
    return;
  }
  workspace.openFile(path, true, [](std::optional<kpui::WorkspaceError> error) {
    if (error) {
      LUM_LOG_ERROR << "File was unable to be opened";
    }
  });
}

}  // namespace kiv::ui
