// Runs the real kiv-fpepeer with its sockets in the application-group container and plays
// the engine's side of both extension channels, as the engine will.
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "FileProviderExtensionToTarnel.h"
#include "TarnelToFileProviderExtension.h"
#include "shared/IPC/ipctransport.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/inprocessserver.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::peers {
namespace {

using nlohmann::json;
using thriftjson::InProcessServer;
using thriftjson::PeerProcess;

// Inherits do-nothing answers for the whole service and overrides only fpeReady. The mutex is
// there because the server may run the handler on another thread while the test reads identifier.
class EngineSide : public kiv::FileProviderExtensionToTarnelNull {
 public:
  void fpeReady(const FpeReadyParams& params) override {
    std::lock_guard<std::mutex> lock(mutex);
    identifier = params.identifier;
  }
  std::mutex mutex;
  std::string identifier;
};

TEST(FpePeerIntegration, TalksToTheEngineThroughTheGroupContainerAndStopsOnSignals) {
  // Each signal gets a new home, container, server and peer, so the second round cannot pass on
  // sockets or output left by the first.
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    kiv::test::ScopedHome home;
    kiv::test::TempDir container;
    // Has to be set before the peer starts, because the child process takes over the environment
    // as it is at that moment.
    kiv::test::ScopedEnv containerEnv("KIV_GROUP_CONTAINER", container.path().string());
    const auto engineSocket = container / ".Test_FpeToTarnel";
    auto engine = std::make_shared<EngineSide>();
    // The server is up before the peer is started, so the scripted fpeReady has something to
    // connect to. The Test in the socket name matches the --product argument below.
    InProcessServer server(std::make_shared<kiv::FileProviderExtensionToTarnelProcessor>(engine),
                           engineSocket);

    PeerProcess peer(kiv::test::builtProgram("kiv-fpepeer"), {"--product", "Test", "--call", "fpeReady",
                                                              R"({"readyParams": {"identifier": "fpe-1"}})"});
    EXPECT_TRUE(peer.waitForFields({{"event", "in"},
                                    {"service", "FileProviderExtensionToTarnel"},
                                    {"method", "fpeReady"},
                                    {"type", "reply"},
                                    {"result", json::object()}}))
        << peer.transcript();
    // The script has ended, but without --exit-when-done the peer goes on serving, which the rest
    // of the test relies on.
    EXPECT_TRUE(peer.waitForFields({{"event", "done"}, {"failed", 0}})) << peer.transcript();
    {
      std::lock_guard<std::mutex> lock(engine->mutex);
      EXPECT_EQ(engine->identifier, "fpe-1");
    }

    const auto peerSocket = container / ".Test_TarnelToFpe";
    auto channel = kiv::ipc::createClient(peerSocket.string());
    channel.transport->open();
    kiv::TarnelToFileProviderExtensionConcurrentClient client(
        channel.protocol, std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
    // These calls are one-way: they return without word from the peer, so their arrival can only
    // be seen in what the peer prints.
    client.setFPEBlockedProcesses({"mds", "backupd"});
    client.releaseKnownFolders();
    EXPECT_TRUE(peer.waitForFields({{"event", "in"},
                                    {"method", "setFPEBlockedProcesses"},
                                    {"type", "oneway"},
                                    {"args", {{"processNames", {"mds", "backupd"}}}}}))
        << peer.transcript();
    EXPECT_TRUE(
        peer.waitForFields({{"event", "in"}, {"method", "releaseKnownFolders"}, {"args", json::object()}}))
        << peer.transcript();

    peer.signal(signo);
    // Status 0 shows that the peer handled the signal and ended by itself; a process killed by the
    // signal would have no such exit status.
    EXPECT_EQ(peer.wait(), 0) << peer.transcript();
    EXPECT_FALSE(std::filesystem::exists(peerSocket));
    EXPECT_TRUE(std::filesystem::exists(engineSocket)) << "not the peer's to remove";
  }
}

// Status 1 stands for a step that failed while the script ran, 2 for a command line or script that
// could not be used at all, and 0 for a script that went through.
TEST(FpePeerIntegration, ScriptFailuresAndBadCommandLinesEndWithAFailureStatus) {
  kiv::test::ScopedHome home;
  kiv::test::TempDir container;
  kiv::test::ScopedEnv containerEnv("KIV_GROUP_CONTAINER", container.path().string());
  InProcessServer server(
      std::make_shared<kiv::FileProviderExtensionToTarnelProcessor>(std::make_shared<EngineSide>()),
      container / ".Test_FpeToTarnel");
  struct Case {
    std::vector<std::string> args;
    int status;
    json line;  // fields of a line it must print, or null
  };
  // The first four cases pass --exit-when-done, without which a peer with a usable command line
  // would go on serving. Nothing serves the product Gone, so that case shortens the connect
  // timeout to 0.2 and checks only that some error is printed. The last two names hold a slash and
  // a line break, which must be refused because the product becomes part of the socket file names.
  const Case cases[] = {
      {{"--product", "Test", "--exit-when-done", "--call", "fetchItemContentsAsync",
        R"({"inodeId": "three"})"},
       1,
       {{"event", "error"}, {"error", "args.inodeId: expected an integer, got string"}}},
      {{"--product", "Test", "--exit-when-done", "--call", "getItem", R"({"itemInodeId": 3})"},
       0,
       {{"event", "in"}, {"method", "getItem"}, {"type", "reply"}}},
      {{"--product", "Test", "--exit-when-done", "--call", "fpeReady", "{}", "--call",
        "TarnelToSync.getSyncPid", "{}"},
       1,
       {{"event", "error"}, {"error", "kiv-fpepeer does not call the service TarnelToSync"}}},
      {{"--product", "Gone", "--exit-when-done", "--connect-timeout", "0.2", "--call", "fpeReady", "{}"},
       1,
       {{"event", "error"}}},
      {{"--call", "fpeReady", "{}"}, 2, nullptr},
      {{"--product", "Test", "--call", "fpeReady", "{not json"}, 2, nullptr},
      {{"--product", "Test", "--script", "/nonexistent/steps.json"}, 2, nullptr},
      {{"--product", "Te/st"}, 2, nullptr},
      {{"--product", "Te\nst"}, 2, nullptr},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) {
      joined += a + " ";
    }
    SCOPED_TRACE(joined);
    PeerProcess peer(kiv::test::builtProgram("kiv-fpepeer"), c.args);
    // The cases with status 2 give null here, so only their exit status is checked.
    if (!c.line.is_null()) {
      EXPECT_TRUE(peer.waitForFields(c.line)) << peer.transcript();
    }
    EXPECT_EQ(peer.wait(), c.status) << peer.transcript();
  }
}

}  // namespace
}  // namespace kiv::peers
