// The native functions the AX Center page may call: "log" without a reply, "getBaseHostDomain" and
// "getAuthToken" with one.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ui/VelmarFramework/velmarcallhandler.h"

namespace kiv::ui {

class AxCenterCallHandler : public velmar::VelmarCallHandler {
 public:
  // `webappUrl` gives the service's web-application base address.
  explicit AxCenterCallHandler(std::function<std::string()> webappUrl);

  void handleFunctionCall(const std::string& functionName, const nlohmann::json& args) override;
  std::optional<nlohmann::json> handleFunctionCallWithResponse(const std::string& functionName,
                                                               const nlohmann::json& args) override;

  std::string logTag = "AxCenter";

 private:
  std::function<std::string()> webappUrl_;
};

}  // namespace kiv::ui
