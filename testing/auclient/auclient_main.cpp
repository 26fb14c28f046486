// kiv-auclient: asks the auto-updater's service one thing through the user programs' client, as
// a signed (or unsigned) user program would, and prints the one outcome as a JSON line.
//
//   kiv-auclient updateOnQuit|clearUpdateInfo|expectSilentUpdate|clearIsKivUIRunning
//   kiv-auclient detectCleanup|performCleanup TARGET [HINT]...
//
// Outcomes: {"outcome": "acknowledged"}, {"outcome": "unavailable"}, {"outcome": "timedOut"},
// {"outcome": "detected", "appBundlePaths": [...], "userDataPresent": b},
// {"outcome": "cleaned", "succeeded": b, "itemsRemoved": n}. Exits 2 on misuse.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/IPC/mac/auserviceclient.h"

namespace {

using kiv::ipc::AUServiceError;

nlohmann::json failure(const AUServiceError& error) {
  return {{"outcome", error.kind == AUServiceError::Kind::timedOut ? "timedOut" : "unavailable"}};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "usage: kiv-auclient METHOD [TARGET [HINT]...]\n";
    return 2;
  }
  auto& client = kiv::ipc::AUServiceClient::shared();
  std::promise<nlohmann::json> answer;
  const auto acknowledgement = [&](std::optional<AUServiceError> error) {
    answer.set_value(error ? failure(*error) : nlohmann::json{{"outcome", "acknowledged"}});
  };
  const std::string& method = args[0];
  if (method == "updateOnQuit") {
    client.updateOnQuit(acknowledgement);
  } else if (method == "clearUpdateInfo") {
    client.clearUpdateInfo(acknowledgement);
  } else if (method == "expectSilentUpdate") {
    client.expectSilentUpdate(acknowledgement);
  } else if (method == "clearIsKivUIRunning") {
    client.clearIsKivUIRunning(acknowledgement);
  } else if ((method == "detectCleanup" || method == "performCleanup") && args.size() >= 2) {
    const kiv::ipc::AUCleanupTarget target = std::stoll(args[1]);
    const std::vector<std::string> hints(args.begin() + 2, args.end());
    if (method == "detectCleanup") {
      client.detectCleanup(target, hints, [&](auto result) {
        if (const auto* error = std::get_if<AUServiceError>(&result)) {
          answer.set_value(failure(*error));
          return;
        }
        const auto& detection = std::get<kiv::ipc::AUCleanupDetection>(result);
        answer.set_value({{"outcome", "detected"},
                          {"appBundlePaths", detection.appBundlePaths},
                          {"userDataPresent", detection.userDataPresent}});
      });
    } else {
      client.performCleanup(target, hints, [&](auto result) {
        if (const auto* error = std::get_if<AUServiceError>(&result)) {
          answer.set_value(failure(*error));
          return;
        }
        const auto& outcome = std::get<kiv::ipc::AUCleanupOutcome>(result);
        answer.set_value({{"outcome", "cleaned"},
                          {"succeeded", outcome.succeeded},
                          {"itemsRemoved", outcome.itemsRemoved}});
      });
    }
  } else {
    std::cerr << "usage: kiv-auclient METHOD [TARGET [HINT]...]\n";
    return 2;
  }
  std::cout << answer.get_future().get().dump() << std::endl;
  // The client's queues may still hold the connection: leave without tearing them down.
  std::fflush(stdout);
  ::_exit(0);
}
