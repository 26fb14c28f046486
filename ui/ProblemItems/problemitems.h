// The problem-items windows: the items that failed to sync, as the sync application lists them,
// with a text and a help link per first reason and a retry of them all. Two windows exist, a newer
// and a legacy one; the facade picks one by the sync application's feature switch at every call.
// Both windows' classes also keep the problem-item counts that the menu reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/core/table.h"
#include "ui/Model/problemitemreasons.h"
#include "ui/Model/problemitemsstate.h"

namespace kiv::uiipc {
class ProblemItem;
class UIToSyncClient;
}  // namespace kiv::uiipc

namespace kiv::platform::ui {
class Window;
}  // namespace kiv::platform::ui

namespace kiv::ui {

class AppContext;
class AppInfo;

template <class Client>
class LockedClient;
using UIToSyncConnection = LockedClient<uiipc::UIToSyncClient>;

struct ProblemItemCount {
  std::int64_t all = 0;
  std::int64_t localOnly = 0;
};

// Asks the sync application over `connection` to retry every problem item; whether the request
// left (false, logged, without a connection or when the call failed).
bool sendRetryProblemItems(const std::shared_ptr<UIToSyncConnection>& connection);

// Where a window takes its UIToSync client from: its application's link unless a test gives its
// own. Null when there is no connection.
using ProblemItemsClientSource = std::function<std::shared_ptr<UIToSyncConnection>()>;

// Main thread only.
class ProblemItemsFacade {
 public:
  // Shows the window that the feature switch of `context` selects, making its controller for that
  // application on first use.
  static void ShowProblemItemsWindow(std::weak_ptr<AppContext> context);
  // The same, logged, with the application brought forward: the menu's and the notifications'
  // way in.
  static void showAndActivate(std::weak_ptr<AppContext> context);
  // Refreshes the window that the feature switch of `info` selects when its controller exists.
  static void ProblemItemsChanged(const AppInfo* info);
};

// The newer window. Main thread only, except the counts (any thread).
class ProblemItemsController : public std::enable_shared_from_this<ProblemItemsController> {
 public:
  static ProblemItemCount count();
  static void setCount(ProblemItemCount count);

  // The one controller of the process, made on first show; null before.
  static std::shared_ptr<ProblemItemsController>& shared();
  // The window of the application of `context`: its names, its drive's folder and its link.
  static std::shared_ptr<ProblemItemsController> create(std::weak_ptr<AppContext> context,
                                                        ProblemItemsClientSource clientSource = {});
  ~ProblemItemsController();
  ProblemItemsController(const ProblemItemsController&) = delete;
  ProblemItemsController& operator=(const ProblemItemsController&) = delete;

  // Shows the window, then fetches the items again.
  void showWindow();
  // Fetches the items and rebuilds both lists and the rows. A failed fetch keeps the rows shown
  // and says so in the window.
  void reload();
  void reloadTable();
  // Shows the busy state and asks the sync application to retry all items; the state ends with
  // the next change report, or at once when nothing could be sent.
  void retryAllClicked();
  // Reveals the row's file (or else its folder, or else the drive's root) in the file viewer.
  void openFolderInFinder(const std::optional<std::string>& path, const std::optional<std::string>& filename);
  void clickedMoreInfoButton(const ProblemItemsTableItem& item);
  // The sync application reported a change: leaves the busy state and fetches again.
  void problemItemsChanged();

  std::shared_ptr<ProblemItemsState> getProblemItemsState() const { return state_; }
  const std::shared_ptr<kiv::platform::ui::Window>& window() const { return window_; }
  const ItemStatusReasons& itemStatusReasons() const { return itemStatusReasons_; }

  ProblemItemsTableItem createProblemItemsTableItem(const uiipc::ProblemItem& item) const;
  // A folder's image, else the icon of the name's content type, else the caution image.
  static std::optional<ProblemItemIcon> getIcon(const std::string& name, bool isDirectory);
  static bool isUploadReason(std::optional<std::int32_t> reason);

 private:
  ProblemItemsController(std::weak_ptr<AppContext> context, ProblemItemsClientSource clientSource);
  std::shared_ptr<UIToSyncConnection> client() const;

