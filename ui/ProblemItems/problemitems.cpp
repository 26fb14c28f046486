/*
 * Lists the items that failed to sync and lets the user retry them, read about them or reveal them
 * in Finder. The facade picks the newer or the legacy window from a feature switch and forwards
 * change reports to the matching controller. In the newer one, a reload fetches the items, sorts
 * them into upload and other errors by their first reason, converts them to rows and publishes
 * those in a shared state object that the window's content reads. Folder paths are checked against
 * the drive's root before Finder is asked to show them.
 */
#include "ui/ProblemItems/problemitems.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "UIToSync.h"
#include "platform/foundation/urlcomponents.h"
#include "platform/foundation/uti.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "ui/IPC/syncipc.h"
#include "ui/IPC/uitosyncclient.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/lumuihelper.h"
#include "ui/Model/metrics.h"
#include "ui/Model/webappurls.h"
#include "ui/ProblemItems/problemitemsviews.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
namespace fs = std::filesystem;

namespace {

// Guards gCount, which any thread may read or write while the rest of the controller stays on the
// main thread.
std::mutex gCountMutex;
ProblemItemCount gCount;

// The reasons whose items are listed as upload errors.
constexpr std::int32_t kUploadReasons[] = {7,  12, 13, 16, 19, 21, 23, 26, 27, 28, 29, 30,
                                           31, 35, 36, 39, 56, 57, 58, 62, 63, 77, 78};

// Accepts a name only if joining it to a folder stays directly inside that folder: "a.txt" passes,
// while "..", "a/b" and an empty name do not.
bool isPlainComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Whether `path` names a folder inside the drive's root (the root itself included), links
// resolved on both sides.
bool isFolderBelowRoot(const std::string& path, const std::string& root) {
  if (path.empty() || root.empty() || path.find('\0') != std::string::npos) {
    return false;
  }
  std::error_code ec;
  // canonical() resolves links and fails for a path that does not exist, so a missing root or
  // folder is reported as not below the root.
  const fs::path realRoot = fs::canonical(root, ec);
  if (ec) {
    return false;
  }
  const fs::path realPath = fs::canonical(path, ec);
  if (ec || !fs::is_directory(realPath, ec)) {
    return false;
  }
  // Compares whole path components, not characters. With root /d/Kiv, the path /d/Kiv/a uses up
  // the root and passes, while /d/Kiv2 differs at the second name and fails although the text
  // starts the same. The four-iterator form also stops correctly when the path is the shorter one.
  auto [rootEnd, pathAt] = std::mismatch(realRoot.begin(), realRoot.end(), realPath.begin(), realPath.end());
  return rootEnd == realRoot.end();
}

std::string newRowId() {
  // The one generator is used without a lock, so rows have to be built on a single thread.
  static boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

// An empty result means that the application is gone; the path checks in this file treat an empty
// root as a refusal.
std::string rootFolderPath(const std::weak_ptr<AppContext>& context) {
  auto delegate = context.lock();
  return delegate ? delegate->kivFolderPath : std::string();
}

}  // namespace

ReasonTableNames currentReasonTableNames(const std::shared_ptr<AppContext>& delegate) {
  // Set by the first call and reused by later ones, whatever application they pass. The names and
  // the help address below are read again each time.
  static const std::string upgrade =
      (delegate ? delegate->getKivWebappURL() : std::string(kDefaultWebappUrl)) + "upgrade";
  const ProductNames names = ProductNames::of(delegate.get());
  return {names.appDisplayName, names.companyName, names.websiteName,
          delegate ? delegate->helpSiteBaseURL : std::string(kDefaultHelpSiteBaseURL), upgrade};
}

std::optional<std::string> problemItemParentPath(const std::string& root,
                                                 const std::vector<std::string>& components) {
  // Root "/d" with {"a", "b"} gives "/d/a/b", and no components give the root itself. One bad
  // component such as ".." rejects the whole path; it is not skipped, because that would point to
  // a different folder.
  if (root.empty() || root.find('\0') != std::string::npos ||
      !std::all_of(components.begin(), components.end(), isPlainComponent)) {
    return std::nullopt;
  }
  fs::path path(root);
  for (const auto& component : components) {
    // Appending an absolute path with this operator would discard what was built so far; the check
    // above excludes that by refusing any "/" in a component.
    path /= component;
  }
  return path.string();
}

// ---- The facade

std::shared_ptr<UIToSyncConnection> problemItemsClient(const std::weak_ptr<AppContext>& context) {
  const auto delegate = context.lock();
  // Null comes back at whichever link is missing: the application, its IPC object or the client.
  // Callers test only the final pointer.
  return delegate && delegate->syncIPC() ? delegate->syncIPC()->client() : nullptr;
}

void ProblemItemsFacade::showAndActivate(std::weak_ptr<AppContext> context) {
  LUM_LOG_INFO << "Show problem items";
  ShowProblemItemsWindow(std::move(context));
  kiv::platform::ui::Application::shared().activate(true);
}

void ProblemItemsFacade::ShowProblemItemsWindow(std::weak_ptr<AppContext> context) {
  const auto delegate = context.lock();
  if (delegate && delegate->features.isImproveUploadFailureExperienceEnabled) {
    auto& controller = ProblemItemsController::shared();
    // This is a reference to the process-wide pointer, so the assignment below fills the
    // singleton. Once it exists, the context passed by later calls is used only to read the
    // feature switch.
    if (!controller) {
      controller = ProblemItemsController::create(std::move(context));
    }
    controller->showWindow();
  } else {
    auto& controller = ProblemItemsLegacyController::shared();
    if (!controller) {
      controller = ProblemItemsLegacyController::create(std::move(context));
    }
    controller->showWindow();
  }
}

void ProblemItemsFacade::ProblemItemsChanged(const AppInfo* info) {
  // Missing info counts as the switch being off and selects the legacy window. A controller that
  // was never created is left alone, since its first show fetches the items anyway.
  const bool newer = info && info->features.isImproveUploadFailureExperienceEnabled;
  if (newer && ProblemItemsController::shared()) {
    ProblemItemsController::shared()->problemItemsChanged();
  } else if (!newer && ProblemItemsLegacyController::shared()) {
    ProblemItemsLegacyController::shared()->problemItemsChanged();
  }
}

// ---- The newer window's controller

ProblemItemCount ProblemItemsController::count() {
  // Returns a copy made under the lock, so both numbers come from the same setCount() call.
  std::lock_guard lock(gCountMutex);
  return gCount;
}

void ProblemItemsController::setCount(ProblemItemCount count) {
  std::lock_guard lock(gCountMutex);
  gCount = count;
}

std::shared_ptr<ProblemItemsController>& ProblemItemsController::shared() {
  // The pointer object is allocated once and never freed, so the controller is not destroyed by
  // static destruction at process exit, when other statics it uses may already be gone.
  static auto* controller = new std::shared_ptr<ProblemItemsController>;
  return *controller;
}

// The reason table reads the member context_, not the parameter, which has been moved from by
// then. That relies on context_ being declared before itemStatusReasons_ in the class. The table's
// names are fixed at construction.
ProblemItemsController::ProblemItemsController(std::weak_ptr<AppContext> context,
                                               ProblemItemsClientSource clientSource)
    : context_(std::move(context)),
      clientSource_(std::move(clientSource)),
      itemStatusReasons_(makeItemStatusReasons(currentReasonTableNames(context_.lock()))),
      state_(std::make_shared<ProblemItemsState>()) {}

// Defined here because the header only forward-declares the window and problem-item types, and
// destroying the members needs the latter complete.
ProblemItemsController::~ProblemItemsController() = default;

std::shared_ptr<ProblemItemsController> ProblemItemsController::create(
    std::weak_ptr<AppContext> context, ProblemItemsClientSource clientSource) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<ProblemItemsController> controller(
      new ProblemItemsController(std::move(context), std::move(clientSource)));
  auto window = kpui::Window::create("ProblemItemsWindow");
  window->setTitle(ProductNames::of(controller->context_.lock().get()).appDisplayName);
  window->setTitlebarAppearsTransparent(true);
  window->setStyleMask(window->styleMask() | kpui::Window::kFullSizeContentView);
  // The content closure holds the state and not the controller. Capturing the controller would
  // create a cycle, because the controller owns the window.
  window->setContent([state = controller->state_] { return ProblemItemsView(state, inDarkMode()); });
  controller->window_ = std::move(window);
  return controller;
}

