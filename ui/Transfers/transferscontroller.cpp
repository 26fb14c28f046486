/*
 * Pulls file transfers and network activity from the sync application into a model and lets two
 * tables draw from it. Showing the window loads it if needed, starts the timer and refreshes; each
 * refresh feeds the model and then reloads the tables, which ask their sources for rows, and those
 * ask the controller. Path updates arrive on a queue of their own and are passed to the main
 * thread, where the model lives. The window, timer and alert callbacks hold the controller weakly,
 * so none of them keeps it alive. Closing the window stops the timer and the path monitor but
 * keeps the window and the model for the next opening.
 */
#include "ui/Transfers/transferscontroller.h"

#include <chrono>

#include "platform/dispatch/queue.h"
#include "platform/foundation/formatters.h"
#include "platform/net/reachability.h"
#include "platform/ui/core/alert.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/table.h"
#include "platform/ui/core/window.h"
#include "shared/logging/lumlog.h"
#include "ui/IPC/syncipc.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/localizedstrings.h"
#include "ui/ProblemItems/problemitems.h"
#include "ui/Transfers/unsuccessfultransfers.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

// One table's rows, as the controller describes them.
class TransfersController::TableSource : public kpui::TableDataSource {
 public:
  // The controller owns its two sources, so a strong pointer back would form a cycle and neither
  // would be freed.
  TableSource(std::weak_ptr<TransfersController> controller, Table table)
      : controller_(std::move(controller)), table_(table) {}

  int numberOfRows() override {
    auto c = controller_.lock();
    return c ? static_cast<int>(c->model_.rows(table_).size()) : 0;
  }
  kpui::Node viewForRow(int row) override {
    auto c = controller_.lock();
    return c ? c->rowView(table_, row) : kpui::Node(kpui::kind::kBox, "");
  }
  double heightOfRow(int row) override {
    auto c = controller_.lock();
    return c ? c->rowHeight(table_, row) : kDefaultRowHeight;
  }
  // The row must lie within the model's current rows: at() throws for others, including a negative
  // row, which turns into a huge unsigned index.
  bool isGroupRow(int row) override {
    auto c = controller_.lock();
    return c && c->model_.isGroupRow(c->model_.rows(table_).at(static_cast<std::size_t>(row)));
  }
  bool shouldSelectRow(int row) override {
    auto c = controller_.lock();
    return c && c->model_.shouldSelectRow(c->model_.rows(table_).at(static_cast<std::size_t>(row)));
  }

  // The row height the tables are made with.
  static constexpr double kDefaultRowHeight = 24;

 private:
  std::weak_ptr<TransfersController> controller_;
  Table table_;
};

// Each function locks the context anew when called, so the environment does not keep the
// application's context alive and copes with its being gone.
TransfersController::Environment TransfersController::applicationEnvironment(
    std::weak_ptr<AppContext> context) {
  Environment environment;
  environment.client = [context]() -> std::shared_ptr<UIToSyncConnection> {
    auto delegate = context.lock();
    return delegate && delegate->syncIPC() ? delegate->syncIPC()->client() : nullptr;
  };
  // The return type is spelled out because the lambda returns nullopt on one path and a status on
  // the other. A missing context, link or request handler all count as no report yet.
  environment.onlineStatus = [context]() -> std::optional<std::int32_t> {
    auto delegate = context.lock();
    if (!delegate || !delegate->syncIPC() || !delegate->syncIPC()->requestHandler()) {
      return std::nullopt;
    }
    return delegate->syncIPC()->requestHandler()->lastOnlineStatus();
  };
  environment.uploadCancellationEnabled = [context] {
    auto delegate = context.lock();
    return delegate && delegate->features.isUploadCancellationEnabled;
  };
  environment.awakeSeconds = [] { return kiv::platform::uptimeSeconds(); };
  environment.showProblemItems = [context] { ProblemItemsFacade::showAndActivate(context); };
  return environment;
}

// The pointer itself lives on the heap and is not destroyed at exit, so static destruction does
// not run the controller's destructor, which uses the shared Application.
std::shared_ptr<TransfersController>& TransfersController::shared() {
  static auto* controller = new std::shared_ptr<TransfersController>;  // kept to the end
  return *controller;
}

// Uses new because make_shared cannot reach the private constructor. The shared_ptr is required:
// weak_from_this() gives usable pointers only for an object that one owns.
std::shared_ptr<TransfersController> TransfersController::create(Environment environment) {
  return std::shared_ptr<TransfersController>(new TransfersController(std::move(environment)));
}

TransfersController::TransfersController(Environment environment)
    : environment_(std::move(environment)),
      pathMonitorQueue_(kiv::platform::dispatch::Queue::serial("com.kiv.desktop.transfers.pathmonitor")) {}

