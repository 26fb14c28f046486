/*
 * Keeps the state of an update as separate keys in one preferences store, so that it can be
 * written at one point and read at another. Setters and clearing calls go through write, where a
 * standard exception ends as a log line; getters go through read and turn a missing or wrongly
 * typed value into a fixed answer. No value is cached here, so each getter asks the store again.
 */
#include "shared/mac/kqaupreferences.h"

#include <exception>

#include "platform/defaults/prefs.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/overrides.h"

namespace kiv {

namespace {

std::optional<kp::Value> read(const char* key) {
  return kp::prefs::copyValue(key, kAUPreferencesApplicationId);
}

// Writes report nothing to the caller; a failure is only logged.
void write(const char* key, const std::optional<kp::Value>& value) {
  try {
    kp::prefs::setValue(key, value, kAUPreferencesApplicationId);
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Cannot write " << key << ": " << e.what();
  }
}

// Only a stored boolean true counts: an absent value, the number 1 or the text "YES" all give
// false.
bool isTrue(const std::optional<kp::Value>& value) {
  const bool* b = value ? value->get<bool>() : nullptr;
  return b != nullptr && *b;
}

}  // namespace

void AUPreferencesHelper::storeUpdateInfo(const std::string& version, bool isCritical) {
  // The two keys are written independently: a failure logged for the first does not keep the
  // second from being tried.
  write("UpdateVersion", kp::Value(version));
  write("UpdateCritical", kp::Value(isCritical));
}

void AUPreferencesHelper::clearUpdateInfo() {
  LUM_LOG_INFO << "Clear UpdateVersion and UpdateCritical";
  // Writing nullopt removes the key, so later reads take their "not set" path. IsSilentUpdate is
  // not touched here and outlives this call.
  write("UpdateVersion", std::nullopt);
  write("UpdateCritical", std::nullopt);
}

std::optional<std::string> AUPreferencesHelper::getUpdateVersion() {
  const auto value = read("UpdateVersion");
  if (!value) {
    LUM_LOG_INFO << "UpdateVersion not set";
    return std::nullopt;
  }
  if (const std::string* text = value->get<std::string>()) {
    return *text;
  }
  const std::string described = describeValue(*value);
  LUM_LOG_ERROR << described << " not a string: " << described;
  return std::nullopt;
}

bool AUPreferencesHelper::getUpdateIsCritical() {
  const auto value = read("UpdateCritical");
  if (!value) {
    LUM_LOG_INFO << "UpdateCritical not set";
    return false;
  }
  return isTrue(value);
}

void AUPreferencesHelper::setIsSilentUpdate(bool isSilent) {
  write("IsSilentUpdate", kp::Value(isSilent));
}

bool AUPreferencesHelper::getIsSilentUpdate() {
  const auto value = read("IsSilentUpdate");
  if (!value) {
    LUM_LOG_INFO << "IsSilentUpdate not set";
    return false;
  }
  return isTrue(value);
}

void AUPreferencesHelper::setIsKivUIRunning(bool kivUIRunning) {
  write("IsKivUIRunning", kp::Value(kivUIRunning));
}

bool AUPreferencesHelper::wasKivUIRunningBeforeUpdate() {
  const auto value = read("IsKivUIRunning");
  if (!value) {
    LUM_LOG_INFO << "IsKivUIRunning not set. It's a first time install.";
    // Absence means true here, unlike the other flags. A value that is present but not a boolean
    // still gives false below.
    return true;
  }
  LUM_LOG_INFO << " IsKivUIRunning set: " << describeValue(*value);
  return isTrue(value);
}

void AUPreferencesHelper::clearIsKivUIRunning() {
  LUM_LOG_INFO << "Clear IsKivUIRunning";
  write("IsKivUIRunning", std::nullopt);
}

}  // namespace kiv