std::shared_ptr<UIToSyncConnection> ProblemItemsController::client() const {
  // A source that was given is final: if it returns null, there is no fallback to the
  // application's link.
  return clientSource_ ? clientSource_() : problemItemsClient(context_);
}

void ProblemItemsController::showWindow() {
  window_->show();
  reload();
}

void ProblemItemsController::reload() {
  // These lists hold the raw answer only. The visible rows live in state_, so clearing here
  // changes nothing on screen until reloadTable() publishes new ones.
  problemItemsUpload_.clear();
  problemItemsOther_.clear();
  auto connection = client();
  if (!connection) {
    LUM_LOG_ERROR << "Cannot read IncludeBlockedItemsState value";
    return;
  }
  std::vector<uiipc::ProblemItem> items;
  try {
    connection->call([&](auto& c) { c.problemItems(items, state_->includeBlockedItemsState, false); });
  } catch (const std::exception& e) {
    // The rows of the last answer stay, with a line that says they may be out of date: an empty
    // window would claim that nothing failed.
    LUM_LOG_ERROR << "Error: " << e.what();
    state_->loadError =
        localizedString("The problem items could not be loaded. The list may be out of date.",
                        "Shown in the problem items window when the list could not be fetched");
    state_->refresh();
    return;
  }
  // Cleared before reloadTable(), whose refresh then redraws the new rows and removes the
  // stale-list message together.
  state_->loadError.reset();
  for (auto& item : items) {
    // The first reason alone decides the list: {7, 5} goes to the upload errors, {5, 7} to the
    // others. An item without reasons cannot be placed and is dropped from the window.
    if (!item.__isset.reasons || item.reasons.empty()) {
      LUM_LOG_ERROR << "Expected number for reason";
      continue;
    }
    (isUploadReason(item.reasons.front()) ? problemItemsUpload_ : problemItemsOther_)
        .push_back(std::move(item));
  }
  reloadTable();
}

