// The handler of the sync application's calls: status changes fan out to the status delegates in
// the order they registered. Only the calls start-up and the link need are served so far; the
// other one-way calls are accepted and dropped, and the other two-way calls fail (the processor
// answers them with an exception reply).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SyncToUI.h"

namespace kiv::ui {

// Reactions to the sync application's status calls. Called on the server's request thread.
class SyncIPCStatusDelegate {
 public:
  virtual ~SyncIPCStatusDelegate() = default;
  virtual void engineReady() {}
  virtual void loginStatus(std::int32_t) {}
  virtual void onlineStatus(std::int32_t) {}
  virtual void applicationStatus(std::int32_t) {}
  virtual void showFTUX() {}
  virtual void updateFeatureFlips(const uiipc::EngineFeatures&) {}
};

// Thread-safe: calls arrive on the server's threads while the main thread registers delegates.
class SyncRequestHandler : public uiipc::SyncToUINull {
 public:
  // Held strongly, in registration order.
  void addStatusDelegate(std::shared_ptr<SyncIPCStatusDelegate> delegate);
  // The last online status the sync application reported; none before the first.
  std::optional<std::int32_t> lastOnlineStatus();

  void engineReady() override;
  void onlineStatus(const uiipc::OnlineStatus::type onlineStatus) override;
  void loginStatus(const uiipc::LoginStatus::type loginStatus) override;
  void applicationStatus(const uiipc::ApplicationStatus::type applicationStatus) override;
  void updateFeatureFlips(const uiipc::EngineFeatures& features) override;
  void showFTUX() override;

  void lastUsedLoginFlow(std::string& result) override;
  void requestFeedback(uiipc::Feedback& result, const uiipc::SendFeedbackReason::type reason) override;
  int32_t showPrompt(const uiipc::PromptType::type promptType,
                     const std::map<std::string, std::string>& data) override;
  void getStrings(std::map<uiipc::StringID::type, std::string>& result,
                  const std::vector<uiipc::StringID::type>& stringIds) override;
  bool isUpdateAvailable() override;
  void getWebView2Version(std::string& result) override;

 private:
  std::vector<std::shared_ptr<SyncIPCStatusDelegate>> delegates();

  std::mutex mutex_;  // guards everything below
  std::vector<std::shared_ptr<SyncIPCStatusDelegate>> statusDelegates_;
  std::optional<std::int32_t> onlineStatus_;
};

}  // namespace kiv::ui
