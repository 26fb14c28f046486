// What the search window does with one item of the drive: open it or reveal it through its local
// path, which the sync application gives, or hand it to the sync application to show on the web,
// copy its shared link, share it or ask the AI about it. The menu-bar application only opens or
// reveals local paths; everything about the cloud is the sync application's work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "item_types.h"
#include "ui/IPC/itemrequests.h"
#include "ui/IPC/uitosyncclient.h"
#include "ui/Model/metrics.h"
#include "ui/Search/itemactionsprotocol.h"

namespace kiv::ui {

class AppContext;

using ItemPointOfView = Metrics::MetricItemOpenedPointOfView;
using ItemReason = Metrics::MetricItemInteractionReason;

// How the item windows reach the sync application and the rest of the application; every member is
// set. application() takes them from the application's context, tests from their fakes.
struct ItemLink {
  using Task = std::function<void()>;
  // The link's client; null when there is no link or no connection.
  std::function<std::shared_ptr<UIToSyncConnection>()> client;
  // Sends an asynchronous request with its time-out; nothing when there is no link, the link is
  // not ready or the send failed.
  std::function<std::optional<std::int32_t>(std::shared_ptr<AsyncRequest>, double waitSeconds)>
      performRequest;
  // Runs the task on the main thread, later.
  std::function<void(Task)> onMain;
  // Runs the task once after the delay, on any thread.
  std::function<void(std::chrono::steady_clock::duration, Task)> after;
  // The local folder of the drive; empty while unknown. Main thread.
  std::function<std::string()> driveRoot;
  // The unable-to-open notification for a local-path return code.
  std::function<void(std::optional<std::int32_t> returnCode)> unableToOpen;

  // The application's link, drive folder and notifications, held weakly.
  static ItemLink application(std::weak_ptr<AppContext> context);
};

// True when `path` names the drive's folder or an item below it, read as written: absolute, no
// NUL, no ".." and, when `root` is known, inside it. Symbolic links are not followed.
bool isLocalDrivePath(const std::string& path, const std::string& root);

// The search view's side of the actions. Make it with std::make_shared: requests hold it weakly.
class ItemActionsController : public ItemActions,
                              public SysPathRequestDelegate,
                              public std::enable_shared_from_this<ItemActionsController> {
 public:
  static constexpr double kSysPathWaitSeconds = 10;

  // `clickedRow`: the results table's clicked row at the time of asking (-1 for none).
  ItemActionsController(ItemLink link, std::function<int()> clickedRow);

  void openItem(const ItemInfo& item, ItemPointOfView from, ItemReason in) override;
  void revealItemInFinder(const ItemInfo& item, ItemPointOfView from, ItemReason in) override;
  void viewItemOnKiv(const ItemInfo& item, ItemPointOfView from, ItemReason in) override;
  void share(const ItemInfo& item, ItemPointOfView from, ItemReason in) override;
  void copyItemSharedLink(const ItemInfo& item, ItemPointOfView from, ItemReason in) override;
  void askKivAI(const ItemInfo& item);
  void summarizeWithKivAI(const ItemInfo& item);

  // Open, or the web app for an item hidden from Finder: what Return, a double click and the open
  // shortcut do.
  void openOrViewOnWeb(const ItemInfo& item, ItemPointOfView from, ItemReason in);

  // The local-path answer: on the request manager's queue, or on the main thread at the time-out.
  bool sysPathRequest(SysPathRequest& request, const std::string& sysPath, std::int32_t returnCode,
                      bool openInShell) override;

 private:
  void requestSysPath(const ItemInfo& item, bool openInShell);
  // Opens or reveals on the main thread; a path outside the drive goes to the web app instead.
  void openLocally(const ItemIdentifier& id, const std::string& path, bool openInShell);
  void showInWebAppInstead(const ItemIdentifier& id, std::int32_t returnCode);
  Metrics::Params itemParams(const ItemInfo& item, ItemPointOfView from, ItemReason in) const;
  void sendMetric(const std::shared_ptr<UIToSyncConnection>& client, Metrics::MetricName name,
                  const Metrics::Params& params);
  void askAxCenter(const ItemInfo& item, bool summary);

  const ItemLink link_;
  const std::function<int()> clickedRow_;
};

// The context of an AI request for the item: a file's id and lower-cased extension, a folder's id,
// nothing for a package; `summary` adds prompt type 0.
uiipc::OpenAXCenterContext axCenterContext(const ItemInfo& item, bool summary);

}  // namespace kiv::ui
