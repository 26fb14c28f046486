/*
 * Turns a JSON scenario into UI calls, and condenses a list of received calls into a short report.
 * playFtuxScenario works in two passes: it checks the steps and builds the whole call list, then
 * makes the calls in that order. ftuxReports keeps no state, so its result depends only on the
 * list it is given.
 */
#include "testing/syncpeer/uiftux.h"

#include <stdexcept>

namespace kiv::peers::cloud {

using nlohmann::json;

json playFtuxScenario(const json& scenario,
                      const std::function<json(const std::string&, const json&)>& callUi) {
  if (!scenario.is_object()) {
    throw std::invalid_argument("an onboarding scenario is one JSON object");
  }
  std::vector<std::pair<std::string, json>> calls;
  if (scenario.contains("features")) {
    if (!scenario["features"].is_object()) {
      throw std::invalid_argument("\"features\" is an object of engine features");
    }
    calls.push_back({"updateFeatureFlips", {{"features", scenario["features"]}}});
  }
  for (const auto& step : scenario.value("steps", json::array())) {
    if (step == "showFTUX") {
      calls.push_back({"showFTUX", json::object()});
    } else if (step.is_object() && step.contains("popover") && step["popover"].is_number_integer()) {
      // {"popover": 3} becomes showPopoverNotification with {"popoverNotificationType": 3}; 3.0 or
      // "3" ends in the throw below.
      calls.push_back({"showPopoverNotification", {{"popoverNotificationType", step["popover"]}}});
    } else {
      throw std::invalid_argument("unknown onboarding step " + step.dump());
    }
  }
  json made = json::array();
  for (const auto& [method, args] : calls) {
    // The answer is dropped; an exception from callUi ends the play with the later calls unmade.
    callUi(method, args);
    made.push_back(method);
  }
  return made;
}

json ftuxReports(const std::vector<json>& calls) {
  json closed = json::array();
  json shown = json::array();
  int nothingQualified = 0;
  for (const auto& call : calls) {
    const std::string method = call.value("method", "");
    const json args = call.value("args", json::object());
    if (method == "popoverClosed") {
      // A closing without a type is kept as null, so the list still has one entry per closing.
      closed.push_back(args.value("popoverNotificationType", json()));
    } else if (method == "noUIControlledPopoverFTUXWasShownAtStartup") {
      ++nothingQualified;
    } else if (method == "sendMetric" && args.value("metricName", "") == "FTUX_SHOWN") {
      shown.push_back(args.value("keyValuePairs", json::object()).value("source", ""));
    }
  }
  return {{"popoverClosed", closed}, {"noUIControlledPopover", nothingQualified}, {"shown", shown}};
}

}  // namespace kiv::peers::cloud
