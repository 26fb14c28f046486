// The menu-bar channels name problem reasons and metric kinds exactly as the engine's channels do:
// the sync application passes them through from one to the other.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shared_types.h"
#include "sync_types.h"
#include "sync_ui_types.h"

namespace {

std::map<int, std::string> namesOf(const std::map<int, const char*>& generated) {
  std::map<int, std::string> names;
  for (const auto& [value, name] : generated)
    names.emplace(value, name);
  return names;
}

TEST(UiEnumsMatchEngine, ProblemItemReasonAndMetricType) {
  EXPECT_EQ(namesOf(kiv::uiipc::_ProblemItemReason_VALUES_TO_NAMES),
            namesOf(::_ProblemItemReason_VALUES_TO_NAMES));
  EXPECT_EQ(namesOf(kiv::uiipc::_MetricType_VALUES_TO_NAMES), namesOf(kiv::_MetricType_VALUES_TO_NAMES));
  // Not both empty by accident.
  EXPECT_EQ(kiv::uiipc::_ProblemItemReason_VALUES_TO_NAMES.size(), 79u);
}

}  // namespace
