/*
 * Forwards the alert interface to the one view-layer alert the adapter holds. Texts, buttons and
 * the suppression box are set on that alert before runModal(), whose result is passed back
 * unchanged. cancel() takes another way, through the shared application.
 */
#include "ui/Views/nsalertadapter.h"

#include "platform/ui/core/application.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

NSAlertAdapter::NSAlertAdapter() : alert_(std::make_shared<kpui::Alert>()) {}

void NSAlertAdapter::setWindowAccessibilityIdentifier(std::optional<std::string> identifier) {
  // No identifier is stored as an empty string, which also replaces an earlier one.
  alert_->accessibilityId = identifier.value_or(std::string());
}

std::string NSAlertAdapter::messageText() const {
  return alert_->messageText;
}

void NSAlertAdapter::setMessageText(std::string text) {
  alert_->messageText = std::move(text);
}

std::string NSAlertAdapter::informativeText() const {
  return alert_->informativeText;
}

void NSAlertAdapter::setInformativeText(std::string text) {
  alert_->informativeText = std::move(text);
}

void NSAlertAdapter::addButton(std::string title, std::string accessibilityIdentifier) {
  alert_->addButton(std::move(title), std::move(accessibilityIdentifier));
}

int NSAlertAdapter::runModal() {
  return alert_->runModal();
}

void NSAlertAdapter::cancel() {
  // The call names no alert: it addresses the application's modal run, not alert_.
  kpui::Application::shared().abortModal();
}

std::optional<bool> NSAlertAdapter::isSuppressed() const {
  const auto& suppression = alert_->suppressionButton();
  if (!suppression) {
    // Nothing means that the alert has no suppression box, which callers can tell from false, a
    // box left unchecked.
    return std::nullopt;
  }
  return suppression->checked;
}

void NSAlertAdapter::setupSuppressionButton(std::string title, std::string accessibilityIdentifier) {
  alert_->setupSuppressionButton(std::move(title), std::move(accessibilityIdentifier));
}

std::unique_ptr<AlertProtocol> makeNSAlertAdapter() {
  return std::make_unique<NSAlertAdapter>();
}

}  // namespace kiv::ui
