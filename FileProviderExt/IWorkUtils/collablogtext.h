// Log texts of the collaboration records: secrets (access tokens, session and user ids) never
// reach the log whole; they show as "---" and their last four characters.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "shell_types.h"

namespace kiv::extension {

// A flag of a collaboration record as the log shows it: "true" or "false".
inline const char* describeFlag(bool value) {
  return value ? "true" : "false";
}

// "---" followed by the last four characters when the value has at least five, else "---".
std::string maskedForLog(std::string_view secret);

// Whether the value under this key of a collaboration answer or file-info map is masked:
// "accessToken", "sessionId", "wopiUserId", "ownerId" and "userId".
bool isMaskedKey(std::string_view key);

// "{}" for an empty map, else "{key = value; ...}" with the masked keys masked.
std::string describeCollabData(const std::map<std::string, std::string>& data);

// "KivIPCCollabResponse: returnCode=R, errorCode=E, data={...}", the data masked.
std::string describeCollabResponse(const CollabResponse& response);

// The co-authoring answer with its session and user ids masked.
std::string describeAjaxMapFileResponse(const AjaxMapFileResponse& response);

// The record's own text: "CollabFileInfo(path=<null>, fileInfo=FileInfo(type=0, inodeId=40))".
std::string describeCollabFileInfo(const CollabFileInfo& fileInfo);

}  // namespace kiv::extension
