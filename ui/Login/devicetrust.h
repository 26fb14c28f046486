// The sign-in page's device-trust checks: where the page asks about the device's posture and the
// identity parameters. The checks themselves are not part of this application yet: the page gets
// no answers, and a page that asks goes on without them.
#pragma once

#include "platform/ui/core/webview.h"

namespace kiv::ui {

inline constexpr char kCheckDeviceTrustHandler[] = "checkDeviceTrust";

// Main thread only.
class DeviceTrust {
 public:
  // After every finished load of the sign-in page, in this order.
  void runDeviceTrustChecks(kiv::platform::ui::WebView&) {}
  void runIdentityParametersCheck(kiv::platform::ui::WebView&) {}
};

}  // namespace kiv::ui
