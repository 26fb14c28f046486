// The device-trust posture answers of the sign-in page: a runner takes one JSON request, runs the
// checks it lists one after the other and answers with one JSON document, or reads the device's
// identifiers. It lives for one request; its checks keep nothing between calls.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "submodules/kiv-device-trust/Classes/Shared/kivdtlogger.h"
#include "submodules/kiv-device-trust/Classes/Shared/posturecheckerror.h"

namespace kiv::devicetrust {

// Members keep the order the page gave them.
using Json = nlohmann::ordered_json;

class KIVPostureCheckItem {
 public:
  virtual ~KIVPostureCheckItem() = default;
  // `parameters` is the check's request object; YES when the device satisfies the check.
  virtual bool runCheckWithParameters(const Json& parameters, ErrorSlot error) = 0;
  // The members the request object must hold (a null counts as present).
  virtual std::vector<std::string> requiredParameters() const { return {}; }
};

// One thread only (the main thread); synchronous, a tool run blocking it up to its time-out.
class KIVPostureCheckRunner {
 public:
  using Checks = std::map<std::string, std::shared_ptr<KIVPostureCheckItem>>;

  // Installs `logger` as the checks' process-wide sink.
  KIVPostureCheckRunner(std::string platformIdentifier, Checks postureChecks,
                        std::shared_ptr<KIVDTLogHelper> logger);
  // "mac" with the seven checks of this system.
  static std::unique_ptr<KIVPostureCheckRunner> macPostureCheckRunner(std::shared_ptr<KIVDTLogHelper> logger);

  // The answer to the document (UTF-8 JSON): the device-trust answer, the identity answer when the
  // document holds "identity_params", or the error answer {"error": text} for text that is not
  // JSON or a document whose shape is not a request (a top level that is no object, a list that is
  // no array, an entry that is no object, an identifier that is no text, values nested deeper
  // than text::kMaxRequestNesting).
  std::string runPostureCheckFromDocument(const std::string& document);
  std::optional<std::string> runPostureCheckFromDocumentString(const std::string& document) {
    return runPostureCheckFromDocument(document);
  }
  // Throw MalformedRequest for a request of the wrong shape.
  Json runDeviceTrustCheckFromDictionary(const Json& request);
  Json runGetIdentityParametersFromDictionary(const Json& request);
  std::string errorResult(const std::string& message);
  bool runCheck(const Json& type, const Json& parameters, ErrorSlot error);
  // Monotonic seconds.
  static double getTimestamp();

  const std::string& platformIdentifier() const { return platformIdentifier_; }

  struct MalformedRequest {
    std::string message;
  };

 private:
  const std::string platformIdentifier_;
  const Checks postureChecks_;
};

}  // namespace kiv::devicetrust