// Rebuilds the rows from the raw lists without fetching. Since reload() empties those lists first,
// calling this after a failed fetch would replace the kept rows with none. Both lists are built
// fully, then published with a single refresh.
void ProblemItemsController::reloadTable() {
  std::vector<ProblemItemsTableItem> upload;
  std::vector<ProblemItemsTableItem> other;
  for (const auto& item : problemItemsUpload_) {
    upload.push_back(createProblemItemsTableItem(item));
  }
  for (const auto& item : problemItemsOther_) {
    other.push_back(createProblemItemsTableItem(item));
  }
  state_->uploadErrorsData = std::move(upload);
  state_->otherErrorsData = std::move(other);
  state_->refresh();
}

bool sendRetryProblemItems(const std::shared_ptr<UIToSyncConnection>& connection) {
  if (!connection) {
    LUM_LOG_ERROR << "Cannot retry problem items: no connection to the sync application";
    return false;
  }
  try {
    connection->call([](auto& c) { c.retryProblemItems(); });
    // True means only that the call returned without an exception, not that any item has synced;
    // the outcome arrives later as a change report.
    return true;
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Error: " << e.what();
    return false;
  }
}

void ProblemItemsController::retryAllClicked() {
  // The busy state is set before sending, so the button is already disabled while the request is
  // under way.
  state_->setProgressIndicatorVisible(true);
  state_->setRetryAllButtonEnabled(false);
  if (!sendRetryProblemItems(client())) {
    // No change report will follow a retry that never left: the window would stay busy for good.
    state_->setProgressIndicatorVisible(false);
    state_->setRetryAllButtonEnabled(true);
  }
}

void ProblemItemsController::problemItemsChanged() {
  state_->setProgressIndicatorVisible(false);
  state_->setRetryAllButtonEnabled(true);
  reload();
}

void ProblemItemsController::openFolderInFinder(const std::optional<std::string>& path,
                                                const std::optional<std::string>& filename) {
  const std::string root = rootFolderPath(context_);
  auto& workspace = kpui::Workspace::shared();
  if (path && isFolderBelowRoot(*path, root)) {
    std::error_code ec;
    // The filename must be a single plain name, or the joined path could leave the folder just
    // checked. symlink_status() does not follow links, so a link whose target is missing still
    // counts as existing and is selected itself.
    if (filename && isPlainComponent(*filename) &&
        fs::exists(fs::symlink_status(fs::path(*path) / *filename, ec))) {
      workspace.selectFile((fs::path(*path) / *filename).string(), *path);
    } else {
      workspace.selectFile(std::nullopt, *path);
    }
  } else {
    LUM_LOG_ERROR << "Failed to open problem item parent folder in finder - opening root folder.";
    workspace.selectFile(std::nullopt, root);
  }
  workspace.activateApplication("com.apple.finder");
}

