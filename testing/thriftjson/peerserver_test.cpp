#include "testing/thriftjson/peerserver.h"

#include <gtest/gtest.h>
#include <thrift/server/TThreadedServer.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "TarnelToFileProviderExtension.h"
#include "shared/IPC/ipclimits.h"
#include "shared/IPC/protocolkeeper.h"
#include "shared/IPC/serverthread.h"
#include "testing/support/testsupport.h"

namespace kiv::thriftjson {
namespace {

// A stand-in's server of one service on a real socket, serving on a thread of its own.
class PeerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server =
        makePeerServer(std::make_shared<TarnelToFileProviderExtensionProcessor>(
                           std::make_shared<TarnelToFileProviderExtensionNull>()),
                       createPeerServerSocket(socket_.string(), [this](const std::string&) { ++refused_; }));
    keeper_ = std::dynamic_pointer_cast<kiv::ipc::ProtocolKeeper>(server->getEventHandler());
    ASSERT_TRUE(keeper_);
    serving_ = std::make_unique<kiv::ipc::ServerThread>(server, "PeerServerTest");
  }
  void TearDown() override { serving_.reset(); }

  // Connects and hangs up at once, as a flood does.
  void connectAndHangUp() {
    const int fd = kiv::test::rawConnect(socket_.string());
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  kiv::ipc::ProtocolKeeper& keeper() { return *keeper_; }
  std::size_t keptConnections() { return keeper().keptConnections(); }

  kiv::test::TempDir dir_;
  std::filesystem::path socket_ = dir_ / ".Kiv_TarnelToFpe";
  std::atomic<int> refused_{0};
  std::shared_ptr<kiv::ipc::ProtocolKeeper> keeper_;
  std::unique_ptr<kiv::ipc::ServerThread> serving_;
};

TEST_F(PeerServerTest, ConnectFloodKeepsTheProtocolsOfTheNewestConnectionsOnly) {
  for (int i = 0; i < 500; ++i) {
    connectAndHangUp();
  }
  ASSERT_TRUE(kiv::test::waitUntil([this] { return keeper().seenConnections() == 500; }));
  // The protocols of ended connections go as newer ones come: once the flood's connections have
  // ended, the next connection leaves only the newest few kept, not the flood's.
  EXPECT_TRUE(kiv::test::waitUntil([this] {
    connectAndHangUp();
    return keptConnections() <= kiv::ipc::kMaxPeerConnections;
  })) << keptConnections()
      << " connections kept";
  EXPECT_EQ(refused_, 0);
}

TEST_F(PeerServerTest, ConnectionsHeldOpenBeyondTheLimitAreRefused) {
  std::vector<int> held;
  for (std::size_t i = 0; i < kiv::ipc::kMaxPeerConnections + 10; ++i) {
    held.push_back(kiv::test::rawConnect(socket_.string()));
    ASSERT_GE(held.back(), 0);
  }
  EXPECT_TRUE(kiv::test::waitUntil([this] { return refused_ == 10; })) << refused_ << " refused";
  // Each of the ten beyond the limit took the place of a silent one and was served in its turn;
  // once all have been, no connection of these can be counted late.
  ASSERT_TRUE(kiv::test::waitUntil([this] {
    return keeper().seenConnections() == kiv::ipc::kMaxPeerConnections + 10;
  })) << keeper().seenConnections()
      << " served";
  for (const int fd : held) {
    ::close(fd);
  }
  // The served ones gave their places back: a connection is served again without taking anyone's
  // place. One made before the held ones have ended may still take a place; it is served all the
  // same, and the next is tried.
  EXPECT_TRUE(kiv::test::waitUntil([this] {
    const int refusedBefore = refused_;
    const std::size_t seenBefore = keeper().seenConnections();
    const int fd = kiv::test::rawConnect(socket_.string());
    if (fd < 0) {
      return false;
    }
    ::close(fd);
    // Its refusal, if any, comes on the accepting thread before it is served.
    return kiv::test::waitUntil([&] { return keeper().seenConnections() > seenBefore; }) &&
           refused_ == refusedBefore && keptConnections() <= kiv::ipc::kMaxPeerConnections;
  })) << refused_
      << " refused, " << keptConnections() << " connections kept";
}

}  // namespace
}  // namespace kiv::thriftjson
