// For the extension channel's tests: the stand-in extension kiv-fpepeer run as a real process with
// its sockets in a temporary application-group container, and the engine's client end toward it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <thrift/async/TConcurrentClientSyncInfo.h>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "TarnelToFileProviderExtension.h"
#include "shared/IPC/ipctransport.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::test {

inline constexpr const char* kTestProduct = "Test";

// A temporary HOME and application-group container (KIV_GROUP_CONTAINER) for one test.
class ExtensionContainer {
 public:
  ExtensionContainer() : containerEnv_("KIV_GROUP_CONTAINER", container_.path().string()) {}
  const std::filesystem::path& path() const { return container_.path(); }
  std::filesystem::path engineSocket() const {
    return container_ / (std::string(".") + kTestProduct + "_FpeToTarnel");
  }
  std::filesystem::path extensionSocket() const {
    return container_ / (std::string(".") + kTestProduct + "_TarnelToFpe");
  }

 private:
  ScopedHome home_;
  TempDir container_;
  ScopedEnv containerEnv_;
};

// kiv-fpepeer serving TarnelToFileProviderExtension in the container; `extraArgs` may script calls
// to the engine.
class ExtensionStandIn {
 public:
  explicit ExtensionStandIn(std::vector<std::string> extraArgs = {}) : extraArgs_(std::move(extraArgs)) {
    start();
  }
  ~ExtensionStandIn() { stop(); }
  ExtensionStandIn(const ExtensionStandIn&) = delete;
  ExtensionStandIn& operator=(const ExtensionStandIn&) = delete;

  void start() {
    std::vector<std::string> args{"--product", kTestProduct};
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    peer_ = std::make_unique<thriftjson::PeerProcess>(builtProgram("kiv-fpepeer"), args);
    listening_ = peer_->waitForFields({{"event", "listening"}, {"service", "TarnelToFileProviderExtension"}})
                     .has_value();
  }
  // Stops the process; its socket is gone afterwards.
  void stop() {
    peer_->signal(SIGTERM);
    peer_->wait();
  }

  bool listening() const { return listening_; }
  thriftjson::PeerProcess& process() { return *peer_; }

  // The next call the extension received (not returned before), or nullopt after the time-out.
  std::optional<nlohmann::json> nextCall() {
    return peer_->waitForFields({{"event", "in"}, {"service", "TarnelToFileProviderExtension"}});
  }
  // The next `count` calls received (fewer after a time-out), in arrival order.
  std::vector<nlohmann::json> nextCalls(std::size_t count) {
    std::vector<nlohmann::json> calls;
    while (calls.size() < count) {
      auto call = nextCall();
      if (!call) {
        break;
      }
      calls.push_back(std::move(*call));
    }
    return calls;
  }
  static std::vector<std::string> methodsOf(const std::vector<nlohmann::json>& calls) {
    std::vector<std::string> methods;
    for (const auto& call : calls) {
      methods.push_back(call.value("method", ""));
    }
    return methods;
  }
  std::vector<std::string> nextMethods(std::size_t count) { return methodsOf(nextCalls(count)); }
  std::string transcript() const { return peer_->transcript(); }

 private:
  std::vector<std::string> extraArgs_;
  std::unique_ptr<thriftjson::PeerProcess> peer_;
  bool listening_ = false;
};

// The engine's client end toward the extension socket, as the extension IPC manager builds it.
struct ExtensionClient {
  explicit ExtensionClient(const std::filesystem::path& socket)
      : channel(ipc::createClient(socket.string())),
        client(std::make_shared<TarnelToFileProviderExtensionConcurrentClient>(
            channel.protocol, std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>())) {}
  ipc::ClientChannel channel;
  std::shared_ptr<TarnelToFileProviderExtensionConcurrentClient> client;
};

}  // namespace kiv::test
