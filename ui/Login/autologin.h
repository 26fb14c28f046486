// Signing in with the user name and password the sync application passed: a script that fills
// the service's sign-in form and submits it, run after a finished page load, at most twice per
// window. The password is only placed into the page: never logged, never stored.
#pragma once

#include <optional>
#include <string>

#include "platform/ui/core/webview.h"

namespace kiv::ui {

// Main thread only.
class AutoLogin {
 public:
  static constexpr int kMaxInjections = 2;

  AutoLogin(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}

  void injectCredentials(kiv::platform::ui::WebView& webView);
  int autoLoginCount() const { return autoLoginCount_; }

  // The page script with the two texts in it as script literals; nothing when either cannot be
  // one.
  static std::optional<std::string> script(const std::string& username, const std::string& password);
  // The text as a script string literal (a JSON string): quotes, backslashes, control characters
  // and the line separators U+2028 and U+2029 escaped; nothing for text that is not UTF-8.
  static std::optional<std::string> javaScriptLiteral(const std::string& text);

 private:
  std::string username_;
  std::string password_;
  int autoLoginCount_ = 0;
};

}  // namespace kiv::ui
