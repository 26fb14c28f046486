// The cloud stand-in's side of the extension's channel: ShellToSync served in the application
// group's container with answers a test scripts.
#pragma once

#include <thrift/TProcessor.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kiv::thriftjson {
class Codec;
}

namespace kiv::peers::cloud {

// Where the extension looks for ShellToSync: "s" in the group container, or "." + product + "_s"
// when the group's defaults hold "productName" (kiv::ipc::shellToSyncSocketPath, whose exceptions
// it passes on).
std::filesystem::path shellSocketPath(const std::string& product);

// The answers of a file: a JSON array of {"method": M, "args": {..}, "result": {..}}. "args",
// when given, must match the call's arguments field by field; "result" is the method's result
// record ({"success": value} or an exception by its field name, {} for a void method). The first
// answer that fits is given; a call without one that the processor's fallback does not answer
// gets an empty result (void methods return, the others fail as a reply without its result), so
// nothing is answered that neither the test scripted nor the cloud can know. An answer with "times": N is
// given N times and then passed over, so that a sequence (a request polled while it is not ready, then ready)
// is scripted in order. Throws std::runtime_error for a file that does not hold such an array.
nlohmann::json loadShellAnswers(const std::filesystem::path& file);

// Answers every call of `service` from `answers`; a call that no answer fits goes to `fallback`
// (when given), whose result record, when it has one, is the answer. `codec` must outlive it.
class ScriptedProcessor : public apache::thrift::TProcessor {
 public:
  using Fallback =
      std::function<std::optional<nlohmann::json>(const std::string& method, const nlohmann::json& args)>;
  ScriptedProcessor(const thriftjson::Codec& codec, std::string service, nlohmann::json answers,
                    Fallback fallback = nullptr);

  bool process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
               std::shared_ptr<apache::thrift::protocol::TProtocol> out, void* connectionContext) override;

 private:
  const thriftjson::Codec& codec_;
  std::string service_;
  std::mutex mutex_;  // guards answers_ (their "times")
  nlohmann::json answers_;
  Fallback fallback_;
};

}  // namespace kiv::peers::cloud
