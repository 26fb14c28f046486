// The sync application's receiver frame: readiness, the status calls and the item types the File
// Provider receiver creates.
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"

#include <gtest/gtest.h>

#include <boost/thread/future.hpp>
#include <functional>

#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"

namespace kiv {
namespace {

class FpeEngineIpcReceiverTest : public ::testing::Test, protected test::FpeEngineIpcReceiverFixture {
 protected:
  FpeEngineIpcReceiverTest() { buildEngine(); }
};

TEST_F(FpeEngineIpcReceiverTest, EngineReadyHandsTheUserNameToStartUpOnce) {
  boost::unique_future<AppInfo> ready = engineParts->appInfoPromise.get_future();
  AppInfo info;
  info.__set_userName("ana");
  engine().engineReady(info);
  ASSERT_TRUE(ready.is_ready());
  EXPECT_EQ(ready.get().userName, "ana");

  // The second finds the promise kept; the processor drops the error of a one-way call.
  AppInfo other;
  other.__set_userName("bob");
  EXPECT_THROW(engine().engineReady(other), boost::promise_already_satisfied);
}

TEST_F(FpeEngineIpcReceiverTest, OnlineStatusIsLoggedByNameAndStatusCallsAreRefused) {
  engine().onlineStatus(OnlineStatus::OFFLINE);
  engine().onlineStatus(OnlineStatus::ONLINE);
  EXPECT_EQ(logs.count("online status: OFFLINE"), 1);
  EXPECT_EQ(logs.count("online status: ONLINE"), 1);

  for (auto call : {std::function<void()>([&] { engine().syncingStatus(SyncingStatus::SYNCED); }),
                    std::function<void()>([&] { engine().problemStatus(ProblemStatus::PROBLEM); })}) {
    try {
      call();
      ADD_FAILURE() << "a status call was accepted";
    } catch (const FSOperationException& e) {
      EXPECT_EQ(e.errorCode, FSErrorCode::NOT_IMPLEMENTED);
    }
  }
}

}  // namespace
}  // namespace kiv
