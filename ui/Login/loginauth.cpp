/*
 * Builds the addresses that start a sign-in and picks the authorization code out of the redirect
 * that ends it. One random state ties the two together: the constructor puts it into both
 * authorization URLs, and processUrl accepts a code only with that same state. The site addresses
 * come from the caller's configuration or, without one, from the default base. Everything is
 * computed in the constructor, and the later calls only read it.
 */
#include "ui/Login/loginauth.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "shared/logging/lumlog.h"

#ifndef KIV_LOGIN_CLIENT_ID
// A build may define either macro itself; these values apply when it does not.
#define KIV_LOGIN_CLIENT_ID "q7rt2mzk5bnw9cevd3jx8lpa6sgh4yfo"
#endif
#ifndef KIV_LOGIN_BASE_URL
#define KIV_LOGIN_BASE_URL "https://www.kiv.com"
#endif

namespace kiv::ui {

// Plain pointers to literals, set before any dynamic initialization, so other static objects may
// use them.
const char* const kLoginClientId = KIV_LOGIN_CLIENT_ID;
const char* const kLoginDefaultSchemeAndHost = KIV_LOGIN_BASE_URL;

namespace {

using kiv::platform::UrlComponents;
using kiv::platform::UrlQueryItem;

// Boost writes the digits in lower case. The unsigned parameter keeps toupper within the values it
// is defined for.
std::string newState() {
  std::string text = boost::uuids::to_string(boost::uuids::random_generator()());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The path put in place of the base's, with the base's scheme, user, host and port.
std::optional<std::string> resolve(const UrlComponents& base, const std::string& path) {
  UrlComponents resolved;
  resolved.scheme = base.scheme;
  resolved.user = base.user;
  resolved.host = base.host;
  resolved.port = base.port;
  resolved.path = path;
  const std::string text = resolved.string();
  // Parsed once more, so that a combination that forms no valid URL is reported as nothing.
  return UrlComponents::parse(text) ? std::optional(text) : std::nullopt;
}

}  // namespace

std::optional<LoginURLConfig> LoginURLConfig::make(const std::string& schemeAndHost) {
  const auto base = UrlComponents::parse(schemeAndHost);
  std::optional<std::string> login, signup, redirect;
  if (base && base->scheme && !base->scheme->empty() && base->host && !base->host->empty()) {
    login = resolve(*base, "/api/oauth2/authorize");
    signup = resolve(*base, "/pricing");
    redirect = resolve(*base, "/static/sync_redirect.html");
  }
  // All or nothing: one address that cannot be built discards the others too.
  if (!login || !signup || !redirect) {
    LUM_LOG_WARNING << "Can't create urls";
    return std::nullopt;
  }
  // The browser's redirect has the application's own scheme and does not depend on the base.
  return LoginURLConfig{*login, *signup, *redirect, "kivdrive://oauth2_redirect"};
}

LoginAuth::LoginAuth(std::optional<LoginURLConfig> urlConfig, std::optional<std::string> username,
                     std::optional<std::string> state, std::optional<std::string> codeChallenge)
    : state_(state ? std::move(*state) : newState()) {
  // If the default base fails as well, the configuration keeps its empty texts; processUrl tests
  // for that.
  if (urlConfig) {
    urlConfig_ = std::move(*urlConfig);
  } else if (auto fallback = LoginURLConfig::make(kLoginDefaultSchemeAndHost)) {
    urlConfig_ = std::move(*fallback);
  }
  // The configuration and the state must be settled before this. The two URLs share the state and
  // differ in their redirect_uri.
  urlComponents_ = generateLoginUrl(urlConfig_, state_, username, false, codeChallenge);
  externalBrowserUrlComponents_ = generateLoginUrl(urlConfig_, state_, username, true, codeChallenge);
  if (const auto components = UrlComponents::parse(urlConfig_.signup)) {
    signup_ = components->string();
  } else {
    LUM_LOG_ERROR << "Can't create components";
  }
}

std::optional<UrlComponents> LoginAuth::generateLoginUrl(const LoginURLConfig& urlConfig,
                                                         const std::string& state,
                                                         const std::optional<std::string>& username,
                                                         bool externalBrowserLogin,
                                                         const std::optional<std::string>& codeChallenge) {
  auto components = UrlComponents::parse(urlConfig.login);
  if (!components) {
    LUM_LOG_ERROR << "Can't create components";
    return std::nullopt;
  }
  std::vector<UrlQueryItem> items{
      {"scope", ""},
      {"redirect_uri", externalBrowserLogin ? urlConfig.externalBrowserLoginRedirect : urlConfig.redirect},
      {"client_id", kLoginClientId},
      {"response_type", "code"},
      {"state", state},
  };
  if (username) {
    items.push_back({"kiv_login", *username});
  }
  // The challenge is sent as given and declared as S256, so the caller passes the hashed form, not
  // the verifier.
  if (codeChallenge) {
    items.push_back({"code_challenge", *codeChallenge});
    items.push_back({"code_challenge_method", "S256"});
  }
  // The query encoding leaves "+" alone, which a server reads as a space.
  std::string query = kiv::platform::encodeQueryItems(items);
  std::string escaped;
  // Done after the encoding, for otherwise the percent sign would be encoded again. A username
  // "ann+x" goes out as "ann%2Bx".
  for (const char c : query) {
    escaped += c == '+' ? std::string("%2B") : std::string(1, c);
  }
  components->query = std::move(escaped);
  return components;
}

std::optional<std::string> LoginAuth::url() const {
  if (!urlComponents_) {
    return std::nullopt;
  }
  return urlComponents_->string();
}

std::optional<std::string> LoginAuth::externalBrowserUrl() const {
  if (!externalBrowserUrlComponents_) {
    return std::nullopt;
  }
  return externalBrowserUrlComponents_->string();
}

std::optional<std::string> LoginAuth::processUrl(const std::string& url) const {
  // An empty redirect would be a prefix of every URL, so it is ruled out first. Only the in-window
  // redirect is recognised, not the browser's.
  if (urlConfig_.redirect.empty() || url.compare(0, urlConfig_.redirect.size(), urlConfig_.redirect) != 0) {
    return std::nullopt;
  }
  const auto components = UrlComponents::parse(url);
  const auto items = components ? components->queryItems() : std::vector<UrlQueryItem>();
  if (items.empty()) {
    return std::nullopt;
  }
  std::string receivedState;
  std::string code;
  std::optional<std::string> error;
  // Items without a value are skipped, and of repeated names the last one counts.
  for (const UrlQueryItem& item : items) {
    if (!item.value) {
      continue;
    }
    if (item.name == "state") {
      receivedState = *item.value;
    } else if (item.name == "code") {
      code = *item.value;
    } else if (item.name == "error") {
      LUM_LOG_INFO << "Url error: " << *item.value;
      error = *item.value;
    } else if (item.name == "error_description") {
      LUM_LOG_INFO << "Url error description: " << *item.value;
    }
  }
  // Tested before the error, so a matching code wins over an error item. With the state "A1",
  // "state=A1&code=42" gives "42", while "state=B2&code=42" gives nothing.
  if (receivedState == state_ && !code.empty()) {
    return code;
  }
  if (error) {
    throw LoginAuthError::urlQueryError(*error);
  }
  return std::nullopt;
}

}  // namespace kiv::ui
