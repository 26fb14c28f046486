/*
 * Turns one JSON request text into one JSON answer text. The entry point counts the nesting,
 * parses, then routes the request either to the identity answer or to the list of checks, and a
 * MalformedRequest thrown on either route becomes an error answer. The check route looks up each
 * element's type in the table fixed at construction, and a failure the check reports stays in that
 * element's entry.
 */
#include "submodules/kiv-device-trust/Classes/Shared/kivposturecheckrunner.h"
#include "submodules/kiv-device-trust/Classes/Shared/posturetext.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "submodules/kiv-device-trust/Classes/Mac/kivdeviceidsinterface.h"

namespace kiv::devicetrust {

namespace {

// A value as an error message names it: a text as itself, anything else as JSON, none as (null).
std::string named(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return value.is_null() ? std::string("(null)") : value.dump();
}

}  // namespace

KIVPostureCheckRunner::KIVPostureCheckRunner(std::string platformIdentifier, Checks postureChecks,
                                             std::shared_ptr<KIVDTLogHelper> logger)
    : platformIdentifier_(std::move(platformIdentifier)), postureChecks_(std::move(postureChecks)) {
  // This replaces the sink of the whole process, and the sink stays after the runner is gone; a
  // null logger turns the logging off.
  KIVDTLogger::setLogger(std::move(logger));
}

double KIVPostureCheckRunner::getTimestamp() {
  // The steady clock has no fixed epoch, so its readings are useful as differences; setting the
  // system time cannot make a duration negative.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string KIVPostureCheckRunner::errorResult(const std::string& message) {
  KIVDT_LOG(KIVDTLogLevelError, "Error: " << message);
  // The message may quote bytes of a document that is not UTF-8; the replace handler writes a
  // replacement character where the default one would throw.
  return Json{{"error", message}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string KIVPostureCheckRunner::runPostureCheckFromDocument(const std::string& document) {
  if (!text::nestsAtMost(document, text::kMaxRequestNesting)) {
    return errorResult("The request nests deeper than " + std::to_string(text::kMaxRequestNesting) +
                       " levels.");
  }
  Json request;
  try {
    request = Json::parse(document);
  } catch (const Json::parse_error& e) {
    return errorResult(std::string("The data couldn't be read because it isn't in the correct format. (") +
                       e.what() + ")");
  }
  Json answer;
  try {
    if (!request.is_object()) {
      throw MalformedRequest{"The request is not a JSON object."};
    }
    // The presence of the member decides, not its value: a null "identity_params" also goes to the
    // identity route and is refused there.
    answer = request.contains("identity_params") ? runGetIdentityParametersFromDictionary(request)
                                                 : runDeviceTrustCheckFromDictionary(request);
  } catch (const MalformedRequest& malformed) {
    return errorResult(malformed.message);
  }
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json KIVPostureCheckRunner::runDeviceTrustCheckFromDictionary(const Json& request) {
  KIVDT_LOG(KIVDTLogLevelInfo, "Input JSON " << request.dump());
  Json list = Json::array();
  if (const auto it = request.find(platformIdentifier_); it != request.end()) {
    if (!it->is_array()) {
      throw MalformedRequest{"The member \"" + platformIdentifier_ + "\" is not an array."};
    }
    list = *it;
  }
  // The whole list is validated before the loop that runs checks, so a bad last element refuses
  // the request with no check run.
  for (const auto& element : list) {
    if (!element.is_object()) {
      throw MalformedRequest{"An element of \"" + platformIdentifier_ + "\" is not an object."};
    }
  }
  Json checks = Json::array();
  Json details = Json::array();
  double total = 0;
  bool pass = true;
  for (const auto& element : list) {
    // The answer entry starts as a copy of the request element, so the page gets its own members
    // back beside "pass" or "error".
    Json entry = element;
    const double before = getTimestamp();
    std::optional<PostureCheckError> error;
    const Json type = element.contains("type") ? element["type"] : Json();
    const bool passed = runCheck(type, element, &error);
    const double duration = (getTimestamp() - before) * 1000;
    if (error) {
      entry["error"] = error->message();
    } else {
      entry["pass"] = passed;
    }
    details.push_back(Json{{"check", Json{{"type", type}, {"total_ms", duration}}}});
    checks.push_back(std::move(entry));
    total += duration;
    // The conjunction starts true, so an empty list passes. A check that returns true but leaves
    // an error still makes it false, and later checks run regardless.
    pass = pass && !error && passed;
  }
  Json answer{{"checks", std::move(checks)},
              {"pass", pass},
              {"metrics", Json{{"total_ms", total}, {"details", std::move(details)}}}};
  KIVDT_LOG(KIVDTLogLevelInfo, "Output JSON " << answer.dump());
  return answer;
}

bool KIVPostureCheckRunner::runCheck(const Json& type, const Json& parameters, ErrorSlot error) {
  KIVDT_LOG(KIVDTLogLevelInfo,
            "Starting check with checkType: " << named(type) << " and params: " << parameters.dump());
  // A missing or non-text type takes the same path as an unknown name. The lookup is
  // case-sensitive, unlike that of the identity names.
  const auto check = type.is_string() ? postureChecks_.find(type.get<std::string>()) : postureChecks_.end();
  if (check == postureChecks_.end()) {
    SetPostureCheckError(error, KIVPostureCheckErrorUnknownType,
                         "Unknown posture check type: " + named(type) + ".");
    return false;
  }
  for (const auto& member : check->second->requiredParameters()) {
    if (!parameters.contains(member)) {
      SetPostureCheckError(
          error, KIVPostureCheckErrorMissingParameter,
          "Required parameter \"" + member + "\" missing from check type \"" + named(type) + "\".");
      return false;
    }
  }
  return check->second->runCheckWithParameters(parameters, error);
}

Json KIVPostureCheckRunner::runGetIdentityParametersFromDictionary(const Json& request) {
  KIVDT_LOG(KIVDTLogLevelInfo, "Input JSON with parameters: " << request.dump());
  const auto it = request.find("identity_params");
  if (it == request.end()) {
    KIVDT_LOG(KIVDTLogLevelError, "Input JSON is empty");
    return Json::object();
  }
  if (!it->is_array() ||
      !std::all_of(it->begin(), it->end(), [](const Json& name) { return name.is_string(); })) {
    throw MalformedRequest{"The member \"identity_params\" is not an array of texts."};
  }
  const double before = getTimestamp();
  Json result = Json::object();
  for (const auto& name : *it) {
    // The answer uses the lower-case key whatever case was asked for. An unknown name is skipped,
    // and a repeated one writes the same member again.
    const std::string wanted = text::lowered(name.get<std::string>());
    if (wanted == "device_serial_number") {
      // An unavailable serial number leaves its member out, whereas "device_id" is written even
      // when its text is empty.
      if (const auto serial = KIVDeviceIDsInterface::getMacSerialNumber()) {
        result["device_serial_number"] = *serial;
      }
    } else if (wanted == "device_id") {
      result["device_id"] = KIVDeviceIDsInterface::getMacDeviceID();
    }
  }
  return Json{{"identity_params", std::move(result)},
              {"metrics", Json{{"total_ms", (getTimestamp() - before) * 1000}}}};
}

}  // namespace kiv::devicetrust
