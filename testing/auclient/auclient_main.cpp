// kiv-auclient: asks the auto-updater's service through the user programs' client, as a signed
// (or unsigned) user program would, and prints each outcome as a JSON line. Like the maker's
// programs it makes itself undumpable first.
//
//   kiv-auclient STEP [then STEP]...     a STEP is one of:
//     updateOnQuit | clearUpdateInfo | expectSilentUpdate | clearIsKivUIRunning
//     detectCleanup|performCleanup TARGET [HINT]...
//   Before each step after the first it reads one line of standard input, so that a test can do
//   something between two requests on one connection.
//   kiv-auclient raw FILE                after the service's hello, sends FILE as one message
//
// Outcomes: {"outcome": "acknowledged"}, {"outcome": "unavailable"}, {"outcome": "timedOut"},
// {"outcome": "detected", "appBundlePaths": [...], "userDataPresent": b},
// {"outcome": "cleaned", "succeeded": b, "itemsRemoved": n}; for raw {"outcome": "closed"} once the
// service closed the connection, {"outcome": "answered", "type": T} when it answered, or
// {"outcome": "refused"} without a hello. Exits 2 on misuse.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/socket.h"
#include "platform/foundation/uniquefd.h"
#include "platform/process/process.h"
#include "platform/xpc/message.h"
#include "shared/IPC/mac/auserviceclient.h"
#include "shared/IPC/mac/auserviceprotocol.h"

namespace {

using kiv::ipc::AUServiceError;

nlohmann::json failure(const AUServiceError& error) {
  return {{"outcome", error.kind == AUServiceError::Kind::timedOut ? "timedOut" : "unavailable"}};
}

// The next frame's payload; none once the connection closed or nothing came within 30 s.
std::optional<std::string> nextPayload(int fd) {
  std::string bytes;
  const auto readSome = [&](std::size_t want) {
    while (bytes.size() < want) {
      pollfd p{fd, POLLIN, 0};
      char buffer[4096];
      if (::poll(&p, 1, 30000) != 1) {
        return false;
      }
      const auto n = ::recv(fd, buffer, std::min(sizeof buffer, want - bytes.size()), 0);
      if (n <= 0) {
        return false;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!readSome(4)) {
    return std::nullopt;
  }
  const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t length = (std::size_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
  if (length > kiv::platform::xpc::kMaxMessageBytes || !readSome(4 + length)) {
    return std::nullopt;
  }
  return bytes.substr(4);
}

nlohmann::json sendRaw(const std::string& file) {
  namespace detail = kiv::platform::xpc::detail;
  std::ifstream in(file, std::ios::binary);
  const std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kiv::platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address =
      kiv::platform::unixAddress(detail::privilegedServicePath(kiv::ipc::AUServiceMachServiceName));
  if (!in || fd.get() < 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {{"outcome", "unavailable"}};
  }
  const auto hello = nextPayload(fd.get());
  const auto greeting = hello ? detail::decodeMessage(*hello) : std::nullopt;
  if (!greeting || greeting->type != detail::kHello) {
    return {{"outcome", "refused"}};
  }
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::string frame = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                        static_cast<char>(n >> 8), static_cast<char>(n)} +
                            payload;
  if (!detail::sendFrame(fd.get(), frame)) {
    return {{"outcome", "closed"}};
  }
  const auto answer = nextPayload(fd.get());
  if (!answer) {
    return {{"outcome", "closed"}};
  }
  const auto message = detail::decodeMessage(*answer);
  return {{"outcome", "answered"}, {"type", message ? message->type : std::string("?")}};
}

// One request through the client; its outcome.
nlohmann::json ask(const std::vector<std::string>& step) {
  auto& client = kiv::ipc::AUServiceClient::shared();
  std::promise<nlohmann::json> answer;
  const auto acknowledgement = [&](std::optional<AUServiceError> error) {
    answer.set_value(error ? failure(*error) : nlohmann::json{{"outcome", "acknowledged"}});
  };
  const std::string& method = step[0];
  if (method == "updateOnQuit") {
    client.updateOnQuit(acknowledgement);
  } else if (method == "clearUpdateInfo") {
    client.clearUpdateInfo(acknowledgement);
  } else if (method == "expectSilentUpdate") {
    client.expectSilentUpdate(acknowledgement);
  } else if (method == "clearIsKivUIRunning") {
    client.clearIsKivUIRunning(acknowledgement);
  } else if ((method == "detectCleanup" || method == "performCleanup") && step.size() >= 2) {
    const kiv::ipc::AUCleanupTarget target = std::stoll(step[1]);
    const std::vector<std::string> hints(step.begin() + 2, step.end());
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
    return nullptr;
  }
  return answer.get_future().get();
}

int usage() {
  std::cerr << "usage: kiv-auclient METHOD [TARGET [HINT]...] [then METHOD...] | kiv-auclient raw FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::platform::process::hardenRuntime();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    return usage();
  }
  if (args[0] == "raw") {
    if (args.size() != 2) {
      return usage();
    }
    std::cout << sendRaw(args[1]).dump() << std::endl;
    return 0;
  }
  std::vector<std::vector<std::string>> steps(1);
  for (const auto& arg : args) {
    if (arg == "then") {
      steps.emplace_back();
    } else {
      steps.back().push_back(arg);
    }
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].empty()) {
      return usage();
    }
    if (i > 0) {
      std::string line;
      std::getline(std::cin, line);
    }
    const nlohmann::json outcome = ask(steps[i]);
    if (outcome.is_null()) {
      return usage();
    }
    std::cout << outcome.dump() << std::endl;
  }
  // The client's queues may still hold the connection: leave without tearing them down.
  std::fflush(stdout);
  ::_exit(0);
}
