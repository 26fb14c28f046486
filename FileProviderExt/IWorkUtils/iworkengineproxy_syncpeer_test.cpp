// The collaboration and co-authoring calls against the real stand-in, `kiv-syncpeer cloud`, which
// answers them only as the test's scenario says.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "FileProviderExt/IWorkUtils/iworkfile.h"
#include "FileProviderExt/IWorkUtils/iworkmanager.h"
#include "FileProviderExt/IWorkUtils/iworktestsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::extension {
namespace {

using kiv::thriftjson::PeerProcess;
using nlohmann::json;

// Each test writes its own scenario, starts the peer with it and then drives the manager through
// the real connection. The peer is a local of the test, so it is destroyed before the fixture's
// directory that holds its files.
class CollaborationWithSyncPeer : public ::testing::Test {
 protected:
  // The stand-in with `answers` as its scenario, listening before this returns.
  std::unique_ptr<PeerProcess> startPeer(const json& answers) {
    const auto file = cloud_.path() / "answers.json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // process below starts and reads it.
    std::ofstream(file) << answers.dump();
    auto peer = std::make_unique<PeerProcess>(
        kiv::test::builtProgram("kiv-syncpeer"),
        std::vector<std::string>{"cloud", "--product", "Kiv Drive", "--cloud",
                                 (cloud_.path() / "base").string(), "--shell-answers", file.string()});
    // Waiting for the listening event keeps the first call from racing the peer's start; on
    // failure the transcript shows how far it got.
    EXPECT_TRUE(peer->waitForFields({{"event", "listening"}, {"service", "ShellToSync"}}))
        << peer->transcript();
    return peer;
  }

  test::CollabHost host_{false};
  kiv::test::TempDir cloud_;
};

TEST_F(CollaborationWithSyncPeer, ATokenByPollingFromTheScenario) {
  // The first poll for id 31 gets returnCode 1, which is not final and, with "times" 1, is used
  // up; the next poll gets returnCode 0 with the token. One fetch therefore needs two rounds.
  const auto peer = startPeer(json::parse(R"([
    {"method": "getFileInfo", "result": {"success": {"kivId": "k1", "isShared": "1"}}},
    {"method": "getKivId", "result": {"success": "k1"}},
    {"method": "sendRequestToGetAccessToken", "result": {"success": 31}},
    {"method": "getResponseForRequestId", "args": {"requestID": 31}, "times": 1, "result": {"success": {"returnCode": 1}}},
    {"method": "getResponseForRequestId", "args": {"requestID": 31},
     "result": {"success": {"returnCode": 0, "data": {"documentIdentifier": "k1", "accessToken": "tok-98765", "expiresIn": "3600"}}}},
    {"method": "ajaxCheckFile", "args": {"inodeId": 40}, "result": {"success": 0}},
    {"method": "ajaxMapFile", "result": {"success": {"statusCode": 0, "syncClientId": "c1", "sessionId": "sess-4321"}}}
  ])"));
  IWorkManager manager(host_.ipcManager, host_.clock());
  const auto file = manager.iWorkFileForFileInfo(test::collabFileInfo(40), true, false);
  EXPECT_TRUE(file->isShared());
  // The scenario's file info has just kivId and isShared: enough for a shared file, not for a
  // complete info.
  EXPECT_FALSE(file->hasCompleteFileInfo());

  std::promise<std::pair<std::optional<std::string>, std::optional<FpeError>>> answered;
  file->fetchCollaborationToken([&](auto, auto, auto token, auto, auto error) {
    answered.set_value({token, error});
  });
  auto future = answered.get_future();
  // The answer comes from the proxy's polling, so the test waits with a limit; if it runs out, the
  // transcript tells which calls arrived.
  ASSERT_EQ(future.wait_for(kiv::test::kWaitTimeout), std::future_status::ready) << peer->transcript();
  const auto [token, error] = future.get();
  EXPECT_EQ(token, "tok-98765");
  EXPECT_FALSE(error);
  // Exact equality works because the manager was given the host's clock: "expiresIn" 3600 is
  // counted from that time.
  EXPECT_EQ(file->expirationDate(), host_.now() + std::chrono::seconds(3600));
  EXPECT_TRUE(peer->waitForFields({{"event", "in"}, {"method", "getResponseForRequestId"}}))
      << peer->transcript();

  // The co-authoring calls go straight to the client, without the manager or the proxy.
  const auto client =
      host_.ipcManager->queue().syncValue([&] { return host_.ipcManager->getFpeToEngineClient(); });
  EXPECT_EQ(client->ajaxCheckFile(40), 0);
  AjaxMapFileResponse mapping;
  client->ajaxMapFile(mapping, 40);
  EXPECT_EQ(mapping.sessionId, "sess-4321");
}

// With an empty scenario the peer listens but has no answer to give, so both a file lookup and the
// start of a request have to fail.
TEST_F(CollaborationWithSyncPeer, NothingIsAnsweredThatTheScenarioDoesNotSay) {
  const auto peer = startPeer(json::array());
  IWorkManager manager(host_.ipcManager, host_.clock());
  FileInfo info = test::collabFileInfo(40).fileInfo;
  EXPECT_FALSE(manager.getIWorkFile(info, true));
  std::optional<FpeError> refused;
  const auto progress = manager.iWorkEngineProxy()->fetchLatestRevision(
      test::collabFileInfo(40), [&](auto, std::optional<FpeError> error) { refused = error; });
  // No waiting is needed: a request that cannot start runs its handler before
  // fetchLatestRevision() returns. The failed call is not a URL error, hence -1001.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), kURLErrorTimedOut);  // could not start: no request id
}

}  // namespace
}  // namespace kiv::extension
