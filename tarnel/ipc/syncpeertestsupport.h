// For the tests that follow what reaches the stand-in sync application (a real process) through
// the engine's real sender: the stand-in, the engine's side of the channel, and looks at the
// calls the stand-in received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/ipc/synctestsupport.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::test {

// The arguments of the next `count` calls of `method` that the stand-in received, in order; a
// call that never arrives fails the test and ends the list.
inline std::vector<nlohmann::json> receivedCalls(thriftjson::PeerProcess& peer, const std::string& method,
                                                 std::size_t count) {
  std::vector<nlohmann::json> calls;
  for (std::size_t i = 0; i < count; ++i) {
    const auto line = peer.waitForFields({{"event", "in"}, {"service", "TarnelToSync"}, {"method", method}});
    if (!line) {
      ADD_FAILURE() << method << " " << i << " of " << count << " never arrived:\n" << peer.transcript();
      break;
    }
    calls.push_back((*line)["args"]);
  }
  return calls;
}

// Whether a call of `method` reached the stand-in that no earlier look returned. The sender's
// calls leave in the order queued, so once a call queued now has arrived, so has every call
// handed over before it.
inline bool anotherCallArrived(thriftjson::PeerProcess& peer, IpcSender& sender, const std::string& method) {
  sender.showAboutDialog();
  EXPECT_TRUE(peer.waitForFields({{"event", "in"}, {"method", "showAboutDialog"}})) << peer.transcript();
  return peer.waitForFields({{"event", "in"}, {"method", method}}, std::chrono::milliseconds(0)).has_value();
}

// The stand-in's socket lives in HOME: set before anything of the channel is made.
struct PrivateHome {
  ScopedHome home;
};

// The stand-in sync application and the engine's side of the channel, up for each test, over
// the test's `Parts` (made from the real sender, holding the engine mutex as `engineMutex`).
template <class Parts>
class SyncPeerTest : public ::testing::Test, protected PrivateHome {
 protected:
  void SetUp() override {
    peer = std::make_unique<thriftjson::PeerProcess>(
        builtProgram("kiv-syncpeer"), std::vector<std::string>{"--product", "Test", "--stdin-control"});
    ASSERT_TRUE(peer->waitForFields({{"event", "listening"}, {"service", "TarnelToSync"}}))
        << peer->transcript();
    manager = startIdleEngineIpc(ipcSender, exitSignal, f.engineMutex);
  }
  void TearDown() override {
    manager.reset();
    peer.reset();
  }

  // The next `count` events the stand-in received, in order.
  std::vector<nlohmann::json> received(std::size_t count) {
    std::vector<nlohmann::json> events;
    for (const nlohmann::json& call : receivedCalls(*peer, "newEvent", count)) {
      events.push_back(call["event"]);
    }
    return events;
  }
  // Whether any event reached the stand-in that no earlier look returned.
  bool anotherEventArrived() { return anotherCallArrived(*peer, ipcSender, "newEvent"); }
  static std::int64_t id(const FSNodePtr& node) { return node->getInodeId().toIpc(); }

  ExitSignal exitSignal;
  IpcSenderImpl ipcSender{exitSignal};
  Parts f{&ipcSender};
  std::unique_ptr<thriftjson::PeerProcess> peer;
  std::unique_ptr<EngineIpcManager> manager;
};

}  // namespace kiv::test