void ProblemItemsController::clickedMoreInfoButton(const ProblemItemsTableItem& item) {
  const auto& url = item.moreInfoURL;
  // The address is checked before both the metric and the opening, so only clicks that lead to a
  // page are counted.
  if (!url || !isBrowserURL(*url)) {
    LUM_LOG_ERROR << "Failed to open problem item help page.";
    return;
  }
  Metrics::send(context_, Metrics::MetricName::problemItemMoreInfoClicked, {}, 1);
  kpui::Workspace::shared().openURL(*url);
}

ProblemItemsTableItem ProblemItemsController::createProblemItemsTableItem(
    const uiipc::ProblemItem& problem) const {
  ProblemItemsTableItem row;
  // Each rebuild gives an item a new identifier, so one cannot be kept to find the same item after
  // a reload.
  row.id = newRowId();
  row.buttonType = ProblemItemsTableItem::ButtonType::moreinfo;
  const auto& info = problem.item;
  row.name = info.name;
  const bool isDirectory = info.__isset.id && info.id.itemType == 1;
  row.icon = getIcon(row.name, isDirectory);

  // reload() passes only items with reasons, but this method is public and may get one without. An
  // unknown or absent reason leaves the description and help address unset while the row is still
  // made.
  const auto found = problem.reasons.empty()
                         ? itemStatusReasons_.end()
                         : itemStatusReasons_.find(static_cast<std::int32_t>(problem.reasons[0]));
  if (found != itemStatusReasons_.end()) {
    row.description = found->second.standard.desc;
    row.moreInfoURL = found->second.standard.url;
  } else {
    LUM_LOG_ERROR << "Composing problem item description text failed.";
  }

  // Returning early keeps the row with its name, icon and description; only the folder link is
  // missing.
  if (!info.__isset.path) {
    LUM_LOG_ERROR << "Composing problem item path failed.";
    return row;
  }
  const std::string root = rootFolderPath(context_);
  // Drops the last component, the item's own name: {"a", "b", "c.txt"} leaves {"a", "b"}, so the
  // parent is "b" under the root's "a". An empty path is handled apart because end() - 1 would be
  // invalid.
  const std::vector<std::string> folders(info.path.begin(),
                                         info.path.empty() ? info.path.end() : info.path.end() - 1);
  row.parentPath = problemItemParentPath(root, folders);
  if (!row.parentPath) {
    // A name that would lead elsewhere than the drive's folders gets no folder link.
    LUM_LOG_ERROR << "Composing problem item path failed.";
    return row;
  }
  // The item lies directly in the root, which is shown under the application's display name for
  // it, or as the full root path without one.
  if (folders.empty()) {
    auto delegate = context_.lock();
    const auto display = delegate ? delegate->getRootFolderWithoutDomainPrefix() : std::nullopt;
    row.parentName = display ? *display : root;
  } else {
    row.parentName = folders.back();
  }
  return row;
}

std::optional<ProblemItemIcon> ProblemItemsController::getIcon(const std::string& name, bool isDirectory) {
  if (isDirectory) {
    return ProblemItemIcon{"NSFolder", std::nullopt};
  }
  // "Report.PDF" gives "pdf" after lowering, and "notes." gives an empty extension and so the
  // caution image. A name without a dot is tried whole.
  std::string extension = name.substr(name.rfind('.') == std::string::npos ? 0 : name.rfind('.') + 1);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of non-ASCII names can be where char is signed.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!extension.empty()) {
    if (auto type = kp::uti::typeForExtension(extension, kp::uti::kData)) {
      return ProblemItemIcon{{}, std::move(type)};
    }
  }
  return ProblemItemIcon{"NSCaution", std::nullopt};
}

bool ProblemItemsController::isUploadReason(std::optional<std::int32_t> reason) {
  // An absent reason is not an upload reason, so such a value falls on the side of the other
  // errors.
  return reason &&
         std::find(std::begin(kUploadReasons), std::end(kUploadReasons), *reason) != std::end(kUploadReasons);
}

}  // namespace kiv::ui
