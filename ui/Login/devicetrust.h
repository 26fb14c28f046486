// The sign-in page's device-trust questions: after each finished load the page's
// window.deviceTrust.requirements and window.identity.identity_params are read, the posture
// checks run on them, and the answers go back to the page's receiveResults. Only the sign-in
// service's own page hears the answers: the posture of the device, its serial number and its
// identifier are never handed to another site the window shows.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/ui/core/webview.h"
#include "submodules/kiv-device-trust/Classes/Shared/kivdtlogger.h"

namespace kiv::ui {

inline constexpr char kCheckDeviceTrustHandler[] = "checkDeviceTrust";
inline constexpr char kDeviceTrustRequirementsScript[] =
    "if (window.deviceTrust) window.deviceTrust.requirements";
inline constexpr char kIdentityParametersScript[] = "if (window.identity) window.identity.identity_params";

// Hands the posture classes' records to the maker's logger.
class DeviceTrustLogHelper : public devicetrust::KIVDTLogHelper {
 public:
  void logMessage(const std::string& message, int level, const char* file, const char* function,
                  std::int32_t line) override;
};

// Main thread only; keeps nothing between calls.
class DeviceTrust {
 public:
  // Whether a page's address is the sign-in service's own (https, its host and port).
  using PageCheck = std::function<bool(const std::string& url)>;

  // After every finished load of the sign-in page, in this order. Each reads the page's question
  // when the page shows an address `isSignInPage` accepts, and answers it later only when it still
  // does.
  void runDeviceTrustChecks(const std::shared_ptr<kiv::platform::ui::WebView>& webView,
                            PageCheck isSignInPage);
  void runIdentityParametersCheck(const std::shared_ptr<kiv::platform::ui::WebView>& webView,
                                  PageCheck isSignInPage);

  // The answer script: the text as a JavaScript string argument of `receiver`.
  static std::string answerScript(const std::string& receiver, const std::string& answer);

 private:
  static bool mayAnswer(const PageCheck& isSignInPage, const kiv::platform::ui::WebView& webView,
                        const char* what);
  static std::string checkDeviceTrust(const std::string& requirements);
  static std::string getIdentityParameters(const nlohmann::json& parameters);
};

}  // namespace kiv::ui
