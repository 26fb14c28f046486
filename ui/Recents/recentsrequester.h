// The search window's asking for its recent items: at most once a minute, each time the window
// is about to appear, with the answer arriving in batches of up to 5 items, 20 in all, merged into
// the window's RecentsData. A batch that promises another starts a wait of 10 seconds for it:
// when nothing comes, the request ends, so that a later appearance can ask again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ui/IPC/itemrequests.h"
#include "ui/Recents/recentsdata.h"

namespace kiv::ui {

class SyncAppLink;

class RecentsRequester : public RecentsRequestDelegate,
                         public std::enable_shared_from_this<RecentsRequester> {
 public:
  using Task = std::function<void()>;
  // The link (whether there is one; sending a request with its wait: the id, or nothing when it was
  // not sent), the main queue, a one-shot timer that runs its task on the main queue, and the
  // continuous clock in seconds.
  struct Environment {
    std::function<bool()> hasLink;
    std::function<std::optional<std::int32_t>(std::shared_ptr<AsyncRequest>, double)> send;
    std::function<void(Task)> main;
    std::function<void(double seconds, Task)> afterOnMain;
    std::function<double()> now;
  };
  // The link of `link`'s application, the main run loop and its timers, the continuous clock.
  static Environment applicationEnvironment(std::weak_ptr<SyncAppLink> link);

  // What the search view does around the list, on the main queue: show its results area after a
  // batch, and after a failed answer collapse the area when the search field is empty (a search
  // being typed goes on).
  struct View {
    std::function<void()> showResults;
    std::function<void()> recentsFailed;
  };

  static constexpr double kCacheSeconds = 60;
  static constexpr double kWaitSeconds = 10;
  static constexpr std::int32_t maxRecentsInvocationCount = 4;

  // Make it with std::make_shared: requests hold it weakly as their delegate.
  explicit RecentsRequester(Environment environment);

  void setView(View view) { view_ = std::move(view); }
  const std::shared_ptr<RecentsData>& recentsData() const { return recentsData_; }

  // Asks for the recent items unless the list is fresh or a request runs. Main queue.
  void requestRecents();
  // Each answer, on the request manager's queue (a time-out on the main queue).
  bool recentsRequest(RecentsRequest& request, const std::vector<uiipc::RecentItemInfo>& results,
                      std::int32_t returnCode) override;

  bool recentsRequestInProgress() const { return recentsRequestInProgress_; }
  bool recentsShouldBeHiddenUntilNextAttempt() const { return recentsShouldBeHiddenUntilNextAttempt_; }
  std::map<std::int32_t, std::int32_t> recentsRequestInvocationCount();

 private:
  void merge(bool accepted, std::int32_t returnCode, const std::vector<uiipc::RecentItemInfo>& results,
             const std::shared_ptr<RecentsRequest>& request);
  void handleRecentsRequestError(std::int32_t returnCode);
  // After a batch that promises another: ends the request unless a batch comes within the wait.
  void awaitFurtherBatch(const std::shared_ptr<RecentsRequest>& request);
  bool isCurrent(const RecentsRequest& request);

  const Environment environment_;
  const std::shared_ptr<RecentsData> recentsData_;
  View view_;
  // Read and written on the main queue and the request manager's queue.
  std::atomic<bool> recentsRequestInProgress_{false};
  std::atomic<bool> recentsShouldBeHiddenUntilNextAttempt_{false};
  std::mutex mutex_;  // guards the three below
  std::map<std::int32_t, std::int32_t> recentsRequestInvocationCount_;
  // The request whose answers are merged; a request whose further batch did not come in time is
  // no longer current and its late answers are dropped.
  std::shared_ptr<RecentsRequest> current_;
  std::uint64_t batches_ = 0;  // batches merged; a wait ends nothing once another has come
};

}  // namespace kiv::ui
