/*
 * Keeps a device id in the preferences together with device data, a version and serial number that
 * tie the id to one machine. checkDevice takes the lock, restores the stored pair, compares its
 * data with the current data and carries out the resulting steps: keep, clear, rewrite or
 * generate. The global pair is tried first, and the local one is a fallback when not running as
 * root. What happened is remembered in members, which recordDelayedMetrics reports later, so it
 * has to be called after the check.
 */
#include "submodules/kiv-device-trust/DeviceId/mac/deviceidmanager.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <exception>
#include <nlohmann/json.hpp>

#include "platform/defaults/prefs.h"
#include "platform/volumes/volumes.h"

namespace kiv::deviceid {

namespace {

// Passes the place of the call to the logger. It needs `logger_` in scope, so it works in the
// manager's members and not in the free helpers.
#define DID_LOG(kind, text) logger_.kind(text, __FILE__, __LINE__, __func__)

bool matches(const DeviceIdManager::DeviceData& stored, const DeviceIdManager::DeviceData& current) {
  // Two missing serial numbers count as a match, and a missing one differs from any present one.
  // The version is left to the callers, which treat older and newer data differently.
  return stored.serialNumber == current.serialNumber;
}

// Blank: only spaces and tabs (newlines count as content).
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t") == std::string::npos;
}

std::optional<std::string> usableId(std::optional<kp::Value> value) {
  // The pointer is null for a stored value of another type, which is treated like an absent one.
  const std::string* text = value ? value->get<std::string>() : nullptr;
  if (text == nullptr || blank(*text)) {
    return std::nullopt;
  }
  return *text;
}

kp::prefs::User scope(bool global) {
  return global ? kp::prefs::User::any : kp::prefs::User::current;
}

std::string lowerCaseUuid() {
  std::string text = boost::uuids::to_string(boost::uuids::random_generator()());
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

}  // namespace

// Absent and non-text values throw different errors so that the restore methods can log which of
// the two they met.
std::string DeviceIdPreferencesHelper::getGlobalValue(const std::string& key) const {
  const auto value = kp::prefs::copyValue(key, appId, kp::prefs::User::any);
  if (!value) {
    throw CFPreferencesValueReadError::valueNotFound;
  }
  if (const std::string* text = value->get<std::string>()) {
    return *text;
  }
  throw CFPreferencesValueReadError::valueNotConvertible;
}

std::string DeviceIdPreferencesHelper::getLocalValue(const std::string& key) const {
  const auto value = kp::prefs::copyValue(key, appId, kp::prefs::User::current);
  if (!value) {
    throw CFPreferencesValueReadError::valueNotFound;
  }
  if (const std::string* text = value->get<std::string>()) {
    return *text;
  }
  throw CFPreferencesValueReadError::valueNotConvertible;
}

void DeviceIdPreferencesHelper::setValue(const std::string& key, const std::optional<std::string>& value,
                                         bool global) const {
  // An absent text is passed on as an absent value; the step that clears local data relies on
  // this.
  kp::prefs::setValue(key, value ? std::optional<kp::Value>(kp::Value(*value)) : std::nullopt, appId,
                      scope(global));
}

DeviceIdManager::DeviceIdManager(logging::DeviceIdLogger& logger, bool runAsRoot,
                                 std::chrono::milliseconds lockWait)
    : logger_(logger), runAsRoot_(runAsRoot) {
  auto semaphore = std::make_unique<SemaphoreWrapper>(logger_, lockWait);
  // The semaphore is kept only when its initialization succeeds; a null `semaphore_` later tells
  // checkDevice that it cannot lock.
  if (semaphore->initialize()) {
    semaphore_ = std::move(semaphore);
  }
  DID_LOG(info, "Create DeviceIdChecker");
}

std::optional<std::string> DeviceIdManager::getDeviceIdFromGlobalProperties() {
  return usableId(kp::prefs::copyValue("deviceId", DeviceIdPreferencesHelper::appId, kp::prefs::User::any));
}

// Here the local id wins, while checkDevice looks at the global one first. A blank or non-text
// local id falls through to the global one.
std::optional<std::string> DeviceIdManager::getDeviceIdFromLocalThenGlobalProperties() {
  if (auto local = usableId(
          kp::prefs::copyValue("deviceId", DeviceIdPreferencesHelper::appId, kp::prefs::User::current))) {
    return local;
  }
  return getDeviceIdFromGlobalProperties();
}

std::optional<std::string> DeviceIdManager::getMacSerialNumber() const {
  auto serial = kp::volumes::platformSerialNumber();
  if (!serial) {
    DID_LOG(warn, "Did not find IOPlatformExpertDevice service");
  }
  return serial;
}

std::string DeviceIdManager::encode(const DeviceData& data) {
  nlohmann::ordered_json json;
  json["version"] = data.version;
  // A missing serial number leaves the member out, and decode reads that back as missing. Version
  // 1 with serial C02XYZ gives {"version":1,"serialNumber":"C02XYZ"}.
  if (data.serialNumber) {
    json["serialNumber"] = *data.serialNumber;
  }
  // Serial numbers that are not UTF-8 are written with replacement characters, not refused.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<DeviceIdManager::DeviceData> DeviceIdManager::decode(const std::string& text,
                                                                   std::string& error) {
  // Parsing without exceptions makes malformed text an ordinary failure with a message. Members
  // other than the two read below are ignored.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    error = "The data couldn't be read because it isn't in the correct format.";
    return std::nullopt;
  }
  const auto version = json.find("version");
  // The version must be written as an integer: 1 is accepted, while 1.0 and "1" are refused.
  if (version == json.end() || !version->is_number_integer()) {
    error = "The data couldn't be read because it is missing or has a wrong version.";
    return std::nullopt;
  }
  DeviceData data;
  data.version = version->get<std::int64_t>();
  // A null serial number is read as a missing one, but a value of another type refuses the whole
  // data.
  if (const auto serial = json.find("serialNumber"); serial != json.end() && !serial->is_null()) {
    if (!serial->is_string()) {
      error = "The data couldn't be read because serialNumber is not a string.";
      return std::nullopt;
    }
    data.serialNumber = serial->get<std::string>();
  }
  return data;
}

