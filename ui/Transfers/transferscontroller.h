// The transfers window: while it is open it asks the sync application once a second for its file
// transfers and network activity and shows them in two tables (uploads above; downloads and the
// unsuccessful transfers below when both groups are open and have files), with a footer of batch
// progress and speed, and lets the user stop an upload.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/runloop.h"
#include "ui/IPC/uitosyncclient.h"
#include "ui/Transfers/transfersmodel.h"

namespace kiv::platform::ui {
struct Node;
class Table;
class Window;
}  // namespace kiv::platform::ui
namespace kiv::platform::net {
class PathMonitor;
}
namespace kiv::platform::dispatch {
class Queue;
}

namespace kiv::ui {

class AppContext;
class UnsuccessfulTransfersController;

// Main thread only; the application makes one on the first show and keeps it for the life of the
// process.
class TransfersController : public std::enable_shared_from_this<TransfersController> {
 public:
  using Table = TransfersModel::Table;

  // What the controller reads of the application; tests give their own.
  struct Environment {
    // The sync application's client; null when there is none.
    std::function<std::shared_ptr<UIToSyncConnection>()> client;
    // The sync application's last online status (1 offline); none before the first report.
    std::function<std::optional<std::int32_t>()> onlineStatus;
    std::function<bool()> uploadCancellationEnabled;
    // Awake time in seconds.
    std::function<double()> awakeSeconds;
    // Opens the problem-items window and brings the application forward (the failed-transfers
    // row's link).
    std::function<void()> showProblemItems;
    // Whether showing the window polls on a one-second timer and watches the network path.
    bool runTimers = true;
  };
  // The link and the switches of the application of `context`, and the awake-time clock.
  static Environment applicationEnvironment(std::weak_ptr<AppContext> context);

  // The application's one controller, empty until its first show; read only by the application.
  static std::shared_ptr<TransfersController>& shared();
  static std::shared_ptr<TransfersController> create(Environment environment);
  ~TransfersController();
  TransfersController(const TransfersController&) = delete;
  TransfersController& operator=(const TransfersController&) = delete;

  // Starts the polling, shows the window and refreshes at once.
  void showWindow();
  // One tick: a snapshot and the network activity, then the rows.
  void refresh();
  // Rebuilds the rows from the stored snapshot.
  void reloadTable();
  // Expands or collapses the group whose header is at the row.
  void toggle(int row, Table table);
  // A row's stop button: asks for confirmation in a sheet, then sends cancelUpload.
  void stopUploadClicked(std::optional<std::int64_t> seqNo, std::optional<std::string> fileName);
  // The network path changed (the path monitor's update, on the main thread).
  void pathChanged(bool satisfied);

  const std::shared_ptr<kiv::platform::ui::Window>& window() const { return window_; }
  const TransfersModel& model() const { return model_; }
  const std::shared_ptr<kiv::platform::ui::Table>& table(Table which) const {
    return which == Table::lower ? downloadsTableView_ : tableView_;
  }
  bool isPolling() const { return refreshTimer_.has_value(); }
  std::string productName = "Kiv";

 private:
  class TableSource;
  explicit TransfersController(Environment environment);

  void windowDidLoad();
  void startRefreshTimer();
  void stopRefreshTimer();
  void startMonitoringNetworkPath();
  void updateOfflineState();
  kiv::platform::ui::Node content() const;
  kiv::platform::ui::Node rowView(Table which, int row) const;
  double rowHeight(Table which, int row) const;

  Environment environment_;
  TransfersModel model_;
  std::shared_ptr<kiv::platform::ui::Window> window_;
  std::shared_ptr<kiv::platform::ui::Table> tableView_;
  std::shared_ptr<kiv::platform::ui::Table> downloadsTableView_;
  std::shared_ptr<TableSource> upperSource_;
  std::shared_ptr<TableSource> lowerSource_;
  std::unique_ptr<UnsuccessfulTransfersController> unsuccessfulTransfersViewController_;
  std::optional<kiv::platform::dispatch::RunLoop::SourceId> refreshTimer_;
  std::unique_ptr<kiv::platform::net::PathMonitor> pathMonitor_;
  std::shared_ptr<kiv::platform::dispatch::Queue> pathMonitorQueue_;
  bool pathGood_ = true;
  bool somethingToShow_ = false;
};

}  // namespace kiv::ui
