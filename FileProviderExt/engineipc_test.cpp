// The sync-application client against a stub sync application on a real socket.
#include "FileProviderExt/engineipc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <thrift/server/TThreadedServer.h>

#include "FileProviderExt/extensiontestsupport.h"
#include "platform/defaults/userdefaults.h"
#include "platform/kivlogger/kivlogger.h"
#include "shared/IPC/ipctransport.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

namespace kl = kiv::platform::kivlogger;

// Handler behind the stub server, with fixed answers for item lookups and a record of the metrics
// it gets. ShellToSyncNull supplies empty bodies for the other methods.
class ItemLookupSync : public ShellToSyncNull {
 public:
  int64_t getInodeIdForKivId(const std::string& kivId, const int32_t) override {
    return kivId == "k40" ? 40 : 0;
  }
  void getItemInfoForKivId(ItemInfo&, const std::string&, const int32_t) override {
    GetItemInfoException e;
    // The generated setters also mark optional fields as set; by plain assignment such a field
    // would be left out of the reply.
    e.__set_errorCode(5);
    e.__set_message("unknown item");
    throw e;
  }
  void sendMetric(const std::string& moduleName, const std::string& metricName,
                  const std::map<std::string, std::string>&) override {
    // The server calls this on a thread of its own while the test reads the list on another.
    std::lock_guard<std::mutex> lock(mutex);
    metrics.push_back(moduleName + "/" + metricName);
  }
  std::mutex mutex;
  std::vector<std::string> metrics;
};

using test::SyncServer;

class EngineIPCTest : public ::testing::Test {
 protected:
  EngineIPCTest() {
    kl::KivLoggerSetObserver([this](int, std::string_view, std::string_view text) {
      // Log lines can come from the client's thread as well as from the test's.
      std::lock_guard<std::mutex> lock(mutex_);
      log_.emplace_back(text);
    });
  }
  // The observer holds this, so it must be gone before log_ and mutex_ are destroyed.
  ~EngineIPCTest() override { kl::KivLoggerSetObserver(nullptr); }
  bool loggedStartingWith(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    // rfind with position 0 tries only the start of the line, so a match further along does not
    // count.
    return std::any_of(log_.begin(), log_.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  // The order of the members matters: containerEnv_ takes its value from container_, and on
  // destruction the variable is restored before the directory goes.
  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  std::shared_ptr<ItemLookupSync> stub_ = std::make_shared<ItemLookupSync>();
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(EngineIPCTest, ConnectsToTheSocketTheGroupDefaultsName) {
  auto group = kp::UserDefaults::groupSuite("Q5RT8N2VXL.k");
  {
    // The server is started before the client is built, as connected() is checked right after
    // construction.
    SyncServer sync(container_.path() / "s", stub_);
    EngineIPC engine({}, "Kiv Drive");
    EXPECT_TRUE(engine.connected());
  }
  // By now the server on "s" is gone, so the second connection can succeed only through the
  // prefixed name.
  group->set("productName", kp::Value("Kiv Drive"));
  {
    SyncServer sync(container_.path() / ".Kiv Drive_s", stub_);
    EngineIPC engine({}, "Kiv Drive");
    EXPECT_TRUE(engine.connected());
  }
}

TEST_F(EngineIPCTest, CallsForwardTheirResultsAndFailuresUnchanged) {
  SyncServer sync(container_.path() / "s", stub_);
  EngineIPC engine({}, "Kiv Drive");
  ASSERT_TRUE(engine.connected());
  EXPECT_EQ(engine.getInodeIdForKivId("k40", 0), 40);
  ItemInfo info;
  try {
    engine.getItemInfoForKivId(info, "k1", 0);
    ADD_FAILURE() << "no error";
  } catch (const GetItemInfoException& e) {
    EXPECT_EQ(e.message, "unknown item");
    EXPECT_EQ(e.errorCode, 5);
    // As an error value its code is the class's, not its errorCode field.
    const auto value = shellErrorValue(e);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->domain(), "KivIPCSync_shellErrorDomain");
    EXPECT_EQ(value->code(), -60001);
  }
  // The code follows the exception's type: -60001 for GetItemInfoException, -60000 for
  // AjaxException. An FpeError does not come from this interface and gives no value.
  EXPECT_EQ(shellErrorValue(AjaxException())->code(), -60000);
  EXPECT_FALSE(shellErrorValue(FpeError::serverUnreachable()));
  engine.sendMetric("FPE_IPC_ERROR", {{"method", "getItem(_:)"}}, "/src/FileProviderExt/ItemManager.swift");
  // A call after the one-way metric still gets its own reply.
  EXPECT_EQ(engine.getInodeIdForKivId("k40", 0), 40);
  {
    // The lookup just before travelled over the same connection after the metric, so its reply
    // means that the metric has already been recorded.
    std::lock_guard<std::mutex> lock(stub_->mutex);
    EXPECT_THAT(stub_->metrics, ::testing::ElementsAre("ItemManager/FPE_IPC_ERROR"));
  }

  // Once the client is shut down, the same failure shows in two ways: the metric is dropped with a
  // log line, the lookup throws.
  engine.shutdown();
  engine.sendMetric("FPE_IPC_ERROR", {}, __FILE__);
  EXPECT_TRUE(loggedStartingWith("Failed to send metric FPE_IPC_ERROR: "));
  EXPECT_THROW(engine.getInodeIdForKivId("k40", 0), FpeError);
}

}  // namespace
}  // namespace kiv::extension
