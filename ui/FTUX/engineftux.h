// The onboarding windows the sync application opens when it decides to: the introduction of
// sharing from the application and of the AI assistant on the web. No displayed flag is kept;
// their closing is reported back with popoverClosed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/core/node.h"
#include "ui/FTUX/ftuxitem.h"

namespace kiv::ui {

class ShareFTUX : public FPEWhatsNewWindowMixIn, public IPCManagedFTUX {
 public:
  std::string accessibilityIdentifier() const override { return "FTUXShareWindow"; }
  uiipc::PopoverNotificationType::type ipcPopoverType() const override {
    return uiipc::PopoverNotificationType::SHARE_FTUX;
  }
  std::shared_ptr<WindowController> createWindowController(const FTUXWindowOwner& owner) override;
};

class AXCenterInWebFTUX : public FPEWhatsNewWindowMixIn, public IPCManagedFTUX {
 public:
  std::string accessibilityIdentifier() const override { return "FTUXAXCenterInWebWindow"; }
  uiipc::PopoverNotificationType::type ipcPopoverType() const override {
    return uiipc::PopoverNotificationType::AX_CENTER_IN_WEB_FTUX;
  }
  std::shared_ptr<WindowController> createWindowController(const FTUXWindowOwner& owner) override;
};

// The windows' contents, in their owner's colour scheme; the button closes the window through it.
kiv::platform::ui::Node ShareFTUXView(const FTUXWindowOwner& owner);
kiv::platform::ui::Node AXCenterInWebFTUXView(const FTUXWindowOwner& owner);

}  // namespace kiv::ui
