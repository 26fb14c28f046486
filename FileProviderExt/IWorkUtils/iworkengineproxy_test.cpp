/*
 * Checks the proxy against a scripted sync application: polling to a final answer, the mapping of
 * error codes, being offline, a stopped peer and the time limit, followed by the log texts. Tests
 * script the answers, start a token request and read its outcome through a future. The proxy runs
 * on the host's clock, so the time limit is reached by moving that clock, while the polling itself
 * runs in real time.
 */
#include "FileProviderExt/IWorkUtils/iworkengineproxy.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/IWorkUtils/collablogtext.h"
#include "FileProviderExt/IWorkUtils/iworktestsupport.h"

namespace kiv::extension {
namespace {

using Data = IWorkEngineProxy::Data;
using test::CollabSync;

// What a completion handler was given. A success may leave both empty, so tests check each one.
struct Outcome {
  std::optional<Data> data;
  std::optional<FpeError> error;
};

class IWorkEngineProxyTest : public ::testing::Test {
 protected:
  // Made with make_shared because polling needs weak_from_this() to find an owner.
  std::shared_ptr<IWorkEngineProxy> makeProxy() {
    return std::make_shared<IWorkEngineProxy>(host_.ipcManager,
                                              kp::net::Reachability::forInternetConnection(), host_.clock());
  }
  // Starts a token request; the future holds its one outcome.
  std::future<Outcome> requestToken(IWorkEngineProxy& proxy,
                                    std::shared_ptr<kp::Progress>* progress = nullptr) {
    // Shared because std::function needs a copyable callable and a promise can only be moved. A
    // second completion would also show up, since set_value() throws when the value is already
    // set.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto started =
        proxy.getCollabAccessToken(test::collabFileInfo(40), IWorkFileGrant, "prod",
                                   [promise](std::optional<Data> data, std::optional<FpeError> error) {
                                     promise->set_value({std::move(data), std::move(error)});
                                   });
    if (progress) {
      *progress = started;
    }
    return promise->get_future();
  }
  static Outcome await(std::future<Outcome>& outcome) {
    // EXPECT rather than ASSERT, as gtest's fatal checks return nothing and this function has a
    // result.
    EXPECT_EQ(outcome.wait_for(kiv::test::kWaitTimeout), std::future_status::ready);
    return outcome.get();
  }

  static constexpr char IWorkFileGrant[] = "urn:kiv:params:oauth:grant-type:iwork-token-exchange";
  test::CollabHost host_;
};

// The first answer, code 1, leaves the request pending and the second, code 0, ends it, so exactly
// two polls are expected. The caller must get the token whole while the log shows just its tail.
TEST_F(IWorkEngineProxyTest, PollsUntilTheFinalAnswerAndMasksTheToken) {
  host_.sync->answerNext(
      {CollabSync::response(1), CollabSync::response(0, {{"accessToken", "secret-token-WXYZ"}})});
  const auto proxy = makeProxy();
  std::shared_ptr<kp::Progress> progress;
  auto outcome = requestToken(*proxy, &progress);
  const auto result = await(outcome);
  ASSERT_TRUE(result.data);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.data->at("accessToken"), "secret-token-WXYZ");
  EXPECT_EQ(progress->completedUnitCount(), 100);
  EXPECT_EQ(host_.sync->seen("getResponse 7").size(), 2u);
  EXPECT_EQ(host_.sync->seen("accessToken"),
            (std::vector<std::string>{std::string("accessToken ") + IWorkFileGrant + " prod"}));
  // The handler runs inside the poll, before the queue notes that nothing is pending, so that log
  // line may come after the outcome and has to be waited for.
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return host_.log.count("No pending requests, polling suspended.") == 1; }));
  EXPECT_TRUE(host_.log.contains("accessToken = ---WXYZ"));
  EXPECT_FALSE(host_.log.contains("secret-token"));
  EXPECT_EQ(proxy->pendingRequestCount(), 0u);
}

TEST_F(IWorkEngineProxyTest, FailedAnswersCompleteWithTheirErrors) {
  struct Case {
    int32_t errorCode;
    std::string domain;
    int64_t code;
  };
  // Covers each mapped code, and 7 and 0 for the default. Code 0 matters because a failed answer
  // may carry no error code; it must still end in an error.
  const Case cases[] = {
      {3, kURLErrorDomain, kURLErrorNotConnectedToInternet},
      {4, kURLErrorDomain, kURLErrorFileDoesNotExist},
      {5, kURLErrorDomain, kURLErrorNotConnectedToInternet},
      {6, "NSCocoaErrorDomain", kCocoaErrorUserCancelled},
      {7, kURLErrorDomain, kURLErrorUnknown},
      {0, kURLErrorDomain, kURLErrorUnknown},
  };
  // One proxy serves all the cases in turn, so polling also has to start again after it was
  // suspended.
  const auto proxy = makeProxy();
  for (const auto& c : cases) {
    host_.sync->answerNext({CollabSync::response(2, {}, c.errorCode)});
    auto outcome = requestToken(*proxy);
    const auto result = await(outcome);
    ASSERT_TRUE(result.error) << c.errorCode;
    EXPECT_EQ(result.error->domain(), c.domain) << c.errorCode;
    EXPECT_EQ(result.error->code(), c.code) << c.errorCode;
    EXPECT_FALSE(result.data);
  }
}

