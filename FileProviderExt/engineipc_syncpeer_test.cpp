// The sync-application client against the real stand-in, `kiv-syncpeer cloud`, run as a process
// in a temporary HOME: the socket the group defaults name, scripted answers, the calls logged.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/engineipc.h"
#include "platform/defaults/userdefaults.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::extension {
namespace {

using kiv::thriftjson::PeerProcess;
using nlohmann::json;

const json kAnswers = json::parse(R"([
  {"method": "getInodeIdForKivId", "args": {"kivId": "k40"}, "result": {"success": 40}},
  {"method": "getInodeIdForKivId", "result": {"success": 0}},
  {"method": "getItemInfoForKivId", "args": {"kivId": "k1"},
   "result": {"success": {"name": "Report.pdf", "size": 1200, "path": ["Docs"]}}},
  {"method": "getItemInfoForKivId", "result": {"ex": {"errorCode": 5, "message": "unknown item"}}},
  {"method": "ensureItemExistsForSearch", "args": {"kivId": "k1"}, "result": {"success": 7}},
  {"method": "performSearch", "result": {"success": 3}}
])");

class EngineIPCWithSyncPeer : public ::testing::TestWithParam<std::optional<std::string>> {
 protected:
  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  kiv::test::TempDir cloud_;
};

// Without "productName" in the group defaults the socket is "s"; with it, the display name
// prefixes it, on both sides.
TEST_P(EngineIPCWithSyncPeer, ScriptedAnswersReachTheClientAndTheCallsAreLogged) {
  if (GetParam()) {
    kp::UserDefaults::groupSuite("Q5RT8N2VXL.k")->set("productName", kp::Value(*GetParam()));
  }
  const auto answers = cloud_.path() / "answers.json";
  std::ofstream(answers) << kAnswers.dump();
  PeerProcess peer(kiv::test::builtProgram("kiv-syncpeer"),
                   {"cloud", "--product", "Kiv Drive", "--cloud", (cloud_.path() / "base").string(),
                    "--shell-answers", answers.string()});
  const auto listening = peer.waitForFields({{"event", "listening"}, {"service", "ShellToSync"}});
  ASSERT_TRUE(listening) << peer.transcript();
  const auto expected = container_.path() / (GetParam() ? ".Kiv Drive_s" : "s");
  EXPECT_EQ((*listening)["socket"], expected.string());

  EngineIPC engine({}, "Kiv Drive");
  ASSERT_TRUE(engine.connected()) << peer.transcript();
  engine.fpeReady();
  EXPECT_EQ(engine.getInodeIdForKivId("k40", 1), 40);
  EXPECT_EQ(engine.getInodeIdForKivId("k41", 1), 0);
  ItemInfo info;
  engine.getItemInfoForKivId(info, "k1", 0);
  EXPECT_EQ(info.name, "Report.pdf");
  EXPECT_EQ(info.size, 1200);
  EXPECT_EQ(info.path, std::vector<std::string>{"Docs"});
  try {
    engine.getItemInfoForKivId(info, "k2", 0);
    ADD_FAILURE() << "no error";
  } catch (const GetItemInfoException& e) {
    EXPECT_EQ(e.errorCode, 5);
    EXPECT_EQ(e.message, "unknown item");
  }
  EXPECT_EQ(engine.ensureItemExistsForSearch("k1", 0, {}), 7);
  EXPECT_EQ(engine.performSearch("report", 10), 3);
  // A method without an answer gets a reply without its result: the client's error, and the
  // connection still serves.
  EXPECT_ANY_THROW(engine.ajaxCheckFile(5));
  EXPECT_EQ(engine.getInodeIdForKivId("k40", 1), 40);

  EXPECT_TRUE(peer.waitForFields({{"event", "in"}, {"service", "ShellToSync"}, {"method", "fpeReady"}}))
      << peer.transcript();
  EXPECT_TRUE(
      peer.waitForFields({{"event", "in"}, {"method", "getItemInfoForKivId"}, {"args", {{"kivId", "k2"}}}}))
      << peer.transcript();
  engine.shutdown();
  peer.signal(SIGTERM);
  EXPECT_EQ(peer.wait(), 0) << peer.transcript();
}

INSTANTIATE_TEST_SUITE_P(GroupDefaults, EngineIPCWithSyncPeer,
                         ::testing::Values(std::nullopt, std::optional<std::string>("Kiv Drive")));

}  // namespace
}  // namespace kiv::extension
