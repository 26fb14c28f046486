// The sign-in addresses and the authorization request: the URLs the sign-in windows open (in the
// window's web view or in the browser), and the recognition of the service's redirect page with
// the authorization code it carries. The code is only handed on: the sync application redeems it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/foundation/urlcomponents.h"

namespace kiv::ui {

// The desktop application's client identifier and the service's account site: build settings.
extern const char* const kLoginClientId;
extern const char* const kLoginDefaultSchemeAndHost;

// Every URL in absolute text form.
struct LoginURLConfig {
  std::string login;  // the authorization endpoint
  std::string signup;
  std::string redirect;  // the in-window redirect page
  std::string externalBrowserLoginRedirect;

  // Each path resolved against the base's scheme, host and port; nothing (logged) when the base is
  // no absolute URL with a host.
  static std::optional<LoginURLConfig> make(const std::string& schemeAndHost);
};

class LoginAuthError : public std::runtime_error {
 public:
  // The redirect's "error" value.
  static LoginAuthError urlQueryError(std::string error) { return LoginAuthError(std::move(error)); }
  const std::string& error() const { return error_; }

 private:
  explicit LoginAuthError(std::string error)
      : std::runtime_error("urlQueryError: " + error), error_(std::move(error)) {}
  std::string error_;
};

// Immutable once made; main thread.
class LoginAuth {
 public:
  // A missing state is a fresh upper-case UUID; a missing configuration the default base's.
  LoginAuth(std::optional<LoginURLConfig> urlConfig = std::nullopt,
            std::optional<std::string> username = std::nullopt,
            std::optional<std::string> state = std::nullopt,
            std::optional<std::string> codeChallenge = std::nullopt);

  const std::string& state() const { return state_; }
  const LoginURLConfig& urlConfig() const { return urlConfig_; }
  const std::optional<kiv::platform::UrlComponents>& urlComponents() const { return urlComponents_; }
  const std::optional<kiv::platform::UrlComponents>& externalBrowserUrlComponents() const {
    return externalBrowserUrlComponents_;
  }
  const std::optional<std::string>& signup() const { return signup_; }

  std::optional<std::string> url() const;
  std::optional<std::string> externalBrowserUrl() const;

  // The authorization code when `url` is the redirect page with this request's state and a code;
  // throws LoginAuthError when the redirect reports an error and gives no such code; nothing for
  // any other URL.
  std::optional<std::string> processUrl(const std::string& url) const;

  static std::optional<kiv::platform::UrlComponents> generateLoginUrl(
      const LoginURLConfig& urlConfig, const std::string& state, const std::optional<std::string>& username,
      bool externalBrowserLogin, const std::optional<std::string>& codeChallenge);

 private:
  std::string state_;
  LoginURLConfig urlConfig_;
  std::optional<kiv::platform::UrlComponents> urlComponents_;
  std::optional<kiv::platform::UrlComponents> externalBrowserUrlComponents_;
  std::optional<std::string> signup_;
};

}  // namespace kiv::ui
