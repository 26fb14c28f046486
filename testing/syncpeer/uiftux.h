// The stand-in's side of the menu-bar application's onboarding: a scenario of engine features and
// showFTUX / showPopoverNotification calls played in order, and what the application reported
// back (the closings of the onboarding windows, the nothing-qualified reports, the shown items).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::peers::cloud {

// Plays `scenario` through `callUi` (a SyncToUI call by method and JSON arguments):
//   {"features": {EngineFeatures fields}, "steps": ["showFTUX", {"popover": N}, ...]}
// "features", when given, goes first as updateFeatureFlips: only the fields named are sent, so
// their is-set flags are set and the others are not. The answer names each call made, in order;
// a scenario that does not fit throws std::invalid_argument before any call.
nlohmann::json playFtuxScenario(
    const nlohmann::json& scenario,
    const std::function<nlohmann::json(const std::string&, const nlohmann::json&)>& callUi);

// From the calls received: {"popoverClosed": [types], "noUIControlledPopover": count,
// "shown": [the source of each FTUX_SHOWN metric]}.
nlohmann::json ftuxReports(const std::vector<nlohmann::json>& calls);

}  // namespace kiv::peers::cloud
