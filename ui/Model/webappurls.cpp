/*
 * Supplies the web application's address, opens links in the system browser and masks secrets in
 * URLs before they are logged. The address is fetched from the sync application and then kept for
 * the whole process, behind a mutex. Opening a link checks its scheme first and then asks the
 * workspace; a refusal or a failure is reported to the sync application if there is a client.
 */
#include "ui/Model/webappurls.h"

#include <array>
#include <mutex>
#include <optional>

#include "platform/foundation/text.h"
#include "platform/foundation/urlcomponents.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "ui/IPC/uitosyncclient.h"
#include "ui/Model/synclink.h"

namespace kiv::ui {
namespace {

// Compared with the whole parameter name, ignoring case, so spellings with and without an
// underscore each need an entry.
constexpr std::array<std::string_view, 12> kSensitiveNames = {
    "code",         "state",         "codechallenge", "code_challenge", "code_verifier", "codeverifier",
    "access_token", "refresh_token", "id_token",      "client_secret",  "password",      "token"};

bool isSensitive(const std::string& name) {
  for (auto sensitive : kSensitiveNames) {
    if (platform::text::compareIgnoreCase(name, sensitive) == 0) {
      return true;
    }
  }
  return false;
}

// The last `count` code points of UTF-8 text, or std::nullopt when it has no more than
// `keepWhole` of them.
std::optional<std::string> lastCharacters(const std::string& text, size_t count, size_t keepWhole) {
  // Bytes of the form 10xxxxxx continue a character, so only first bytes are recorded and the cut
  // cannot split one. With six characters and a count of 4, the result begins at starts[2].
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      starts.push_back(i);
    }
  }
  if (starts.size() <= keepWhole) {
    return std::nullopt;
  }
  return text.substr(starts[starts.size() - std::min(count, starts.size())]);
}

std::mutex webappUrlLock;                    // guards cachedWebappUrl
std::optional<std::string> cachedWebappUrl;  // the sync application's answer, once given

}  // namespace

std::string WebAppConfig::kivWebappUrl(const std::shared_ptr<UIToSyncConnection>& client) {
  {
    std::lock_guard<std::mutex> lock(webappUrlLock);
    if (cachedWebappUrl) {
      return *cachedWebappUrl;
    }
  }
  if (client) {
    try {
      std::string url;
      // Runs without the lock, so a slow answer does not hold up readers of the cache. Two threads
      // may both ask; the first answer stored is the one both return.
      client->call([&](auto& c) { c.getWebappUrl(url); });
      std::lock_guard<std::mutex> lock(webappUrlLock);
      if (!cachedWebappUrl) {
        cachedWebappUrl = std::move(url);
      }
      return *cachedWebappUrl;
    } catch (const std::exception& e) {
      LUM_LOG_ERROR << "Error getting web app URL: " << e.what();
    }
  }
  // Not kept: the sync application is asked again once it can answer.
  return kDefaultWebappUrl;
}

bool isBrowserURL(std::string_view url) {
  const auto components = platform::UrlComponents::parse(url);
  if (!components || !components->scheme) {
    return false;
  }
  std::string scheme = *components->scheme;
  // Lowers ASCII letters only, whatever the locale, so "HTTPS" passes as "https".
  for (char& c : scheme) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return scheme == "https" || scheme == "http" || scheme == "mailto";
}

void OpenInSystemBrowser::openUrl(const std::string& url, std::int32_t actionType) const {
  openUrl(url, actionType, synclink::client(link));
}

void OpenInSystemBrowser::openUrl(const std::string& url, std::int32_t actionType,
                                  const std::shared_ptr<UIToSyncConnection>& client) {
  LUM_LOG_INFO << "Open browser with url: " << sanitizeURL(url);
  if (!isBrowserURL(url)) {
    LUM_LOG_ERROR << "Refusing to open a url that is not a web or mail address: " << sanitizeURL(url);
  } else if (platform::ui::Workspace::shared().openURL(url)) {
    return;
  }
  // Reached by a refused URL as well as by one the workspace failed to open.
  if (!client) {
    return;
  }
  try {
    client->call([&](auto& c) {
      c.handleOpeningUrlFailure(static_cast<uiipc::OpenUrlActionType::type>(actionType),
                                "Open method returned false");
    });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Error while handling opening Url failure: " << e.what();
  }
}

std::string sanitizeURL(std::string_view url) {
  auto components = platform::UrlComponents::parse(url);
  if (!components) {
    LUM_LOG_WARNING << "Unable to parse url components";
    // A fixed text stands in for the input, which could not be searched for secrets.
    return "[invalid_url]";
  }
  if (!components->query) {
    return components->string();
  }
  std::string query;
  std::string_view rest = *components->query;
  bool first = true;
  // Walks the raw query in step with the parsed items, which must match its pieces one for one, so
  // that unmasked parameters keep their exact encoding.
  for (const auto& item : components->queryItems()) {
    auto amp = rest.find('&');
    std::string_view raw = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    query += first ? "" : "&";
    first = false;
    std::optional<std::string> tail;
    if (item.value && isSensitive(item.name)) {
      tail = lastCharacters(*item.value, 4, 3);
    }
    if (tail) {
      // The name is copied from the raw piece up to its '='. For code=abcdefgh the tail is "efgh",
      // and "---efgh" goes into the query percent-encoded.
      query += std::string(raw.substr(0, raw.find('='))) + "=" + platform::percentEncode("---" + *tail);
    } else {
      query += raw;
    }
  }
  components->query = query;
  return components->string();
}

}  // namespace kiv::ui
