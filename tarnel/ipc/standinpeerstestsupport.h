// For the end-to-end tests over both stand-in peers: the stand-in sync application and the
// stand-in extension started as real processes, the engine's extension sender connected to the
// latter, and the control lines that make the stand-in sync application deliver data.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarnel/ipc/fpe/fpepeertestsupport.h"
#include "tarnel/ipc/fpe/fpesenderimpl.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::test {

// Binary data as the stand-in sync application takes it in its control lines.
inline std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out += j <= n ? alphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  return out;
}

// The control line that makes the stand-in sync application send `data` of the download
// `requestId` at `offset` over the engine's socket.
inline std::string sendFileDataLine(std::int64_t requestId, const std::string& data, std::size_t offset) {
  return nlohmann::json{{"call", "sendFileData"},
                        {"args", {{"requestId", requestId}, {"data", base64(data)}, {"offset", offset}}}}
      .dump();
}

// Both stand-ins; the test stops them after its engine side.
struct StandInPeers {
  // Starts both and connects `fpeSender` to the extension's socket in `container`. A stand-in
  // that does not come up fails the test: call through ASSERT_NO_FATAL_FAILURE.
  void startPeers(const ExtensionContainer& container, FpeSenderImpl& fpeSender) {
    syncPeer = std::make_unique<thriftjson::PeerProcess>(
        builtProgram("kiv-syncpeer"), std::vector<std::string>{"--product", "Test", "--stdin-control"});
    ASSERT_TRUE(syncPeer->waitForFields({{"event", "listening"}, {"service", "TarnelToSync"}}))
        << syncPeer->transcript();
    extension = std::make_unique<ExtensionStandIn>();
    ASSERT_TRUE(extension->listening()) << extension->transcript();
    extensionClient = std::make_unique<ExtensionClient>(container.extensionSocket());
    fpeSender.addClientAndThriftSender(extensionClient->client, extensionClient->channel.transport);
  }

  std::unique_ptr<thriftjson::PeerProcess> syncPeer;
  std::unique_ptr<ExtensionStandIn> extension;
  std::unique_ptr<ExtensionClient> extensionClient;
};

}  // namespace kiv::test
