// For the tests and benchmarks that need a process aggregator but not its counts: one that
// counts nothing and reports no process as busy.
#pragma once

#include <cstdint>
#include <string>

#include "tarnel/fpe/process/processaggregator.h"

namespace kiv::test {

class IdleProcessAggregator : public ProcessAggregator {
 public:
  std::uint64_t getCountForName(const std::string&, FSActivityType) override { return 0; }
  void postProcessMSync(const std::string&) override {}
  void postProcessHydration(const std::string&) override {}
  void setShowPromptFlag(bool) override {}
  void setConfig(const ProcessAggregatorConfig&) override {}
};

}  // namespace kiv::test
