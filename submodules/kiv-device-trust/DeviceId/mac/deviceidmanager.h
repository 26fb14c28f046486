// The device identifier: a random identifier made once per machine and kept with a record of the
// serial number it was made for in the machine-wide preferences "com.kiv.deviceId". The programs
// running as root check and repair it at start; others read it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/logging/lumshims.h"
#include "submodules/kiv-device-trust/DeviceId/mac/semaphorewrapper.h"

namespace kiv::deviceid {

// Where the outcome of a check is reported once metrics can be sent.
class DeviceIdMetrics {
 public:
  virtual ~DeviceIdMetrics() = default;
  virtual void recordNewDeviceIdCreated(const std::string& filePath) = 0;
  virtual void recordDeviceIdChanged(const std::string& oldDeviceId, const std::string& filePath) = 0;
  virtual void recordDeviceIdGeneratorError(const std::string& errorInfo, const std::string& filePath) = 0;
  virtual void recordCheckSkippedNewerVersionFound(const std::string& filePath) = 0;
};

enum class CFPreferencesValueReadError { valueNotFound, valueNotConvertible };

// The store's two scopes: machine-wide (written by root) and the current user's.
class DeviceIdPreferencesHelper {
 public:
  static constexpr const char* appId = "com.kiv.deviceId";
  // The text under the key; throws CFPreferencesValueReadError.
  std::string getGlobalValue(const std::string& key) const;
  std::string getLocalValue(const std::string& key) const;
  // Set, or remove with nullopt; failures are logged by the caller's logger.
  void setValue(const std::string& key, const std::optional<std::string>& value, bool global) const;
};

class DeviceIdManager {
 public:
  struct DeviceData {
    std::int64_t version = 1;
    std::optional<std::string> serialNumber;
    // Equal when made for the same serial number; the version takes no part.
    bool operator==(const DeviceData& other) const { return serialNumber == other.serialNumber; }
  };
  static constexpr std::int64_t kCurrentVersion = 1;

  enum class Steps { REGENERATE_DEVICEDATA, GENERATE_DEVICEID_AND_DEVICEDATA, CLEAR_LOCAL_DATA };

  // `lockWait` bounds the wait for another process's check.
  DeviceIdManager(logging::DeviceIdLogger& logger, bool runAsRoot,
                  std::chrono::milliseconds lockWait = SemaphoreWrapper::kDefaultWait);

  // Checks the store against this machine and repairs it; once per instance. Never throws.
  void checkDevice();
  void shutdown();
  // Reports the last check's errors and outcome.
  void recordDelayedMetrics(DeviceIdMetrics& metrics) const;

  // The machine-wide identifier; nullopt when missing, not a text, or blank.
  static std::optional<std::string> getDeviceIdFromGlobalProperties();
  static std::optional<std::string> getDeviceIdFromLocalThenGlobalProperties();
  std::optional<std::string> getMacSerialNumber() const;

  // The record as stored: {"version":1,"serialNumber":"…"}.
  static std::string encode(const DeviceData& data);
  // nullopt, with the reason in `error`, when the text is not such a record.
  static std::optional<DeviceData> decode(const std::string& json, std::string& error);

  // The last check's results.
  const std::optional<std::string>& restoredDeviceId() const { return restoredDeviceId_; }
  const std::optional<std::string>& createdDeviceId() const { return createdDeviceId_; }
  const std::optional<DeviceData>& restoredDeviceData() const { return restoredDeviceData_; }
  bool newerVersionFound() const { return newerVersionFound_; }
  const std::vector<std::string>& errors() const { return errors_; }

  std::vector<Steps> restoreAndValidate(const DeviceData& currentDeviceData);

 private:
  std::optional<std::string> restoreDeviceId(bool global);
  std::optional<DeviceData> restoreDeviceData(bool global);
  void storeDeviceDataInProperties(const DeviceData& deviceData);
  std::optional<std::vector<Steps>> restoreAndValidateGlobalProperties(const DeviceData& current);
  std::optional<std::vector<Steps>> restoreAndValidateLocalProperties(const DeviceData& current);
  void setValue(const std::string& key, const std::optional<std::string>& value, bool global);

  logging::DeviceIdLogger& logger_;
  std::unique_ptr<SemaphoreWrapper> semaphore_;
  DeviceIdPreferencesHelper preferencesHelper_;
  bool runAsRoot_;
  std::optional<std::string> restoredDeviceId_;
  std::optional<std::string> createdDeviceId_;
  std::optional<DeviceData> restoredDeviceData_;
  bool newerVersionFound_ = false;
  std::vector<std::string> errors_;
};

}  // namespace kiv::deviceid
