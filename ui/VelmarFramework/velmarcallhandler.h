// The native functions a hosted page may call, as the application answers them, and the errors
// such a call fails with.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace kiv::ui::velmar {

// A failed page call; its message is the text the page and the log are given.
class VelmarControllerError : public std::runtime_error {
 public:
  enum class Kind {
    invalidFunctionName,
    serializationFailed,
    invalidRequiredArguments,
    invalidFunctionArgument
  };

  VelmarControllerError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Called on the main thread. `args` is always an object. Either may throw VelmarControllerError
// (or another exception) to fail the call.
class VelmarCallHandler {
 public:
  virtual ~VelmarCallHandler() = default;
  virtual void handleFunctionCall(const std::string& functionName, const nlohmann::json& args) = 0;
  // The object the page's promise resolves with; nothing resolves it with null.
  virtual std::optional<nlohmann::json> handleFunctionCallWithResponse(const std::string& functionName,
                                                                       const nlohmann::json& args) = 0;
};

}  // namespace kiv::ui::velmar