TransfersController::~TransfersController() {
  if (pathMonitor_) {
    pathMonitor_->cancel();
  }
  // The main loop holds the repeating timer, so without this it would go on firing for a
  // controller that no longer exists.
  if (refreshTimer_) {
    kpui::Application::shared().mainLoop().removeSource(*refreshTimer_);
  }
}

// The timer step comes first because it also creates the window, even when timers are off. The
// retained download session is reconciled before refresh() brings in a new snapshot. Calling this
// on an open window adds no second timer.
void TransfersController::showWindow() {
  startRefreshTimer();
  window_->show();
  model_.reconcileRetainedDownloadSessionOnReopen();
  refresh();
}

void TransfersController::windowDidLoad() {
  std::weak_ptr<TransfersController> weak = weak_from_this();
  window_ = kpui::Window::create("TransfersWindow");
  window_->setTitle(productName);
  tableView_ = kpui::Table::create("TransfersUploadsTable");
  downloadsTableView_ = kpui::Table::create("TransfersDownloadsTable");
  upperSource_ = std::make_shared<TableSource>(weak, Table::upper);
  lowerSource_ = std::make_shared<TableSource>(weak, Table::lower);
  tableView_->setDataSource(upperSource_);
  downloadsTableView_->setDataSource(lowerSource_);
  for (const auto& entry :
       {std::pair{tableView_, Table::upper}, std::pair{downloadsTableView_, Table::lower}}) {
    const auto& table = entry.first;
    const Table which = entry.second;
    // The tables' action: a click on a group's header row toggles the group.
    std::weak_ptr<kpui::Table> weakTable = table;
    // The row is read before the selection is cleared. Clearing it lets the next click on the same
    // header count as a new selection; should clearing call this again, the missing selection ends
    // that call.
    table->onSelectionChange([weak, weakTable, which] {
      auto self = weak.lock();
      auto t = weakTable.lock();
      if (!self || !t || !t->selectedRow()) {
        return;
      }
      const int row = *t->selectedRow();
      t->deselectAll();
      self->toggle(row, which);
    });
  }
  window_->setContent([weak] {
    auto self = weak.lock();
    return self ? self->content() : kpui::Node(kpui::kind::kVStack, "TransfersWindow.content");
  });
  window_->onClosed([weak] {
    if (auto self = weak.lock()) {
      self->stopRefreshTimer();
    }
  });
}

// Loads the window before looking at the timer settings, so callers have a window either way.
void TransfersController::startRefreshTimer() {
  if (!window_) {
    windowDidLoad();
  }
  if (refreshTimer_ || !environment_.runTimers) {
    return;
  }
  LUM_LOG_INFO << "Start refresh timer";
  startMonitoringNetworkPath();
  std::weak_ptr<TransfersController> weak = weak_from_this();
  refreshTimer_ = kpui::Application::shared().mainLoop().addTimer(std::chrono::seconds(1), true, [weak] {
    if (auto self = weak.lock()) {
      self->refresh();
    }
  });
}

void TransfersController::stopRefreshTimer() {
  if (!refreshTimer_) {
    return;
  }
  LUM_LOG_INFO << "Stop refresh timer";
  kpui::Application::shared().mainLoop().removeSource(*refreshTimer_);
  refreshTimer_.reset();
  if (pathMonitor_) {
    pathMonitor_->cancel();
    pathMonitor_.reset();
  }
  // Forgets a lost path from this opening; otherwise the next one would start as offline until its
  // new monitor reports.
  pathGood_ = true;
}

void TransfersController::startMonitoringNetworkPath() {
  if (pathMonitor_) {
    pathMonitor_->cancel();
  }
  pathMonitor_ = std::make_unique<kiv::platform::net::PathMonitor>();
  std::weak_ptr<TransfersController> weak = weak_from_this();
  // The callback is set before start() so that the first update has somewhere to go.
  pathMonitor_->onUpdate([weak](bool satisfied) {
    // The model belongs to the main thread, so the update is carried over there, and the weak
    // pointer is locked only once it arrives.
    kpui::Application::shared().performOnMain([weak, satisfied] {
      if (auto self = weak.lock()) {
        self->pathChanged(satisfied);
      }
    });
  });
  pathMonitor_->start(pathMonitorQueue_);
}

// Rebuilds the rows only when the offline state really flips, so a repeated report of the same
// path state costs no reload unless the online status has moved too.
void TransfersController::pathChanged(bool satisfied) {
  pathGood_ = satisfied;
  const bool was = model_.isOffline();
  updateOfflineState();
  if (was != model_.isOffline()) {
    reloadTable();
  }
}

