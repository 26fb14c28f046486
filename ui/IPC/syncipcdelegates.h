// The roles that the handler of the sync application's calls hands its work to: the status
// delegates (many, in registration order), the five single delegates (notifications, prompts,
// pop-overs, feedback, known-folder state) and the application, which takes the calls whose work
// belongs to its windows and managers. Every operation is called on the thread the handler
// names in its header; a delegate moves window work to the main thread itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sync_ui_types.h"

namespace kiv::ui {

// Reactions to the sync application's status calls; each has an empty default. A delegate must not
// wait for the main thread: fan-outs are serialised, and onlineStatus runs on the main thread.
class SyncIPCStatusDelegate {
 public:
  virtual ~SyncIPCStatusDelegate() = default;
  virtual void engineReady() {}
  virtual void loginStatus(std::int32_t) {}
  virtual void onlineStatus(std::int32_t) {}
  virtual void applicationStatus(std::int32_t) {}
  virtual void updateFeatureFlips(const uiipc::EngineFeatures&) {}
  virtual void showFTUX() {}
};

// Receives showNotification on the request thread.
class SyncIPCNotificationDelegate {
 public:
  virtual ~SyncIPCNotificationDelegate() = default;
  virtual void showNotification(std::int32_t type, const std::map<std::string, std::string>& data) = 0;
};

// The prompt manager's side. showPrompt and closePrompt run on the background queue, after the
// sync application already has its request id; the answer goes back later with UIToSync
// showPromptResponse under that id.
class SyncIPCPromptDelegate {
 public:
  virtual ~SyncIPCPromptDelegate() = default;
  virtual void showPrompt(std::int32_t type, const std::map<std::string, std::string>& data,
                          std::int32_t requestId) = 0;
  virtual void closePrompt(std::int32_t type, std::int32_t requestId) = 0;
  // The flow of the sign-in window currently shown; nothing when there is none (any thread).
  virtual std::optional<std::string> lastUsedLoginFlow() { return std::nullopt; }
};

// Receives showPopoverNotification on the request thread.
class SyncIPCPopoverDelegate {
 public:
  virtual ~SyncIPCPopoverDelegate() = default;
  virtual void showPopoverNotification(std::int32_t type) = 0;
};

// The send-logs manager. requestFeedbackWithReason runs on the request thread and may wait there
// for a dialog on the main thread; updateFeedbackStatus runs on the main thread.
class SyncIPCFeedbackDelegate {
 public:
  virtual ~SyncIPCFeedbackDelegate() = default;
  virtual std::optional<uiipc::Feedback> requestFeedbackWithReason(std::int32_t reason) = 0;
  virtual void updateFeedbackStatus(const uiipc::SendFeedbackInfo& info) = 0;
};

// The known-folder redirection manager; called on the main thread.
class SyncIPCFolderSyncDelegate {
 public:
  virtual ~SyncIPCFolderSyncDelegate() = default;
  virtual void folderSyncStateChanged(std::int32_t state, std::int32_t errorCode) = 0;
};

// The calls that the application's windows and managers serve. The handler queues each to the
// main thread, except the three marked "any thread", which it calls on the request's thread.
class SyncIPCApplicationDelegate {
 public:
  virtual ~SyncIPCApplicationDelegate() = default;
  // Any thread: the localized text of one of the sync application's string ids; nothing for an
  // id it does not know.
  virtual std::optional<std::string> syncApplicationString(std::int32_t id) = 0;
  // Any thread: whether a newer version than this one has been recorded.
  virtual bool isUpdateAvailable() = 0;
  // Any thread, returning at once: opens the drive's local file in its application.
  virtual void openLocalItem(const std::string& sysPath,
                             const std::map<std::string, std::string>& openMetricArgs) = 0;
  // Waits for the configured volume, then answers waitForConfiguredVolumeMountedResponse.
  virtual void waitForConfiguredVolumeMounted() = 0;
  virtual void problemItemsChanged(std::int32_t all, std::int32_t localOnly) = 0;
  virtual void syncCleanupProgress(const uiipc::SyncCleanupProgress& progress) = 0;
  virtual void searchInFolder(const ::kiv::ItemInfo& folder) = 0;
  virtual void showPreferences() = 0;
  virtual void showDesktopAXCenter(const std::string& contextQuery) = 0;
};

}  // namespace kiv::ui
