// Counts per process name how many folder fetches and content downloads it caused, interval by
// interval, and reports the busy ones as metrics. ProcessAggregatorImpl is the implementation.
#pragma once

#include <cstdint>
#include <string>

#include "tarnel/runtime/config/baseappconfiguration.h"

namespace kiv {

enum class FSActivityType : int { MSYNC = 0, HYDRATION = 1 };

struct ProcessCounts {
  std::uint64_t msyncCount = 0;
  std::uint64_t hydrationCount = 0;
};

// The counting calls and getCountForName run with the engine-wide mutex held. setShowPromptFlag
// and setConfig are start-up calls, made without it.
class ProcessAggregator {
 public:
  virtual ~ProcessAggregator() = default;
  virtual std::uint64_t getCountForName(const std::string& processName, FSActivityType type) = 0;
  virtual void postProcessMSync(const std::string& processName) = 0;
  virtual void postProcessHydration(const std::string& processName) = 0;
  virtual void setShowPromptFlag(bool show) = 0;
  virtual void setConfig(const ProcessAggregatorConfig& config) = 0;
};

}  // namespace kiv
