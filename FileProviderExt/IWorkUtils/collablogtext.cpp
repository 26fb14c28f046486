/*
 * Turns collaboration answers and file records into log lines. Map values pass through the key
 * check and then the masking; the co-authoring answer is masked field by field in a copy, while
 * file-info records print as they are.
 */
#include "FileProviderExt/IWorkUtils/collablogtext.h"

#include <array>
#include <sstream>

namespace kiv::extension {

std::string maskedForLog(std::string_view secret) {
  constexpr size_t kShown = 4;
  // Four characters or fewer would be shown whole by the tail below, so the text stays bare:
  // "abcd" gives "---", "abcde" gives "---bcde".
  if (secret.size() <= kShown) {
    return "---";
  }
  return "---" + std::string(secret.substr(secret.size() - kShown));
}

bool isMaskedKey(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kMasked = {"accessToken", "sessionId", "wopiUserId",
                                                              "ownerId", "userId"};
  for (const auto masked : kMasked) {
    if (key == masked) {
      return true;
    }
  }
  return false;
}

std::string describeCollabData(const std::map<std::string, std::string>& data) {
  if (data.empty()) {
    return "{}";
  }
  std::string text = "{";
  for (const auto& [key, value] : data) {
    // A size of 1 means only the opening brace is there, so the first entry gets no separator.
    if (text.size() > 1) {
      text += "; ";
    }
    text += key + " = " + (isMaskedKey(key) ? maskedForLog(value) : value);
  }
  return text + "}";
}

std::string describeCollabResponse(const CollabResponse& response) {
  // Data that was not set prints as "{}", the same as an empty map.
  return "KivIPCCollabResponse: returnCode=" + std::to_string(response.returnCode) +
         ", errorCode=" + std::to_string(response.errorCode) + ", data=" +
         describeCollabData(response.__isset.data ? response.data : std::map<std::string, std::string>{});
}

std::string describeAjaxMapFileResponse(const AjaxMapFileResponse& response) {
  // Works on a copy, so the caller's ids stay whole.
  AjaxMapFileResponse masked = response;
  if (masked.__isset.sessionId) {
    masked.sessionId = maskedForLog(masked.sessionId);
  }
  if (masked.__isset.wopiUserId) {
    masked.wopiUserId = maskedForLog(masked.wopiUserId);
  }
  std::ostringstream text;
  masked.printTo(text);
  return text.str();
}

std::string describeCollabFileInfo(const CollabFileInfo& fileInfo) {
  std::ostringstream text;
  fileInfo.printTo(text);
  return text.str();
}

}  // namespace kiv::extension
