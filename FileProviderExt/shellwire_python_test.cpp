// The shell channels on the wire against a Python Thrift peer (testing/pypeer/shellpeer.py) that
// plays the sync application: our real ShellToSync client and SyncToShell server over real Unix
// sockets in a temporary group container.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>

#include "FileProviderExt/engineipc.h"
#include "FileProviderExt/enginetofpeservice.h"
#include "FileProviderExt/fperror.h"
#include "shared/IPC/groupsocketpath.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::extension {
namespace {

using apache::thrift::TApplicationException;
using kiv::thriftjson::PeerProcess;
using nlohmann::json;

// The extension's side of SyncToShell: every answer, as a line.
class PythonPeerAnswers : public EngineToFpeDelegate {
 public:
  // The code is written as a number, and " more" is added only when further results are announced.
  void returnSearch(int32_t requestId, const ResolvedSearchResults& results) override {
    add("returnSearch " + std::to_string(requestId) + " code " + std::to_string(results.code) +
        (results.hasMore ? " more" : ""));
  }
  void returnEnsureItemExistsForSearch(int64_t requestId, int32_t code) override {
    add("returnEnsureItemExistsForSearch " + std::to_string(requestId) + " " + std::to_string(code));
  }
  void returnThumbnail(const std::string& requestID, const FileInfo&, int64_t,
                       const ThumbnailResponse&) override {
    add("returnThumbnail " + requestID);
  }
  // Waits until at least `count` lines have arrived or 20 seconds have passed, then returns what
  // there is. A missing answer thus appears as a mismatch in the test rather than a hang.
  std::vector<std::string> await(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= count; });
    return lines_;
  }

 private:
  // Delegate calls and the waiting test meet here: the line is added under the same mutex that
  // `await` holds while it tests the count, so no wake-up is lost.
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    arrived_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

TEST(ShellWirePythonPeer, BothServicesWorkWithAnotherThriftImplementation) {
  // The environment variable must be set before any socket path is worked out, so that both ends
  // meet inside the temporary container.
  kiv::test::ScopedHome home;
  kiv::test::TempDir container;
  kiv::test::ScopedEnv containerEnv("KIV_GROUP_CONTAINER", container.path().string());
  const std::string displayName = "Kiv Drive";

  auto answers = std::make_shared<PythonPeerAnswers>();
  auto server = EngineToFpeService::start(answers, displayName);
  ASSERT_TRUE(server);
  PeerProcess peer("/usr/bin/python3", {KIV_SHELL_PY_PEER, "--gen-py", KIV_SHELL_PY_DIR, "--serve",
                                        ipc::shellToSyncSocketPath(displayName).string()});
  // The client connects once, right below, so the peer's socket has to be listening by then.
  ASSERT_TRUE(peer.waitForFields({{"event", "listening"}})) << peer.transcript();

  // ShellToSync: results, the declared exception, and a reply without its result. The peer
  // answers under sequence ids of its own; the client goes by order.
  EngineIPC client({}, displayName);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.getInodeIdForKivId("k40", 1), 40);
  ItemInfo info;
  try {
    client.getItemInfoForKivId(info, "k1", 0);
    ADD_FAILURE() << "no error";
  } catch (const GetItemInfoException& e) {
    EXPECT_EQ(e.errorCode, 5);
    EXPECT_EQ(e.message, "unknown item");
    // The declared exception must also convert to the extension's own error value with its
    // dedicated code.
    EXPECT_EQ(shellErrorValue(e)->code(), kGetItemInfoExceptionCode);
  }
  try {
    client.performSearch("report", 10);
    ADD_FAILURE() << "no error";
  } catch (const TApplicationException& e) {
    // The Thrift client raises MISSING_RESULT when a reply carries neither a result nor a declared
    // exception.
    EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("performSearch"));
  }
  client.sendMetric("FPE_IPC_ERROR", {}, "/src/FileProviderExt/ItemManager.swift");
  EXPECT_EQ(client.ensureItemExistsForSearch("k1", 0, {}), 7);
  EXPECT_NO_THROW(client.fpeReady());
  // The peer sees the module as "ItemManager": the folder and the extension of the source path
  // given above are dropped before sending. Waiting is needed because a one-way call returns
  // without a reply.
  EXPECT_TRUE(peer.waitForFields({{"metric", "FPE_IPC_ERROR"}, {"module", "ItemManager"}}))
      << peer.transcript();
  for (const char* method : {"getInodeIdForKivId", "getItemInfoForKivId", "performSearch", "sendMetric",
                             "ensureItemExistsForSearch", "fpeReady"}) {
    const auto call = peer.waitForFields({{"message", method}});
    ASSERT_TRUE(call) << method << "\n" << peer.transcript();
    // The client sends sequence id 0 with every call and pairs replies by order, which is why the
    // peer's differing ids did no harm above.
    EXPECT_EQ((*call)["seqid"], 0) << method;
    // Thrift's message types: 1 is a call that expects a reply, 4 a one-way call. Only sendMetric
    // is one-way.
    EXPECT_EQ((*call)["type"], std::string(method) == "sendMetric" ? 4 : 1) << method;
  }
  client.shutdown();

  // SyncToShell: the answers reach the delegate; an unknown method gets an exception message of
  // kind 1 under its own sequence id, and the connection keeps serving.
  const auto serverPath = ipc::groupSocketPath("EngineToFpe", displayName, true);
  // The comparison is for equality over all permission bits, so the socket must be readable and
  // writable by its owner and by nobody else.
  EXPECT_EQ(std::filesystem::status(serverPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Up to here the peer was the server; this line tells it to connect as a client to the
  // extension's socket.
  peer.writeLine(json{{"connect", serverPath.string()}}.dump());
  const auto refused = peer.waitFor([](const json& line) { return line.contains("unknown"); });
  ASSERT_TRUE(refused) << peer.transcript();
  EXPECT_EQ((*refused)["unknown"]["name"], "returnSomething");
  // Message type 3 is Thrift's exception message; the id 99 below is the peer's own, sent back to
  // it.
  EXPECT_EQ((*refused)["unknown"]["type"], 3);
  EXPECT_EQ((*refused)["unknown"]["seqid"], 99);
  EXPECT_EQ((*refused)["unknown"]["exception"], TApplicationException::UNKNOWN_METHOD);
  // The peer reports that it is done and then exits with 0, so an error on the Python side fails
  // the test as well.
  ASSERT_TRUE(peer.waitForFields({{"event", "done"}})) << peer.transcript();
  EXPECT_EQ(peer.wait(), 0);
  // 1099511627776 is 2 to the power of 40, which shows that request ids cross the wire with more
  // than 32 bits. The order of arrival is left open.
  EXPECT_THAT(answers->await(3),
              ::testing::UnorderedElementsAre("returnSearch 3 code 0 more",
                                              "returnEnsureItemExistsForSearch 1099511627776 7",
                                              "returnEnsureItemExistsForSearch 2 0"));
  server->stop();
}

}  // namespace
}  // namespace kiv::extension
