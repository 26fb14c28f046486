// The auto-updater's metrics: named records with key-values and the "track" tag, handed to the
// metrics library, which posts them through HttpPostCallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "submodules/kiv-device-trust/DeviceId/mac/deviceidmanager.h"

namespace kiv::au {

// The metrics endpoint's host is a build setting.
#ifndef KIV_AU_METRICS_URL
#define KIV_AU_METRICS_URL "https://metrics.kiv.invalid/index.php?rm=kiv_gen204_sync_record"
#endif
inline constexpr const char* kMetricsEndpoint = KIV_AU_METRICS_URL;
inline constexpr const char* kMetricsApplicationName = "Kiv.Drive.AutoUpdater";
inline constexpr const char* kMetricsDatabasePath = "/Library/Application Support/Kiv/Kiv/AutoUpdate.db";

class MetricsHelper {
 public:
  virtual ~MetricsHelper() = default;
  virtual std::optional<std::string> getUpdateTrackName() const = 0;
};

using MetricsDict = std::map<std::string, std::string>;

class Metrics {
 public:
  static void InitializeMetrics(const std::string& version, const std::string& deviceId);
  static void RecordMetric(const std::string& name, const std::string& moduleName,
                           const std::optional<MetricsDict>& keyValues,
                           const std::optional<MetricsDict>& tags, const MetricsHelper* helper);
  static void RecordMetric(const std::string& name, const std::string& moduleName,
                           const MetricsHelper* helper) {
    RecordMetric(name, moduleName, std::nullopt, std::nullopt, helper);
  }
  static void AddStandardTags(MetricsDict& tags, const MetricsHelper* helper);
  static void Shutdown();
};

// What the metrics library calls back: a POST of the body, waiting at most `wait` for the answer;
// the HTTP status, 0 without an answer, 999 for a URL that is not text.
std::int32_t HttpPostCallback(void* context, const char* url, const char* body, const char* const* headers);
// The wait above; tests shorten it.
void setHttpPostWaitForTesting(std::chrono::milliseconds wait);
void LogCallback(void* context, unsigned level, const char* message, const char* function, unsigned line,
                 const char* file);

// The device identifier's outcome as the auto-updater's metrics.
class AUDeviceIdMetrics : public deviceid::DeviceIdMetrics {
 public:
  explicit AUDeviceIdMetrics(const MetricsHelper& metricsHelper) : metricsHelper_(metricsHelper) {}
  void recordNewDeviceIdCreated(const std::string& filePath) override;
  void recordDeviceIdChanged(const std::string& oldDeviceId, const std::string& filePath) override;
  void recordDeviceIdGeneratorError(const std::string& errorInfo, const std::string& filePath) override;
  void recordCheckSkippedNewerVersionFound(const std::string& filePath) override;

 private:
  const MetricsHelper& metricsHelper_;
};

}  // namespace kiv::au