std::optional<std::string> DeviceIdManager::restoreDeviceId(bool global) {
  const char* where = global ? "global" : "local";
  try {
    return global ? preferencesHelper_.getGlobalValue("deviceId")
                  : preferencesHelper_.getLocalValue("deviceId");
  } catch (CFPreferencesValueReadError e) {
    if (e == CFPreferencesValueReadError::valueNotFound) {
      DID_LOG(info, std::string("No saved ") + where + " properties of DeviceId");
    } else {
      DID_LOG(info, std::string("Cannot convert ") + where + " property value of DeviceId to String");
    }
  } catch (const std::exception&) {
    DID_LOG(info, std::string("Cannot restore ") + where + " DeviceId");
  }
  return std::nullopt;
}

std::optional<DeviceIdManager::DeviceData> DeviceIdManager::restoreDeviceData(bool global) {
  const char* where = global ? "global" : "local";
  std::string text;
  try {
    text = global ? preferencesHelper_.getGlobalValue("deviceData")
                  : preferencesHelper_.getLocalValue("deviceData");
  } catch (CFPreferencesValueReadError e) {
    if (e == CFPreferencesValueReadError::valueNotFound) {
      DID_LOG(info, std::string("No saved ") + where + " properties of DeviceData");
    } else {
      DID_LOG(info, std::string("Cannot convert ") + where + " property value of DeviceData to String");
    }
    return std::nullopt;
  }
  std::string error;
  auto data = decode(text, error);
  if (!data) {
    DID_LOG(error,
            std::string("Decoding ") + (global ? "globally" : "locally") + " saved json failed: " + error);
    // Text that was stored but cannot be decoded is recorded for the metrics; a missing value is
    // only logged, since a first run has none.
    errors_.push_back(global ? "RestoringGlobalSavedData" : "RestoringLocalSavedData");
  }
  return data;
}

void DeviceIdManager::setValue(const std::string& key, const std::optional<std::string>& value, bool global) {
  try {
    // A failed write is logged and not passed on, so the remaining steps and the unlocking in
    // checkDevice still happen.
    preferencesHelper_.setValue(key, value, global);
  } catch (const std::exception& e) {
    DID_LOG(error, "Cannot write " + key + ": " + e.what());
  }
}

void DeviceIdManager::storeDeviceDataInProperties(const DeviceData& deviceData) {
  // Root writes the global scope, any other run the local one.
  setValue("deviceData", encode(deviceData), runAsRoot_);
}

// The result tells two cases apart: none means that the global pair is unusable and the caller
// must look further, while an empty list means that it is valid and nothing needs doing.
std::optional<std::vector<DeviceIdManager::Steps>> DeviceIdManager::restoreAndValidateGlobalProperties(
    const DeviceData& current) {
  const auto id = restoreDeviceId(true);
  const auto data = restoreDeviceData(true);
  if (!id) {
    return std::nullopt;
  }
  // The id is remembered before its data is judged. If the data then fails and a new id is
  // generated, the metrics can still report the change from this one.
  restoredDeviceId_ = id;
  DID_LOG(info, "Restored global DeviceId");
  if (!data) {
    return std::nullopt;
  }
  if (data->version == current.version) {
    if (!matches(*data, current)) {
      return std::nullopt;
    }
    restoredDeviceData_ = data;
    DID_LOG(info, "Restored global DeviceData");
    // With a valid global pair, a run without root drops its local copy so that the global id is
    // the one left. Root leaves local data alone.
    return runAsRoot_ ? std::vector<Steps>{} : std::vector<Steps>{Steps::CLEAR_LOCAL_DATA};
  }
  if (data->version < current.version) {
    if (!matches(*data, current)) {
      return std::nullopt;
    }
    DID_LOG(info, "Restored data match but is in older version");
    // Clearing must come first: without root, the regenerated data goes to the local scope, and
    // clearing afterwards would erase it. Stored version 1 against current version 2 with equal
    // serial numbers takes this path.
    return runAsRoot_ ? std::vector<Steps>{Steps::REGENERATE_DEVICEDATA}
                      : std::vector<Steps>{Steps::CLEAR_LOCAL_DATA, Steps::REGENERATE_DEVICEDATA};
  }
  DID_LOG(info, "Restored data is in newer version");
  // Data of a newer version is accepted without comparing serial numbers and is not rewritten, so
  // an older program does not overwrite it.
  newerVersionFound_ = true;
  return runAsRoot_ ? std::vector<Steps>{} : std::vector<Steps>{Steps::CLEAR_LOCAL_DATA};
}

