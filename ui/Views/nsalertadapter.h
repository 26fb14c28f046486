// The alert interface over the view layer's alert.
#pragma once

#include <memory>

#include "platform/ui/core/alert.h"
#include "ui/Views/alertprotocol.h"

namespace kiv::ui {

// Holds one fresh alert of the view layer, made for one prompt.
class NSAlertAdapter final : public AlertProtocol {
 public:
  NSAlertAdapter();

  void setWindowAccessibilityIdentifier(std::optional<std::string> identifier) override;
  std::string messageText() const override;
  void setMessageText(std::string text) override;
  std::string informativeText() const override;
  void setInformativeText(std::string text) override;
  void addButton(std::string title, std::string accessibilityIdentifier = {}) override;
  int runModal() override;
  void cancel() override;
  std::optional<bool> isSuppressed() const override;
  void setupSuppressionButton(std::string title, std::string accessibilityIdentifier) override;

 private:
  std::shared_ptr<kiv::platform::ui::Alert> alert_;
};

}  // namespace kiv::ui
