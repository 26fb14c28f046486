// One metric for the main sync application (MetricData) and the interface that sends it
// (MetricSender); every part of the engine reports its counters and timings through these.
#pragma once

#include <map>
#include <string>

#include "shared_enums.h"
#include "sync_enums.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

// Keys of a metric's typed fields; the sender writes each as its text ("source", "item_name",
// ..., "item_type").
enum class MetricField : int {
  SOURCE = 0,
  ITEM_NAME = 1,
  NUMERIC_VALUE = 2,
  SYNCABILITY_REASON = 3,
  FOLDER_GROUP = 4,
  FAILURE_REASON = 5,
  ERROR_CODE = 6,
  TIME_SINCE_LAST = 7,
  ITEM_TYPE = 8,
};

struct MetricData {
  MetricData(const std::string& moduleName, const std::string& metricName, MetricType::type metricType,
             long long metricValue, const std::map<std::string, std::string>& pointTags,
             const std::map<MetricField, std::string>& keyValuePairs)
      : moduleName(moduleName),
        metricName(metricName),
        metricType(metricType),
        metricValue(metricValue),
        pointTags(pointTags),
        keyValuePairs(keyValuePairs) {}

  std::string moduleName;
  std::string metricName;
  MetricType::type metricType;
  long long metricValue;
  std::map<std::string, std::string> pointTags;
  std::map<MetricField, std::string> keyValuePairs;

  bool operator==(const MetricData&) const = default;
};

// Implementations queue the record and return without waiting for it to be sent.
class MetricSender {
 public:
  virtual ~MetricSender() = default;
  // Sent with inode 0 and item type FILE.
  virtual void sendMetric(const MetricData& data) = 0;
  // Sent with inode 0.
  virtual void sendMetricForItemType(ItemType::type itemType, const MetricData& data) = 0;
  virtual void sendMetricForInode(InodeId inodeId, ItemType::type itemType, const MetricData& data) = 0;
};

}  // namespace kiv
