/*
 * Uses the parsed form only to judge the address: an accepted text goes back as the caller wrote
 * it, not rebuilt from its parts, and a refused one passes through sanitizeURL before logging.
 */
#include "ui/Notifications/overrideurl.h"

#include "platform/foundation/urlcomponents.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/webappurls.h"

namespace kiv::ui {

std::optional<std::string> validateOverrideURL(const std::optional<std::string>& urlString) {
  if (!urlString) {
    return std::nullopt;
  }
  auto url = platform::UrlComponents::parse(*urlString);
  if (!url) {
    return std::nullopt;
  }
  if (url->scheme == "https" && url->host == "127.0.0.1") {
    return urlString;
  }
  // The address may carry sign-in values in its query.
  LUM_LOG_ERROR << "Invalid override URL: " << sanitizeURL(*urlString);
  return std::nullopt;
}

}  // namespace kiv::ui