std::optional<std::vector<DeviceIdManager::Steps>> DeviceIdManager::restoreAndValidateLocalProperties(
    const DeviceData& current) {
  const auto id = restoreDeviceId(false);
  const auto data = restoreDeviceData(false);
  if (!id) {
    return std::nullopt;
  }
  // This replaces a global id remembered earlier, so a change is then reported from the local id.
  restoredDeviceId_ = id;
  DID_LOG(info, "Restored local DeviceId");
  // The local version must be equal: older data is not upgraded as it is in the global scope, but
  // leads to a new id.
  if (!data || !matches(*data, current) || data->version != current.version) {
    return std::nullopt;
  }
  restoredDeviceData_ = data;
  DID_LOG(info, "Restored local DeviceData");
  return std::vector<Steps>{};
}

std::vector<DeviceIdManager::Steps> DeviceIdManager::restoreAndValidate(const DeviceData& currentDeviceData) {
  if (auto steps = restoreAndValidateGlobalProperties(currentDeviceData)) {
    return *steps;
  }
  // Root stops here and never reads the local scope.
  if (runAsRoot_) {
    DID_LOG(info, "Restored global data do not match");
    return {Steps::GENERATE_DEVICEID_AND_DEVICEDATA};
  }
  if (auto steps = restoreAndValidateLocalProperties(currentDeviceData)) {
    return *steps;
  }
  DID_LOG(info, "Restored data do not match");
  return {Steps::GENERATE_DEVICEID_AND_DEVICEDATA};
}

void DeviceIdManager::checkDevice() {
  const auto serial = getMacSerialNumber();
  if (!semaphore_) {
    DID_LOG(error, "No valid semaphore to lock on");
    errors_.push_back("NoValidSemaphore");
    return;
  }
  if (!semaphore_->lock()) {
    // Nothing has been locked at this point, so the early return leaves without unlocking.
    errors_.push_back("NoSemaphoreLock");
    return;
  }
  const DeviceData current{kCurrentVersion, serial};
  // The lock spans the reading, the decision and the writes, so another holder of the same lock
  // cannot store an id in between. The steps run in list order.
  for (const Steps step : restoreAndValidate(current)) {
    switch (step) {
      case Steps::REGENERATE_DEVICEDATA:
        storeDeviceDataInProperties(current);
        break;
      case Steps::GENERATE_DEVICEID_AND_DEVICEDATA:
        storeDeviceDataInProperties(current);
        DID_LOG(info, "Generating new DeviceId");
        createdDeviceId_ = lowerCaseUuid();
        setValue("deviceId", createdDeviceId_, runAsRoot_);
        break;
      case Steps::CLEAR_LOCAL_DATA:
        DID_LOG(info, "Clearing local properties");
        // The scope is fixed to local here, whatever `runAsRoot_` says, so this step does not
        // touch the global pair.
        setValue("deviceData", std::nullopt, false);
        setValue("deviceId", std::nullopt, false);
        break;
    }
  }
  semaphore_->unlock();
}

void DeviceIdManager::shutdown() {
  if (semaphore_) {
    DID_LOG(info, "Shutdown");
    semaphore_->unlink();
  }
}

void DeviceIdManager::recordDelayedMetrics(DeviceIdMetrics& metrics) const {
  static const std::string filePath = __FILE__;
  for (const std::string& tag : errors_) {
    metrics.recordDeviceIdGeneratorError(tag, filePath);
  }
  // A newer version found globally ends the restoring without a generating step, so it is reported
  // in place of a creation.
  if (newerVersionFound_) {
    metrics.recordCheckSkippedNewerVersionFound(filePath);
  } else if (createdDeviceId_) {
    // With no earlier id the created one is new; otherwise it is a change, reported with the old
    // id. A check that kept its id reports neither.
    if (!restoredDeviceId_) {
      metrics.recordNewDeviceIdCreated(filePath);
    } else {
      metrics.recordDeviceIdChanged(*restoredDeviceId_, filePath);
    }
  }
}

}  // namespace kiv::deviceid
