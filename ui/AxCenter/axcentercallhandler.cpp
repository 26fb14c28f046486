#include "ui/AxCenter/axcentercallhandler.h"

#include "ui/VelmarFramework/xplatformlog.h"

namespace kiv::ui {

using velmar::VelmarControllerError;

AxCenterCallHandler::AxCenterCallHandler(std::function<std::string()> webappUrl)
    : webappUrl_(std::move(webappUrl)) {}

void AxCenterCallHandler::handleFunctionCall(const std::string& functionName, const nlohmann::json& args) {
  if (functionName != "log") {
    throw VelmarControllerError(VelmarControllerError::Kind::invalidFunctionName,
                                functionName + " is not a valid function");
  }
  const auto severity = args.find("severity");
  const auto message = args.find("message");
  if (severity == args.end() || !severity->is_string() || message == args.end() || !message->is_string()) {
    throw VelmarControllerError(VelmarControllerError::Kind::invalidRequiredArguments,
                                "log requires 'severity' and 'message' string arguments");
  }
  const auto& level = severity->get_ref<const std::string&>();
  const auto& text = message->get_ref<const std::string&>();
  if (level == "warn") {
    velmar::XPlatLogWarn(text, logTag);
  } else if (level == "error") {
    velmar::XPlatLogError(text, logTag);
  } else if (level == "debug") {
    velmar::XPlatLogDebug(text, logTag);
  } else if (level == "info") {
    velmar::XPlatLogInfo(text, logTag);
  } else {
    throw VelmarControllerError(VelmarControllerError::Kind::invalidFunctionArgument,
                                level + " is not a valid log severity");
  }
}

std::optional<nlohmann::json> AxCenterCallHandler::handleFunctionCallWithResponse(
    const std::string& functionName, const nlohmann::json&) {
  if (functionName == "getBaseHostDomain") {
    const std::string url = webappUrl_();
    if (url.empty()) {
      throw VelmarControllerError(VelmarControllerError::Kind::invalidRequiredArguments,
                                  "getBaseHostDomain requires a non-empty web app URL from Kiv");
    }
    velmar::XPlatLogInfo("getBaseHostDomain() -> {baseHostDomain: " + url + "}", logTag);
    return nlohmann::json{{"baseHostDomain", url}};
  }
  if (functionName == "getAuthToken") {
    // The application holds no token for the page.
    throw VelmarControllerError(VelmarControllerError::Kind::serializationFailed,
                                "Failed to retrieve auth token");
  }
  throw VelmarControllerError(VelmarControllerError::Kind::invalidFunctionName,
                              functionName + " is not a valid function");
}

}  // namespace kiv::ui
