// Runs the real kiv-syncpeer in a temporary HOME and plays the engine's side of both sync
// channels with the generated client and processor, as the engine will.
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransportException.h>

#include <mutex>

#include "SyncToTarnel.h"
#include "TarnelToSync.h"
#include "shared/IPC/ipctransport.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/inprocessserver.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::peers {
namespace {

using nlohmann::json;
using thriftjson::InProcessServer;
using thriftjson::PeerProcess;

// The engine's side of SyncToTarnel: keeps what arrives, answers two calls.
class EngineSide : public kiv::SyncToTarnelNull {
 public:
  void engineReady(const AppInfo& appInfo) override {
    std::lock_guard<std::mutex> lock(mutex);
    userName = appInfo.userName;
  }
  bool reportUploadStarting(const int64_t requestId, const int64_t itemInodeId) override {
    return requestId == 4 && itemInodeId == 9;
  }
  void deleteItem(const int64_t) override {
    FSOperationException refused;
    refused.__set_errorCode(FSErrorCode::ITEM_DOESNT_EXIST);
    throw refused;
  }

  std::mutex mutex;
  std::string userName;
};

TEST(SyncPeerIntegration, ServesTheEngineAndCallsItBack) {
  kiv::test::ScopedHome home;
  const auto engineSocket = home.home() / ".Test_SyncToTarnel";
  auto engine = std::make_shared<EngineSide>();
  InProcessServer server(std::make_shared<kiv::SyncToTarnelProcessor>(engine), engineSocket);

  PeerProcess peer(kiv::test::builtProgram("kiv-syncpeer"), {"--product", "Test", "--stdin-control"});
  const auto listening = peer.waitForFields({{"event", "listening"}, {"service", "TarnelToSync"}});
  ASSERT_TRUE(listening) << peer.transcript();
  const auto peerSocket = home.home() / ".Test_TarnelToSync";
  EXPECT_EQ((*listening)["socket"], peerSocket.string());

  // The engine's calls, through the generated concurrent client.
  auto channel = kiv::ipc::createClient(peerSocket.string());
  channel.transport->open();
  kiv::TarnelToSyncConcurrentClient client(
      channel.protocol, std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
  EXPECT_EQ(client.getSyncPid(), peer.pid());
  EXPECT_TRUE(peer.waitForFields(
      {{"event", "out"}, {"method", "getSyncPid"}, {"type", "reply"}, {"result", {{"success", peer.pid()}}}}))
      << peer.transcript();

  client.requestFileDownload(7, 3, 11, ItemType::FILE, DownloadReason::EAGER, "Finder", true);
  EXPECT_TRUE(peer.waitForFields({{"event", "in"},
                                  {"service", "TarnelToSync"},
                                  {"method", "requestFileDownload"},
                                  {"type", "oneway"},
                                  {"seqid", 0},
                                  {"args",
                                   {{"requestId", 7},
                                    {"itemInodeId", 3},
                                    {"size", 11},
                                    {"type", "FILE"},
                                    {"downloadReason", "EAGER"},
                                    {"processName", "Finder"},
                                    {"isDescendantOfRedirectedFolder", true}}}}))
      << peer.transcript();

  // A method the service lacks is logged, refused by the processor, and the connection
  // still serves the next call.
  channel.protocol->writeMessageBegin("GetSyncPid", apache::thrift::protocol::T_CALL, 5);
  channel.protocol->writeStructBegin("args");
  channel.protocol->writeFieldStop();
  channel.protocol->writeStructEnd();
  channel.protocol->writeMessageEnd();
  channel.transport->flush();
  std::string name;
  apache::thrift::protocol::TMessageType type;
  int32_t seqid;
  channel.protocol->readMessageBegin(name, type, seqid);
  apache::thrift::TApplicationException refused;
  refused.read(channel.protocol.get());
  channel.protocol->readMessageEnd();
  EXPECT_EQ(type, apache::thrift::protocol::T_EXCEPTION);
  EXPECT_STREQ(refused.what(), "Invalid method name: 'GetSyncPid'");
  EXPECT_TRUE(peer.waitForFields(
      {{"event", "in"}, {"method", "GetSyncPid"}, {"error", "unknown method 'GetSyncPid' of TarnelToSync"}}))
      << peer.transcript();
  EXPECT_EQ(client.getSyncPid(), peer.pid());

  // Calls of the sync application, steered through standard input.
  peer.writeLine(R"({"call": "engineReady", "args": {"appInfo": {"userName": "alice"}}})");
  EXPECT_TRUE(peer.waitForFields({{"event", "out"}, {"method", "engineReady"}, {"type", "oneway"}}));
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    std::lock_guard<std::mutex> lock(engine->mutex);
    return engine->userName == "alice";
  }));

  peer.writeLine(R"({"call": "reportUploadStarting", "args": {"requestId": 4, "itemInodeId": 9}})");
  EXPECT_TRUE(peer.waitForFields({{"event", "in"},
                                  {"service", "SyncToTarnel"},
                                  {"method", "reportUploadStarting"},
                                  {"type", "reply"},
                                  {"result", {{"success", true}}}}))
      << peer.transcript();

  peer.writeLine(R"({"call": "SyncToTarnel.deleteItem", "args": {"itemInodeId": 5}})");
  EXPECT_TRUE(peer.waitForFields({{"event", "in"},
                                  {"method", "deleteItem"},
                                  {"type", "reply"},
                                  {"result", {{"error", {{"errorCode", "ITEM_DOESNT_EXIST"}}}}}}))
      << peer.transcript();

  // A step that does not fit is reported, and the peer goes on.
  peer.writeLine(R"({"call": "engineready", "args": {}})");
  EXPECT_TRUE(peer.waitForFields({{"event", "error"}})) << peer.transcript();
  peer.writeLine(R"({"call": "onlineStatus", "args": {"onlineStatus": "OFFLINE"}})");
  EXPECT_TRUE(peer.waitForFields({{"event", "in"}, {"method", "onlineStatus"}, {"type", "reply"}}))
      << peer.transcript();

  // The end of its input stops it cleanly; it removes its own socket and nothing else.
  channel.transport->close();
  peer.closeStdin();
  EXPECT_EQ(peer.wait(), 0) << peer.transcript();
  EXPECT_FALSE(std::filesystem::exists(peerSocket));
  EXPECT_TRUE(std::filesystem::exists(engineSocket));
}

}  // namespace
}  // namespace kiv::peers
