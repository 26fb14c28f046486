#include "ui/IPC/syncrequesthandler.h"

#include <stdexcept>

#include "shared/logging/lumlog.h"

namespace kiv::ui {

namespace {

// The two-way calls whose windows and managers are not built yet fail, so that the sync
// application hears an exception reply instead of an answer nobody gave.
[[noreturn]] void notServed(const char* method) {
  LUM_LOG_ERROR << method << " is not served yet";
  throw std::runtime_error(std::string(method) + " is not served");
}

}  // namespace

void SyncRequestHandler::addStatusDelegate(std::shared_ptr<SyncIPCStatusDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  statusDelegates_.push_back(std::move(delegate));
}

std::vector<std::shared_ptr<SyncIPCStatusDelegate>> SyncRequestHandler::delegates() {
  std::lock_guard<std::mutex> lock(mutex_);
  return statusDelegates_;
}

std::optional<std::int32_t> SyncRequestHandler::lastOnlineStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  return onlineStatus_;
}

void SyncRequestHandler::engineReady() {
  LUM_LOG_INFO << "Engine ready";
  for (const auto& d : delegates()) {
    d->engineReady();
  }
}

void SyncRequestHandler::onlineStatus(const uiipc::OnlineStatus::type onlineStatus) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    onlineStatus_ = static_cast<std::int32_t>(onlineStatus);
  }
  for (const auto& d : delegates()) {
    d->onlineStatus(static_cast<std::int32_t>(onlineStatus));
  }
}

void SyncRequestHandler::loginStatus(const uiipc::LoginStatus::type loginStatus) {
  for (const auto& d : delegates()) {
    d->loginStatus(static_cast<std::int32_t>(loginStatus));
  }
}

void SyncRequestHandler::applicationStatus(const uiipc::ApplicationStatus::type applicationStatus) {
  for (const auto& d : delegates()) {
    d->applicationStatus(static_cast<std::int32_t>(applicationStatus));
  }
}

void SyncRequestHandler::updateFeatureFlips(const uiipc::EngineFeatures& features) {
  for (const auto& d : delegates()) {
    d->updateFeatureFlips(features);
  }
}

void SyncRequestHandler::showFTUX() {
  for (const auto& d : delegates()) {
    d->showFTUX();
  }
}

void SyncRequestHandler::lastUsedLoginFlow(std::string&) {
  notServed("lastUsedLoginFlow");
}

void SyncRequestHandler::requestFeedback(uiipc::Feedback&, const uiipc::SendFeedbackReason::type) {
  notServed("requestFeedback");
}

int32_t SyncRequestHandler::showPrompt(const uiipc::PromptType::type,
                                       const std::map<std::string, std::string>&) {
  notServed("showPrompt");
}

void SyncRequestHandler::getStrings(std::map<uiipc::StringID::type, std::string>&,
                                    const std::vector<uiipc::StringID::type>&) {
  notServed("getStrings");
}

bool SyncRequestHandler::isUpdateAvailable() {
  // No update is ever made ready without the auto-updater.
  LUM_LOG_INFO << "updateIsAvailable is false";
  return false;
}

void SyncRequestHandler::getWebView2Version(std::string&) {
  LUM_LOG_ERROR << "Should not be called on Mac";
  throw std::runtime_error("SyncRequestHandler error -1: Should not be called on Mac");
}

}  // namespace kiv::ui