TEST_F(IWorkEngineProxyTest, OfflineFailsAtOnceWithoutCallingTheSyncApplication) {
  test::CollabHost::setNetwork("offline");
  const auto proxy = makeProxy();
  std::shared_ptr<kp::Progress> progress;
  auto outcome = requestToken(*proxy, &progress);
  // A wait of zero proves that the handler ran inside the starting call, not in a later poll.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // before the return
  const auto result = outcome.get();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain(), kURLErrorDomain);
  EXPECT_EQ(result.error->code(), kURLErrorNotConnectedToInternet);
  EXPECT_EQ(progress->completedUnitCount(), 100);
  try {
    proxy->getKivId(test::collabFileInfo(40));
    ADD_FAILURE() << "no error offline";
  } catch (const FpeError& error) {
    EXPECT_EQ(error.code(), kURLErrorNotConnectedToInternet);
  }
  // The peer's record of calls is read under its mutex. It must be empty, for both the request and
  // the direct call stop at the reachability check.
  std::lock_guard<std::mutex> lock(host_.sync->mutex);
  EXPECT_TRUE(host_.sync->calls.empty());
}

// The same cause is reported in two ways: the request turns it into a URL timeout, -1001, while
// the direct call keeps the file provider's -1004.
TEST_F(IWorkEngineProxyTest, WithoutTheSyncApplicationRequestsTimeOutAndDirectCallsAreUnreachable) {
  host_.stopSync();
  const auto proxy = makeProxy();
  auto outcome = requestToken(*proxy);
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto result = outcome.get();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain(), kURLErrorDomain);
  EXPECT_EQ(result.error->code(), kURLErrorTimedOut);
  try {
    proxy->getFileInfo(test::collabFileInfo(40), true);
    ADD_FAILURE() << "no error without the sync application";
  } catch (const FpeError& error) {
    EXPECT_EQ(error.domain(), "NSFileProviderErrorDomain");
    EXPECT_EQ(error.code(), -1004);
  }
}

TEST_F(IWorkEngineProxyTest, ARequestWithoutAFinalAnswerEndsAfterTheBound) {
  host_.sync->answerNext({CollabSync::response(1)});
  const auto proxy = makeProxy();
  auto outcome = requestToken(*proxy);
  // A second poll shows that the non-final answer did not end the request; the check after it
  // confirms that no outcome was delivered.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return host_.sync->seen("getResponse 7").size() >= 2; }));
  EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Moves the clock by exactly the limit, which is enough because the bound is inclusive. The next
  // poll then gives up.
  host_.advance(IWorkEngineProxy::kMaxPendingTime);
  const auto result = await(outcome);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code(), kURLErrorTimedOut);
  EXPECT_EQ(proxy->pendingRequestCount(), 0u);
}

TEST(CollabLogText, SecretsShowOnlyTheirLastFourCharacters) {
  // Four characters are the edge: "abcd" is hidden whole, while "abcde" shows its last four.
  const std::pair<std::string, std::string> cases[] = {
      {"", "---"}, {"abcd", "---"}, {"abcde", "---bcde"}, {"token-1234", "---1234"}};
  for (const auto& [secret, shown] : cases) {
    EXPECT_EQ(maskedForLog(secret), shown) << secret;
  }
  EXPECT_EQ(describeCollabData({}), "{}");
  // The entries come in the map's key order, not the order written here. A three-character token
  // shows no tail, and kivId is not a masked key.
  EXPECT_EQ(describeCollabData({{"accessToken", "abc"}, {"ownerId", "user-5678"}, {"kivId", "k1"}}),
            "{accessToken = ---; kivId = k1; ownerId = ---5678}");
  // Its data was not set, which must print as an empty map.
  CollabResponse empty;
  empty.__set_returnCode(1);
  EXPECT_EQ(describeCollabResponse(empty), "KivIPCCollabResponse: returnCode=1, errorCode=0, data={}");

  AjaxMapFileResponse office;
  office.__set_statusCode(0);
  office.__set_sessionId("session-ABCD");
  office.__set_wopiUserId("wopi-user-EFGH");
  const auto text = describeAjaxMapFileResponse(office);
  EXPECT_NE(text.find("---ABCD"), std::string::npos);
  EXPECT_NE(text.find("---EFGH"), std::string::npos);
  // Finding the masked tail is not enough; the start of each id must be gone as well.
  EXPECT_EQ(text.find("session-"), std::string::npos);
  EXPECT_EQ(text.find("wopi-user"), std::string::npos);
}

}  // namespace
}  // namespace kiv::extension
