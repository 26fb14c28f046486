// The handler of the sync application's calls. Each call is answered at once (the six two-way
// calls), handed to the request matcher (answers of earlier requests), fanned out to the status
// delegates in registration order, forwarded to the one delegate that owns its kind, or queued
// as window work on the main thread. Calls that have no meaning here fail with
// SyncRequestHandlerError (code -1).
//
// Thread-safe: calls arrive on the server's request threads while start-up registers delegates on
// the main thread. One lock guards the remembered state and the delegate lists; status fan-outs
// are serialised among themselves, so a status delegate registered late first gets the state the
// handler remembers (engineReady, the login and online status, the feature set) and then every
// later change, in order.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "SyncToUI.h"
#include "ui/IPC/asyncrequestmanager.h"
#include "ui/IPC/syncipcdelegates.h"

namespace kiv::ui {

// The failure of a call this application does not serve: domain "SyncRequestHandler", code -1.
class SyncRequestHandlerError : public std::runtime_error {
 public:
  SyncRequestHandlerError() : std::runtime_error("SyncRequestHandler error -1") {}
  static constexpr const char* kDomain = "SyncRequestHandler";
  static constexpr int kCode = -1;
};

// The prompt request id after `last`: counts up from 1 and wraps to 1, so that 0 (no id) and
// negative ids are never handed out.
inline std::int32_t nextPromptRequestId(std::int32_t last) {
  return last <= 0 || last == INT32_MAX ? 1 : last + 1;
}

class SyncRequestHandler : public uiipc::SyncToUINull,
                           public std::enable_shared_from_this<SyncRequestHandler> {
 public:
  using Task = std::function<void()>;
  // Where queued work runs: `main` on the main thread, `background` on the background queue;
  // both asynchronously, never inside the call.
  struct Queues {
    std::function<void(Task)> main;
    std::function<void(Task)> background;
  };
  // The application's main run loop and the process's global queue.
  static Queues applicationQueues();

  // Make it with std::make_shared: work it queues holds it weakly.
  // Answers of earlier requests go to `asyncRequestManager` (dropped when there is none).
  explicit SyncRequestHandler(std::shared_ptr<AsyncRequestManager> asyncRequestManager,
                              Queues queues = applicationQueues());

  // Held strongly, in registration order; gets the remembered state at once (see above).
  void addStatusDelegate(std::shared_ptr<SyncIPCStatusDelegate> delegate);
  // The single delegates, held weakly: a call whose delegate is unset or gone is dropped.
  void setNotificationDelegate(std::weak_ptr<SyncIPCNotificationDelegate> delegate);
  void setPromptDelegate(std::weak_ptr<SyncIPCPromptDelegate> delegate);
  void setPopoverDelegate(std::weak_ptr<SyncIPCPopoverDelegate> delegate);
  void setFeedbackDelegate(std::weak_ptr<SyncIPCFeedbackDelegate> delegate);
  void setFolderSyncDelegate(std::weak_ptr<SyncIPCFolderSyncDelegate> delegate);
  // The application's windows and managers; without it their calls are logged and dropped, no
  // string is known and no update is available.
  void setApplicationDelegate(std::weak_ptr<SyncIPCApplicationDelegate> delegate);

  // The last online status the sync application reported, once applied on the main thread; none
  // before the first (hasReceivedOnlineStatus false).
  std::optional<std::int32_t> lastOnlineStatus();
  // The last login status; 1 (not logged in) before the first report.
  std::int32_t loginStatusValue();
  // The last feature set; none before the first.
  std::optional<uiipc::EngineFeatures> featureFlips();

  // Status calls.
  void engineReady() override;
  void onlineStatus(const uiipc::OnlineStatus::type onlineStatus) override;
  void loginStatus(const uiipc::LoginStatus::type loginStatus) override;
  void applicationStatus(const uiipc::ApplicationStatus::type applicationStatus) override;
  void updateFeatureFlips(const uiipc::EngineFeatures& features) override;
  void showFTUX() override;

  // Answers of earlier requests, handed to the request matcher.
  void searchResponse(const int32_t requestId, const uiipc::SearchResults& searchResults) override;
  void folderChildrenResponse(const int32_t requestId,
                              const uiipc::FolderChildrenResults& folderChildrenResults) override;
  void recentsResponse(const int32_t requestId, const uiipc::RecentsResults& recentsResults) override;
  void sysPathResponse(const int32_t requestId, const std::string& sysPath,
                       const uiipc::ShellReturnCode::type shellReturnCode) override;
  void thumbnailResponse(const int32_t requestId, const std::string& thumbnail,
                         const uiipc::ThumbnailRequestReturnCode::type returnCode) override;
  void openFilesResponse(const int32_t requestId, const std::vector<uiipc::OpenFile>& openFiles) override;

  // Direct answers.
  void lastUsedLoginFlow(std::string& result) override;
  void requestFeedback(uiipc::Feedback& result, const uiipc::SendFeedbackReason::type reason) override;
  int32_t showPrompt(const uiipc::PromptType::type promptType,
                     const std::map<std::string, std::string>& data) override;
  void getStrings(std::map<uiipc::StringID::type, std::string>& result,
                  const std::vector<uiipc::StringID::type>& stringIds) override;
  bool isUpdateAvailable() override;

  // Forwarded to the single delegates.
  void closePrompt(const uiipc::PromptType::type promptType, const int32_t requestId) override;
  void showNotification(const uiipc::NotificationType::type notificationType,
                        const std::map<std::string, std::string>& data) override;
  void showPopoverNotification(const uiipc::PopoverNotificationType::type type) override;
  void sendFeedbackStatus(const uiipc::SendFeedbackInfo& info) override;
  // Opens the drive's file in its application; a call without a path is logged and dropped.
  void openLocalItem(const std::string& sysPath,
                     const std::map<std::string, std::string>& openMetricArgs) override;
  void folderSyncStateChanged(const uiipc::KnownFolderSyncState::type state,
                              const uiipc::KnownFolderSyncErrorCode::type errorCode) override;

  // On the main thread: waits for the configured volume, then answers
  // waitForConfiguredVolumeMountedResponse through the application's link.
  void waitForConfiguredVolumeMounted() override;

  // Window work, queued to the main thread for the application.
  void problemItemsChanged(const uiipc::ProblemItemCount& count) override;
  void sendSyncCleanupProgress(const uiipc::SyncCleanupProgress& progress) override;
  void searchInFolder(const ::kiv::ItemInfo& folder) override;
  // On the main queue: the preferences manager opens its window (nothing before it exists).
  void showPreferences() override;
  void showDesktopAXCenter(const std::string& contextQuery) override;

  // Not served here: SyncRequestHandlerError.
  void getWebView2Version(std::string& result) override;
  void showAboutDialog() override;
  void showKivDriveSearch() override;
  void showKivDriveProblemItems() override;
  void showTransfers() override;

 private:
  std::vector<std::shared_ptr<SyncIPCStatusDelegate>> statusDelegates();
  void applyOnlineStatus(std::int32_t value);
  template <class Delegate>
  std::shared_ptr<Delegate> single(const std::weak_ptr<Delegate>& delegate);

  void handOver(std::int32_t requestId, const AsyncResponse& response);
  // Queues the work to the main thread, where it runs with the application delegate if it is
  // still there.
  void onMainForApplication(std::function<void(SyncIPCApplicationDelegate&)> work);

  const std::shared_ptr<AsyncRequestManager> asyncRequestManager_;
  const Queues queues_;

  // Serialises the status fan-outs and the replays to late delegates; recursive, so that a
  // delegate may register another from inside a fan-out. Taken before mutex_.
  std::recursive_mutex fanOut_;

  std::mutex mutex_;  // guards everything below
  std::weak_ptr<SyncIPCFeedbackDelegate> feedbackDelegate_;
  std::weak_ptr<SyncIPCNotificationDelegate> notificationDelegate_;
  std::weak_ptr<SyncIPCPopoverDelegate> popoverDelegate_;
  std::weak_ptr<SyncIPCPromptDelegate> promptDelegate_;
  std::weak_ptr<SyncIPCFolderSyncDelegate> folderSyncDelegate_;
  std::weak_ptr<SyncIPCApplicationDelegate> applicationDelegate_;
  std::vector<std::shared_ptr<SyncIPCStatusDelegate>> statusDelegates_;
  std::int32_t requestId_ = 0;  // the last prompt request id handed out
  bool engineIsReady_ = false;
  std::int32_t onlineStatus_ = 1;
  bool hasReceivedOnlineStatus_ = false;
  std::int32_t loginStatus_ = 1;
  bool hasReceivedLoginStatus_ = false;
  std::optional<uiipc::EngineFeatures> featureFlips_;
};

}  // namespace kiv::ui