  const std::weak_ptr<AppContext> context_;
  ProblemItemsClientSource clientSource_;
  std::vector<uiipc::ProblemItem> problemItemsUpload_;
  std::vector<uiipc::ProblemItem> problemItemsOther_;
  ItemStatusReasons itemStatusReasons_;
  std::shared_ptr<ProblemItemsState> state_;
  std::shared_ptr<kiv::platform::ui::Window> window_;
};

// One cell of the legacy window's table.
struct ProblemItemsLegacyCell {
  std::string name;
  std::string toolTip;  // the item's path, joined with "/"
  std::string detail;
  std::optional<std::string> helpURL;
  std::optional<ProblemItemIcon> icon;
};

// The legacy window, its table's data source. Main thread only, except the counts (any thread).
class ProblemItemsLegacyController : public kiv::platform::ui::TableDataSource,
                                     public std::enable_shared_from_this<ProblemItemsLegacyController> {
 public:
  static ProblemItemCount count();
  static void setCount(ProblemItemCount count);

  static std::shared_ptr<ProblemItemsLegacyController>& shared();
  static std::shared_ptr<ProblemItemsLegacyController> create(std::weak_ptr<AppContext> context,
                                                              ProblemItemsClientSource clientSource = {});
  ~ProblemItemsLegacyController() override;
  ProblemItemsLegacyController(const ProblemItemsLegacyController&) = delete;
  ProblemItemsLegacyController& operator=(const ProblemItemsLegacyController&) = delete;

  void showWindow();
  // The check box changed.
  void showDependenciesClicked(bool on);
  void retryAll();
  void problemItemsChanged();
  void helpClicked(const std::optional<std::string>& helpURL);

  int numberOfRows() override;
  // The row's cell as the table draws it; an empty row for a row that cannot be shown.
  kiv::platform::ui::Node viewForRow(int row) override;
  // The cell of row r; none for a row that cannot be shown.
  std::optional<ProblemItemsLegacyCell> cell(std::size_t row) const;
  const std::string& status() const { return status_; }
  bool progressAnimating() const { return progressAnimating_; }
  bool retryAllEnabled() const { return retryAllEnabled_; }
  bool showDependencies() const { return showDependencies_; }
  const std::shared_ptr<kiv::platform::ui::Window>& window() const { return window_; }
  const ItemStatusLegacyReasons& itemStatusReasons() const { return itemStatusReasons_; }

 private:
  ProblemItemsLegacyController(std::weak_ptr<AppContext> context, ProblemItemsClientSource clientSource);
  std::shared_ptr<UIToSyncConnection> client() const;
  void reloadTable();
  void updateStatus();
  void loadWindow();

  const std::weak_ptr<AppContext> context_;
  ProblemItemsClientSource clientSource_;
  const std::string productName_ = "Kiv";
  ItemStatusLegacyReasons itemStatusReasons_;
  std::vector<uiipc::ProblemItem> problemItems_;
  bool loadFailed_ = false;
  // What the window's controls hold.
  std::string status_;
  bool showDependencies_ = false;
  bool progressAnimating_ = false;
  bool retryAllEnabled_ = true;
  std::shared_ptr<kiv::platform::ui::Window> window_;
  std::shared_ptr<kiv::platform::ui::Table> table_;
};

// The names and addresses that both reason tables are filled with, as the application of
// `context` has them now (the product's own without one); the account-upgrade address is worked
// out once per process.
ReasonTableNames currentReasonTableNames(const std::shared_ptr<AppContext>& context);
// The UIToSync client of the link of the application of `context`; null without one.
std::shared_ptr<UIToSyncConnection> problemItemsClient(const std::weak_ptr<AppContext>& context);

// The drive's root folder and the item's path below it, as a folder path to reveal: the
// components must each be one plain name (not empty, ".", ".." or holding "/" or NUL). None when
// any is not.
std::optional<std::string> problemItemParentPath(const std::string& root,
                                                 const std::vector<std::string>& components);

}  // namespace kiv::ui
