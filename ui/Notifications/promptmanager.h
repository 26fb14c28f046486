// The prompt manager: turns each prompt the sync application asks for into a queued alert, a
// window of its own or a log line, by its type, and closes or cancels prompts when asked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ui/IPC/syncipcdelegates.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Notifications/promptcatalogue.h"
#include "ui/Notifications/promptqueue.h"

namespace kiv::ui {

class SyncIPC;
class VolumeManager;
class BaseLoginController;

// The windows that some prompt types open instead of an alert of the queue (sign-in, kernel
// extension, clean-up, reset and preserved content, storage location, share, version blocked,
// known folders). Until a window is part of the application its prompt is only logged.
class PromptWindowPresenter {
 public:
  virtual ~PromptWindowPresenter() = default;
  // For the windowOnMain and directAnswer ways, on the manager's (background) thread; the
  // presenter moves window work to the main thread and answers directly where the type says.
  virtual void showPromptWindow(std::int32_t type, const PromptData& data, std::int32_t requestId,
                                bool silentReset);
  // Closes the sign-in window when it belongs to `requestId` (main thread).
  virtual void closeLogin(std::int32_t requestId);
  // The flow of the current sign-in window (any thread).
  virtual std::optional<std::string> loginFlow() { return std::nullopt; }
  // The current sign-in window's controller, kept after its window closed (main thread).
  virtual std::shared_ptr<BaseLoginController> loginController() const { return nullptr; }
};

// showPrompt() and closePrompt() run on background threads, also at the same time; they read
// only what never changes after creation.
class PromptManager : public SyncIPCPromptDelegate {
 public:
  struct Options {
    PromptQueueEnvironment queue;                    // empty hooks: the application's own
    std::shared_ptr<PromptWindowPresenter> windows;  // null: the logging presenter
    // The catalogue's product names and volume lookup; by default `names` and the volume manager's.
    std::optional<PromptCatalogueContext> catalogue;
    // The names of the application the prompts are for; the product's own by default.
    ProductNames names;
  };

  PromptManager(std::shared_ptr<SyncIPC> syncIPC, std::shared_ptr<VolumeManager> volumeManager,
                Options options = {});

  void showPrompt(std::int32_t type, const PromptData& data, std::int32_t requestId) override;
  void closePrompt(std::int32_t type, std::int32_t requestId) override;
  std::optional<std::string> lastUsedLoginFlow() override { return windows_->loginFlow(); }
  // Main thread.
  std::shared_ptr<BaseLoginController> loginController() const { return windows_->loginController(); }

  const std::shared_ptr<PromptQueue>& promptQueue() const { return promptQueue_; }

  // The data as the log may show it: the values of secrets masked, addresses without their
  // secret query items.
  static PromptData sanitizeData(const PromptData& data);

 private:
  PromptCatalogueContext catalogueContext() const;

  const std::shared_ptr<SyncIPC> syncIPC_;
  const std::shared_ptr<VolumeManager> volumeManager_;
  const std::shared_ptr<PromptWindowPresenter> windows_;
  const std::optional<PromptCatalogueContext> catalogue_;
  const ProductNames names_;
  const std::shared_ptr<PromptQueue> promptQueue_;
};

}  // namespace kiv::ui
