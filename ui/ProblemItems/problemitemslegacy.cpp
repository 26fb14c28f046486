// The legacy problem-items window: one table of the items with their first reason's text and a help
// button, a status line, a check box that adds the items blocked by others, and "Retry All".
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

#include "UIToSync.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/urlcomponents.h"
#include "platform/ui/core/node.h"
#include "platform/ui/core/table.h"
#include "platform/ui/core/window.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "ui/IPC/syncipc.h"
#include "ui/IPC/uitosyncclient.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/webappurls.h"
#include "ui/ProblemItems/problemitems.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

// Guards `gLegacyCount`. The count is static and belongs to no controller, so it can be read and
// set whether or not a window exists.
std::mutex gLegacyCountMutex;
ProblemItemCount gLegacyCount;

// The count in the decimal style of the user's locale (grouping separators: 1,234 in English).
std::string formatDecimalCount(std::size_t n) {
  // US English is the fallback when the user has no preferred language or its tag cannot be
  // parsed.
  icu::Locale locale = icu::Locale::getUS();
  const auto languages = kp::userPreferredLanguages();
  if (!languages.empty()) {
    UErrorCode tagStatus = U_ZERO_ERROR;
    icu::Locale tagged = icu::Locale::forLanguageTag(languages.front(), tagStatus);
    if (U_SUCCESS(tagStatus)) {
      locale = tagged;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(locale, status));
  // Without a formatter the count appears as plain digits, 1234 instead of 1,234, so the status
  // line still has its number.
  if (U_FAILURE(status) || !format) {
    return std::to_string(n);
  }
  icu::UnicodeString text;
  format->format(static_cast<int64_t>(n), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Tells whether a help link may be handed to the workspace. A missing or empty link is turned away
// before `isBrowserURL` is asked.
bool isOpenableHelpURL(const std::optional<std::string>& url) {
  if (!url || url->empty()) {
    return false;
  }
  return isBrowserURL(*url);
}

// The separator depends on the text so far, not on the position: {"Projects", "2024", "plan.txt"}
// gives "Projects/2024/plan.txt", and an empty first component adds no leading slash. An empty
// list gives an empty string.
std::string joinedProblemItemPath(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& component : components) {
    out += (out.empty() ? "" : "/") + component;
  }
  return out;
}

}  // namespace

ProblemItemCount ProblemItemsLegacyController::count() {
  std::lock_guard lock(gLegacyCountMutex);
  return gLegacyCount;
}

void ProblemItemsLegacyController::setCount(ProblemItemCount count) {
  std::lock_guard lock(gLegacyCountMutex);
  gLegacyCount = count;
}

// The pointer is allocated once and never deleted, so no controller is destroyed by static cleanup
// at exit. It is returned by reference so that callers can assign or reset it.
std::shared_ptr<ProblemItemsLegacyController>& ProblemItemsLegacyController::shared() {
  static auto* controller = new std::shared_ptr<ProblemItemsLegacyController>;
  return *controller;
}

// The reason table is built from `context_`, not from the parameter, which has been moved from by
// then. `context_` must therefore stay declared before `itemStatusReasons_`. The table is chosen
// once here and is not rebuilt when the window is shown again.
ProblemItemsLegacyController::ProblemItemsLegacyController(std::weak_ptr<AppContext> context,
                                                           ProblemItemsClientSource clientSource)
    : context_(std::move(context)),
      clientSource_(std::move(clientSource)),
      itemStatusReasons_(makeItemStatusLegacyReasons(currentReasonTableNames(context_.lock()))) {}

ProblemItemsLegacyController::~ProblemItemsLegacyController() = default;

// The controller has to be owned by a `shared_ptr`, because `loadWindow()` and `viewForRow()` rely
// on `weak_from_this()`.
std::shared_ptr<ProblemItemsLegacyController> ProblemItemsLegacyController::create(
    std::weak_ptr<AppContext> context, ProblemItemsClientSource clientSource) {
  return std::shared_ptr<ProblemItemsLegacyController>(
      new ProblemItemsLegacyController(std::move(context), std::move(clientSource)));
}

// Asked anew for each use and not stored, so a connection that comes or goes is noticed at the
// next fetch or retry. The result may be null.
std::shared_ptr<UIToSyncConnection> ProblemItemsLegacyController::client() const {
  return clientSource_ ? clientSource_() : problemItemsClient(context_);
}

int ProblemItemsLegacyController::numberOfRows() {
  return static_cast<int>(problemItems_.size());
}

// The window must be loaded before it is used, and the status must be worked out after the fetch
// because it depends on the new row count and on `loadFailed_`. The busy state of a running retry
// is left alone.
void ProblemItemsLegacyController::showWindow() {
  loadWindow();
  window_->show();
  window_->setTitle(localizedFormat("%@ Problem Items", "Title of the problem items window", {productName_}));
  reloadTable();
  updateStatus();
}

// The flag is stored first because `reloadTable()` sends it with the request.
void ProblemItemsLegacyController::showDependenciesClicked(bool on) {
  showDependencies_ = on;
  reloadTable();
  updateStatus();
}

// Goes busy before sending. After a successful send the busy state stays until
// `problemItemsChanged()` ends it.
void ProblemItemsLegacyController::retryAll() {
  progressAnimating_ = true;
  retryAllEnabled_ = false;
  if (!sendRetryProblemItems(client())) {
    // No change report follows a retry that never left.
    progressAnimating_ = false;
    retryAllEnabled_ = true;
  }
}

// The busy state ends before the fetch, so it ends even if the fetch fails. This may run before
// the window was ever shown; `reloadTable()` allows for that.
void ProblemItemsLegacyController::problemItemsChanged() {
  progressAnimating_ = false;
  retryAllEnabled_ = true;
  reloadTable();
  updateStatus();
}

void ProblemItemsLegacyController::helpClicked(const std::optional<std::string>& helpURL) {
  if (isOpenableHelpURL(helpURL)) {
    kpui::Workspace::shared().openURL(*helpURL);
  }
}

// Without a connection nothing changes, neither the rows nor `loadFailed_`. A failed call keeps
// the rows and sets the flag, and a good one replaces the rows and clears it. Callers run
// `updateStatus()` afterwards to bring the status line in step.
void ProblemItemsLegacyController::reloadTable() {
  auto connection = client();
  if (!connection) {
    return;
  }
  // The answer goes into a local list first, so a call that fails partway cannot damage the rows
  // on display.
  std::vector<uiipc::ProblemItem> items;
  try {
    connection->call([&](auto& c) { c.problemItems(items, showDependencies_, false); });
  } catch (const std::exception& e) {
    // The rows of the last answer stay and the status line says they may be out of date.
    LUM_LOG_ERROR << "Error: " << e.what();
    loadFailed_ = true;
    return;
  }
  loadFailed_ = false;
  problemItems_ = std::move(items);
  // The table exists only once the window has been loaded; until then the rows are just stored.
  if (table_) {
    table_->reloadData();
  }
}

void ProblemItemsLegacyController::updateStatus() {
  const std::size_t n = problemItems_.size();
  // Failure is tested first. Otherwise a failed first fetch, with no rows yet, would claim that
  // there are no errors.
  if (loadFailed_) {
    status_ = localizedString("The problem items could not be loaded. The list may be out of date.",
                              "Shown in the problem items window when the list could not be fetched");
  } else if (n == 0) {
    status_ = localizedString("No errors when updating",
                              "Title for the window listing problem files when there are no problem files");
  } else if (n == 1) {
    status_ = localizedString("Error updating 1 file",
                              "Title for the window listing problem files when there is 1 file");
  } else {
    status_ =
        localizedFormat("Error updating %@ files",
                        "Title for the window listing problem files when there is more than 1 file, with %@ "
                        "replaced with the count of files",
                        {formatDecimalCount(n)});
  }
}

// Returns nothing for a row out of range or an item without a reason. An unknown reason still
// gives a cell, with an empty detail and no link.
std::optional<ProblemItemsLegacyCell> ProblemItemsLegacyController::cell(std::size_t row) const {
  if (row >= problemItems_.size()) {
    return std::nullopt;
  }
  const auto& problem = problemItems_[row];
  if (problem.reasons.empty()) {
    LUM_LOG_ERROR << "Expected number for reason";
    return std::nullopt;
  }
  // Only the first reason counts: {26, 7} shows the text and link of 26.
  const auto reason = static_cast<std::int32_t>(problem.reasons.front());
  const auto& info = problem.item;
  ProblemItemsLegacyCell cell;
  // An item without its name shows an empty one.
  cell.name = info.name;
  cell.toolTip = joinedProblemItemPath(info.path);
  if (const auto found = itemStatusReasons_.find(reason); found != itemStatusReasons_.end()) {
    cell.detail = found->second.standard.desc;
    cell.helpURL = found->second.standard.url;
  } else {
    // Only the text is unknown: the row still names its item.
    LUM_LOG_ERROR << "Reason not found: " << reason;
  }
  // The type is read only if the id was sent; an item without an id is treated as a file.
  cell.icon = ProblemItemsController::getIcon(cell.name, info.__isset.id && info.id.itemType == 1);
  return cell;
}

kpui::Node ProblemItemsLegacyController::viewForRow(int r) {
  const std::string suffix = std::to_string(r);
  kpui::Node row(kpui::kind::kHStack, "ProblemItemsLegacyRow" + suffix);
  // The sign is checked before the cast, since a negative row would turn into a huge index. A row
  // without a cell is still returned, but empty, so the views stay in step with `numberOfRows()`.
  const auto shown = r >= 0 ? cell(static_cast<std::size_t>(r)) : std::nullopt;
  if (!shown) {
    return row;
  }
  kpui::Node icon(kpui::kind::kImage, "ProblemItemsLegacyIcon" + suffix);
  if (shown->icon && !shown->icon->image.empty()) {
    icon.prop("image", shown->icon->image);
  }
  if (shown->icon && shown->icon->contentType) {
    icon.prop("contentType", *shown->icon->contentType);
  }
  row.child(std::move(icon));
  row.child(kpui::label("ProblemItemsLegacyName" + suffix, shown->name).prop("toolTip", shown->toolTip));
  row.child(kpui::label("ProblemItemsLegacyDetail" + suffix, shown->detail));
  kpui::Node help(kpui::kind::kButton, "ProblemItemsLegacyHelp" + suffix);
  help.prop("toolTip", shown->helpURL.value_or(""));
  // The link is copied into the action, so the button opens what its row showed even if the rows
  // are replaced later. The weak pointer lets the click do nothing once the controller is gone.
  help.action("click", [weak = weak_from_this(), url = shown->helpURL] {
    if (auto controller = weak.lock()) {
      controller->helpClicked(url);
    }
  });
  row.child(std::move(help));
  return row;
}

// Builds the table and window once; later calls return at the first check.
void ProblemItemsLegacyController::loadWindow() {
  if (window_) {
    return;
  }
  table_ = kpui::Table::create("ProblemItemsLegacyTable");
  table_->setDataSource(weak_from_this());
  window_ = kpui::Window::create("ProblemItemsLegacyWindow");
  // The controller owns the window and the window keeps the content function, so a strong pointer
  // here would form a cycle and neither would be freed.
  std::weak_ptr<ProblemItemsLegacyController> weak = weak_from_this();
  window_->setContent([weak] {
    kpui::Node root(kpui::kind::kVStack, "ProblemItemsLegacyView");
    auto self = weak.lock();
    if (!self) {
      return root;
    }
    root.child(kpui::label("ProblemItemsLegacyStatus", self->status_));
    root.child(self->table_->node());

    kpui::Node footer(kpui::kind::kHStack, {});
    kpui::Node box(kpui::kind::kCheckBox, "ProblemItemsLegacyShowDependencies");
    box.prop("title", localizedString("Include blocked items", "Problem items window check box"))
        .prop("state", self->showDependencies_ ? "on" : "off");
    // The new value is fixed when the tree is built: a box drawn as off carries `on = true`.
    // Clicking the same old tree twice sets the same value twice and does not toggle back.
    box.action("click", [weak, on = !self->showDependencies_] {
      if (auto controller = weak.lock()) {
        controller->showDependenciesClicked(on);
      }
    });
    footer.child(std::move(box));
    footer.child(kpui::Node(kpui::kind::kSpacer, {}));
    footer.child(kpui::Node(kpui::kind::kProgressRing, "ProblemItemsLegacyProgress")
                     .prop("animating", self->progressAnimating_ ? "true" : "false"));
    kpui::Node retry(kpui::kind::kButton, "ProblemItemsLegacyRetryAll");
    retry.prop("title", localizedString("Retry All", "Problem items window button"));
    // While a retry is pending the button gets no click action at all, so a second one cannot be
    // started from it.
    if (self->retryAllEnabled_) {
      retry.action("click", [weak] {
        if (auto controller = weak.lock()) {
          controller->retryAll();
        }
      });
    } else {
      retry.prop("disabled", "true");
    }
    footer.child(std::move(retry));
    root.child(std::move(footer));
    return root;
  });
}

}  // namespace kiv::ui