void TransfersController::updateOfflineState() {
  model_.updateOffline(pathGood_, environment_.onlineStatus ? environment_.onlineStatus() : std::nullopt);
}

// The client and online-status functions may be left empty, but awakeSeconds is called without a
// check and must be set. Without a client, or when the snapshot call fails, the model stays as it
// was.
void TransfersController::refresh() {
  auto client = environment_.client ? environment_.client() : nullptr;
  if (!client) {
    return;
  }
  uiipc::TransferSnapshot snapshot;
  try {
    client->call([&](auto& c) { c.fileTransfers(snapshot); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Failed to get snapshot: " << e.what();
    return;
  }
  model_.applySnapshot(snapshot);
  std::optional<uiipc::NetworkActivityInfo> activity;
  try {
    // The answer is read into a local and handed on only after the call returns, so a call that
    // fails halfway passes the model nothing instead of partial values.
    uiipc::NetworkActivityInfo info;
    client->call([&](auto& c) { c.networkActivity(info); });
    activity = info;
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Failed to get network activity: " << e.what();
  }
  model_.applyNetworkActivity(activity);
  model_.finishRefresh();
  // Comes before the reload so that the rows are built with the current offline state.
  updateOfflineState();
  somethingToShow_ = model_.hasSomethingToShow(environment_.awakeSeconds());
  // Created at the first problem count above zero and then kept, even if the count later returns
  // to zero.
  if (model_.problemItemsCount() > 0 && !unsuccessfulTransfersViewController_) {
    unsuccessfulTransfersViewController_ =
        std::make_unique<UnsuccessfulTransfersController>(environment_.showProblemItems);
  }
  reloadTable();
}

void TransfersController::reloadTable() {
  // The model's rows are rebuilt before the tables reload, because the tables' sources index into
  // them. Before the window is loaded, this updates the model alone.
  model_.reloadRows(environment_.awakeSeconds());
  if (!window_) {
    return;
  }
  tableView_->reloadData();
  downloadsTableView_->reloadData();
}

void TransfersController::toggle(int row, Table table) {
  // The sign is checked before the cast, which would turn -1 into a huge index. The tables reload
  // only if the model reports a toggle.
  if (row >= 0 && model_.toggle(static_cast<std::size_t>(row), table)) {
    reloadTable();
  }
}

void TransfersController::stopUploadClicked(std::optional<std::int64_t> seqNo,
                                            std::optional<std::string> fileName) {
  if (!seqNo || !fileName) {
    LUM_LOG_ERROR << "Stop upload clicked without a configured upload";
    return;
  }
  if (!window_) {
    LUM_LOG_WARNING << "Failed to get transfers window";
    return;
  }
  auto alert = std::make_shared<kpui::Alert>();
  alert->messageText = localizedString("Stop Upload?", "Title of the confirmation to stop an upload");
  alert->informativeText = localizedFormat(
      "\"%@\" will no longer be uploaded.",
      "Text of the confirmation to stop an upload; the argument is the file name", {*fileName});
  alert->accessibilityId = "StopUploadConfirmation";
  // The confirming button must be added first: the handler compares the answer with the first
  // button's code, so swapping the two would make Cancel stop the upload.
  alert->addButton(localizedString("Stop Upload", "Button that confirms stopping an upload"),
                   "StopUploadConfirmButton");
  alert->addButton(LocalizedStrings::cancel(), "StopUploadCancelButton");
  std::weak_ptr<TransfersController> weak = weak_from_this();
  // The upload is remembered by its sequence number, not its row, since a refresh may reorder the
  // rows while the alert is open.
  const std::int64_t captured = *seqNo;
  alert->showWindow([weak, captured](int response) {
    auto self = weak.lock();
    if (!self || response != kpui::Alert::kFirstButtonReturn) {
      return;
    }
    // The client is fetched when the answer comes, as the one from when the alert opened may have
    // been replaced.
    auto client = self->environment_.client ? self->environment_.client() : nullptr;
    if (!client) {
      LUM_LOG_ERROR << "Failed to cancel upload " << captured << ": no sync IPC client";
      return;
    }
    try {
      client->call([&](auto& c) { c.cancelUpload(captured); });
    } catch (const std::exception& e) {
      LUM_LOG_ERROR << "Failed to cancel upload " << captured << ": " << e.what();
      return;
    }
    // Marked only after the call went through, so a failed one leaves the row unchanged. The list
    // of rows stays the same, so redrawing the tables is enough.
    self->model_.markStopping(captured);
    self->tableView_->reloadData();
    self->downloadsTableView_->reloadData();
  });
}

}  // namespace kiv::ui
