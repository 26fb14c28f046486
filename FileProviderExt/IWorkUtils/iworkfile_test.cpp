/*
 * Checks the document object at two levels. The first tests build it without a proxy and look only
 * at how the string map is read. The fixture tests run it against a real engine proxy connected to
 * a simulated host whose answers, clock and network state the test controls. Answers are queued
 * before the call that consumes them, and the host's record of requests shows whether a result
 * came from the cache or from a new request.
 */
#include "FileProviderExt/IWorkUtils/iworkfile.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FileProviderExt/IWorkUtils/iworktestsupport.h"

namespace kiv::extension {
namespace {

using test::CollabSync;
using namespace std::chrono_literals;

// Uses no proxy, which is enough because reading the map and the getters make no collaboration
// call. Owner and user share one id here so that the role comes out as Owner.
TEST(IWorkFileData, ReadsTheFileInfoMap) {
  test::LogLines log;
  const CollabDictionary complete = {{"kivId", "k1"},
                                     {"isShared", "1"},
                                     {"checksum", "c"},
                                     {"ownerId", "owner-1"},
                                     {"ownerName", "A"},
                                     {"userId", "owner-1"},
                                     {"hasReadWritePermissions", "0"},
                                     {"isAccessibleViaSharedLink", "1"}};
  const auto file = std::make_shared<IWorkFile>(CollabFileInfo(), complete, nullptr);
  EXPECT_TRUE(file->hasCompleteFileInfo());
  EXPECT_EQ(file->documentIdentifier(), "k1");
  EXPECT_TRUE(file->isShared());
  EXPECT_FALSE(file->hasReadWritePermissions());
  EXPECT_TRUE(file->isAccessibleViaSharedLink());
  EXPECT_EQ(file->currentUserRole(), IWorkFile::SharedItemRole::Owner);
  EXPECT_EQ(file->fileProviderIdentifier(), "com.kiv.drive");
  EXPECT_EQ(file->collabEnv(), "prod");
  EXPECT_FALSE(log.contains("owner-1"));  // user ids are masked in the log

  // Nine entries, with all eight expected ones among them: the size comparison alone makes this
  // incomplete.
  auto extra = complete;
  extra["more"] = "x";
  EXPECT_FALSE(std::make_shared<IWorkFile>(CollabFileInfo(), extra, nullptr)->hasCompleteFileInfo());
  auto missing = complete;
  missing.erase("ownerName");
  EXPECT_FALSE(std::make_shared<IWorkFile>(CollabFileInfo(), missing, nullptr)->hasCompleteFileInfo());

  // "true" is not an accepted boolean, so it reads as false and is logged as an error. With both
  // ids missing the role falls back to Participant.
  const auto odd =
      std::make_shared<IWorkFile>(CollabFileInfo(), CollabDictionary{{"isShared", "true"}}, nullptr);
  EXPECT_FALSE(odd->isShared());
  EXPECT_TRUE(log.contains("Object at isShared is not a stringified boolean"));
  EXPECT_EQ(odd->currentUserRole(), IWorkFile::SharedItemRole::Participant);
}

// Covers no name, one word, several words with a double blank, a tab as separator and blanks only.
// The double blank must not produce an empty component.
TEST(IWorkFileData, OwnerNameComponents) {
  const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
      {std::nullopt, {}},
      {"Ada", {"Ada"}},
      {"Ada  Byron King", {"Ada", "Byron King"}},
      {"Ada\tKing", {"Ada", "King"}},
      {"   ", {}},
  };
  for (const auto& [name, components] : cases) {
    CollabDictionary info;
    // A case without a name leaves the key out of the map, which differs from the blank name in
    // the last case, although both give an empty list.
    if (name) {
      info["ownerName"] = *name;
    }
    EXPECT_EQ(std::make_shared<IWorkFile>(CollabFileInfo(), info, nullptr)->ownerNameComponents(), components)
        << name.value_or("nil");
  }
}

// "12x" fails on its trailing letter and the empty text for lack of digits. The URL passes with
// its %20 escape, while "not a url" fails at its first space.
TEST(IWorkFileData, DictionaryReaders) {
  const CollabDictionary d = {{"n", "7200"},          {"f", "1.5"},  {"neg", "-3"},
                              {"bad", "12x"},         {"empty", ""}, {"url", "https://kiv.example/a?b=c%20d"},
                              {"notUrl", "not a url"}};
  EXPECT_EQ(getNSNumberValueFromDictionaryKey(d, "n"), 7200.0);
  EXPECT_EQ(getNSNumberValueFromDictionaryKey(d, "f"), 1.5);
  EXPECT_EQ(getNSNumberValueFromDictionaryKey(d, "neg"), -3.0);
  EXPECT_FALSE(getNSNumberValueFromDictionaryKey(d, "bad"));
  EXPECT_FALSE(getNSNumberValueFromDictionaryKey(d, "empty"));
  EXPECT_FALSE(getNSNumberValueFromDictionaryKey(d, "none"));
  EXPECT_EQ(getURLFromDictionaryKey(d, "url"), "https://kiv.example/a?b=c%20d");
  EXPECT_FALSE(getURLFromDictionaryKey(d, "notUrl"));
  EXPECT_FALSE(getURLFromDictionaryKey(d, "empty"));
}

// Collects the handler's five arguments and the progress object that the call itself returns, so a
// test can check both sides of one token call.
struct TokenAnswer {
  std::optional<std::string> fileProviderIdentifier, documentIdentifier, accessToken;
  std::optional<IWorkFile::Clock::time_point> expirationDate;
  std::optional<FpeError> error;
  std::shared_ptr<kp::Progress> progress;
};

class IWorkFileProtocolTest : public ::testing::Test {
 protected:
  // The map holds only the id, so the document starts with a known cloud id but no expiry, and the
  // first token call has to send a request. The proxy takes the host's clock, which is what lets
  // advance() age a token.
  IWorkFileProtocolTest() {
    proxy_ = std::make_shared<IWorkEngineProxy>(
        host_.ipcManager, kp::net::Reachability::forInternetConnection(), host_.clock());
    file_ =
        std::make_shared<IWorkFile>(test::collabFileInfo(40), CollabDictionary{{"kivId", "kiv-1"}}, proxy_);
  }

  // Turns the callback into a blocking call. The promise is held by a shared_ptr because
  // std::function needs a copyable callable, which a promise is not. A second call of the handler
  // would make set_value throw.
  TokenAnswer token() {
    auto promise = std::make_shared<std::promise<TokenAnswer>>();
    auto progress = file_->fetchCollaborationToken(
        [promise](auto fpId, auto docId, auto accessToken, auto expiration, auto error) {
          promise->set_value({fpId, docId, accessToken, expiration, error, nullptr});
        });
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(kiv::test::kWaitTimeout), std::future_status::ready);
    auto answer = future.get();
    // Filled in afterwards because the handler can run before fetchCollaborationToken has returned
    // its progress.
    answer.progress = progress;
    return answer;
  }
  // The data travels in the second of two responses; the failure tests queue a single response
  // instead. Has to be called before token() whenever that call is expected to go past the cache.
  void answerToken(std::map<std::string, std::string> data) {
    host_.sync->answerNext({CollabSync::response(1), CollabSync::response(0, std::move(data))});
  }
  // Counts the token requests that reached the sync side. An unchanged count is the proof that a
  // token came from the cache.
  size_t tokenRequests() { return host_.sync->seen("accessToken").size(); }

  // Declared first so that it is destroyed last, after the document and the proxy that were built
  // on it.
  test::CollabHost host_;
  std::shared_ptr<IWorkEngineProxy> proxy_;
  std::shared_ptr<IWorkFile> file_;
};

// The locals are checked straight after the call, which works because the handler runs before the
// method returns.
TEST_F(IWorkFileProtocolTest, VersionOneCapabilities62) {
  std::uint64_t version = 0, capabilities = 0;
  file_->fetchVersionAndCapabilities([&](std::uint64_t v, std::uint64_t c, std::optional<FpeError> error) {
    version = v;
    capabilities = c;
    EXPECT_FALSE(error);
  });
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(capabilities, 62u);
}

// Walks both sides of the refresh margin: a lifetime of 1801 seconds leaves 901 after the first
// step, which is still cached, and 900 after the second, which is not.
TEST_F(IWorkFileProtocolTest, ATokenIsCachedUntil900SecondsBeforeItExpires) {
  answerToken({{"documentIdentifier", "kiv-1"}, {"accessToken", "token-0001"}, {"expiresIn", "1801"}});
  const auto first = token();
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.fileProviderIdentifier, "com.kiv.drive");
  EXPECT_EQ(first.documentIdentifier, "kiv-1");
  EXPECT_EQ(first.accessToken, "token-0001");
  // An exact comparison, possible because the host's clock does not move between the answer and
  // this check.
  EXPECT_EQ(first.expirationDate, host_.now() + 1801s);
  // A request brings back the proxy's progress with 100 units, while the cached path below makes
  // its own with a single, completed unit.
  EXPECT_EQ(first.progress->totalUnitCount(), 100);
  EXPECT_EQ(tokenRequests(), 1u);

  host_.advance(900s);  // expires in 901 s: answered from the cache
  const auto cached = token();
  EXPECT_EQ(cached.accessToken, "token-0001");
  EXPECT_EQ(cached.progress->totalUnitCount(), 1);
  EXPECT_EQ(cached.progress->completedUnitCount(), 1);
  EXPECT_EQ(tokenRequests(), 1u);

  host_.advance(1s);  // expires in 900 s: a new token
  // Without expiresIn the default lifetime of 3500 seconds applies, as the check of the new expiry
  // shows.
  answerToken({{"documentIdentifier", "kiv-1"}, {"accessToken", "token-0002"}});
  const auto renewed = token();
  EXPECT_EQ(renewed.accessToken, "token-0002");
  EXPECT_EQ(renewed.expirationDate, host_.now() + 3500s);
  EXPECT_EQ(tokenRequests(), 2u);
  // The shared prefix covers both tokens, so neither may appear in the log.
  EXPECT_FALSE(host_.log.contains("token-000"));
}

TEST_F(IWorkFileProtocolTest, LifetimeComesFromExpiresInWhenItIsAPositiveNumber) {
  // Only "7200" is used as given. "0" and "-5" are not positive, "soon" is not a number, and "0.5"
  // truncates to zero, so all of these get the default.
  const std::pair<std::optional<std::string>, std::chrono::seconds> cases[] = {
      {std::nullopt, 3500s}, {"0", 3500s}, {"-5", 3500s}, {"soon", 3500s}, {"7200", 7200s}, {"0.5", 3500s}};
  for (const auto& [expiresIn, lifetime] : cases) {
    std::map<std::string, std::string> data = {{"documentIdentifier", "other"}, {"accessToken", "t-12345"}};
    if (expiresIn) {
      data["expiresIn"] = *expiresIn;
    }
    answerToken(data);  // "other" differs from the cloud id: every call asks anew
    EXPECT_EQ(token().expirationDate, host_.now() + lifetime) << expiresIn.value_or("none");
  }
}

TEST_F(IWorkFileProtocolTest, ACloudIdChangeAsksForANewToken) {
  // The 7200 seconds keep the token far from the refresh margin, so only the changed id can cause
  // the second request.
  answerToken({{"documentIdentifier", "kiv-1"}, {"accessToken", "token-0001"}, {"expiresIn", "7200"}});
  token();
  {
    std::lock_guard<std::mutex> lock(host_.sync->mutex);
    host_.sync->kivId = "kiv-2";
  }
  answerToken({{"documentIdentifier", "kiv-2"}, {"accessToken", "token-0002"}, {"expiresIn", "7200"}});
  EXPECT_EQ(token().accessToken, "token-0002");
  EXPECT_EQ(tokenRequests(), 2u);
}

// Compares the two kinds of failure: a document that no longer exists loses its id as well and
// reports no error, while other errors clear just the token and expiry and are reported.
TEST_F(IWorkFileProtocolTest, FailuresClearTheCache) {
  answerToken({{"documentIdentifier", "kiv-1"}, {"accessToken", "token-0001"}, {"expiresIn", "7200"}});
  token();
  // A document that no longer exists: everything cleared, no error.
  host_.advance(7000s);
  // Advancing 7000 of 7200 seconds leaves 200, below the margin, so the call sends a request and
  // meets this failure. The proxy turns it into the file-does-not-exist error, which the document
  // does not pass on.
  host_.sync->answerNext({CollabSync::response(2, {}, 4)});
  const auto gone = token();
  EXPECT_FALSE(gone.error);
  EXPECT_EQ(gone.fileProviderIdentifier, "com.kiv.drive");
  EXPECT_FALSE(gone.documentIdentifier || gone.accessToken || gone.expirationDate);

  // Another failure keeps the document's id and reports the error.
  answerToken({{"documentIdentifier", "kiv-1"}, {"accessToken", "token-0003"}, {"expiresIn", "7200"}});
  // No time has passed since the failure, yet this call sends a request, because the failure left
  // no expiry in the cache.
  token();
  host_.advance(7000s);
  host_.sync->answerNext({CollabSync::response(2, {}, 3)});
  const auto failed = token();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code(), kURLErrorNotConnectedToInternet);
  EXPECT_EQ(failed.documentIdentifier, "kiv-1");
  EXPECT_FALSE(failed.accessToken || failed.expirationDate);
}

// The token still has its full lifetime, but the id lookup comes first and throws while offline.
// The caller therefore gets the cached token and the error together, and a progress with no units.
TEST_F(IWorkFileProtocolTest, OfflineAnswersTheCacheWithMinus1009AndNoRequest) {
  answerToken({{"documentIdentifier", "kiv-1"}, {"accessToken", "token-0001"}, {"expiresIn", "7200"}});
  token();
  test::CollabHost::setNetwork("offline");
  const auto offline = token();
  ASSERT_TRUE(offline.error);
  EXPECT_EQ(offline.error->domain(), kURLErrorDomain);
  EXPECT_EQ(offline.error->code(), kURLErrorNotConnectedToInternet);
  EXPECT_EQ(offline.accessToken, "token-0001");
  EXPECT_EQ(offline.progress->totalUnitCount(), 0);
  EXPECT_EQ(tokenRequests(), 1u);
  EXPECT_EQ(host_.sync->seen("getKivId").size(), 1u);  // the offline lookup never reached it
}

TEST_F(IWorkFileProtocolTest, TheEnvironmentTravelsWithTheTokenRequest) {
  // Starts with "dev" because "prod" is the initial value and would pass even if the setter did
  // nothing; going back to "prod" then shows that 0 is honoured. The id "other" never matches the
  // cloud id, so both rounds send a request.
  for (const auto& [type, env] :
       std::vector<std::pair<std::uint64_t, std::string>>{{2, "dev"}, {0, "prod"}}) {
    file_->setEnvironmentType(type);
    answerToken({{"documentIdentifier", "other"}, {"accessToken", "t-12345"}});
    token();
    EXPECT_EQ(host_.sync->seen("accessToken").back(),
              std::string("accessToken ") + IWorkFile::kGrantType + " " + env);
  }
}

TEST_F(IWorkFileProtocolTest, SharingPrivacyAndTheSharingPage) {
  // The flags start as false for this document, so the true values below can only come from this
  // answer.
  host_.sync->answerNext({CollabSync::response(
      0, {{"isShared", "1"}, {"hasReadWritePermissions", "1"}, {"isAccessibleViaSharedLink", "0"}})});
  std::promise<std::optional<FpeError>> shared;
  file_->refreshSharingState([&](std::optional<FpeError> error) { shared.set_value(error); });
  EXPECT_FALSE(shared.get_future().get());
  EXPECT_TRUE(file_->isShared());
  EXPECT_TRUE(file_->hasReadWritePermissions());

  host_.sync->answerNext({CollabSync::response(
      0,
      {{"ownerAllowed", "1"}, {"userAllowed", "0"}, {"privacySettingsURL", "https://kiv.example/privacy"}})});
  std::promise<std::tuple<bool, bool, std::optional<std::string>>> privacy;
  file_->fetchPrivacyState(
      [&](bool owner, bool user, std::optional<std::string> url, std::optional<FpeError>) {
        privacy.set_value({owner, user, url});
      });
  EXPECT_EQ(privacy.get_future().get(),
            std::make_tuple(true, false, std::optional<std::string>("https://kiv.example/privacy")));

  std::optional<std::string> page;
  // The page is checked right after the call, without waiting: the handler has to run before the
  // method returns.
  file_->fetchURLForSharingFile([&](std::optional<std::string> url, std::optional<FpeError> error) {
    page = url;
    EXPECT_FALSE(error);
  });
  EXPECT_EQ(page, "https://kiv.example/share/1");
  {
    std::lock_guard<std::mutex> lock(host_.sync->mutex);
    // The blanks make this text fail the URL check. The handler must still run, with neither a URL
    // nor an error, which is why a separate flag records the call.
    host_.sync->collaboratorsUrl = "no url here";
  }
  bool answered = false;
  file_->fetchURLForSharingFile([&](std::optional<std::string> url, std::optional<FpeError> error) {
    answered = true;
    EXPECT_FALSE(url || error);
  });
  EXPECT_TRUE(answered);

  file_->documentIsInUse(30);
  // The local end time is set when the call returns, whereas the notice to the sync side arrives
  // later and is therefore polled for.
  EXPECT_EQ(file_->documentIsInUseUntil(), host_.now() + 30s);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return host_.sync->seen("inUse 30").size() == 1; }));
}

// Answers update the sharing flags on the proxy's queue while connections read them.
TEST_F(IWorkFileProtocolTest, AnswersAndReadersMeetUnderTheLock) {
  // Only isShared is sent, so the other two flags are read as false from this answer.
  host_.sync->answerNext({CollabSync::response(0, {{"isShared", "1"}})});
  std::atomic<bool> done{false};
  // The values read are not checked. The loop exists to overlap with the updates, so that an
  // access without the lock is a data race that a thread sanitizer can report.
  std::thread reader([&] {
    while (!done.load()) {
      (void)file_->isShared();
      (void)file_->documentIdentifier();
      (void)file_->hasReadWritePermissions();
    }
  });
  std::promise<void> refreshed;
  file_->refreshSharingState([&](std::optional<FpeError>) { refreshed.set_value(); });
  refreshed.get_future().wait();
  // The token answer writes the document id, the other guarded value that the reader loop keeps
  // reading.
  answerToken({{"documentIdentifier", "kiv-1"}, {"accessToken", "t-12345"}});
  token();
  // Has to come before join(), because the reader leaves its loop only when it sees this flag.
  done.store(true);
  reader.join();
  EXPECT_TRUE(file_->isShared());
}

}  // namespace
}  // namespace kiv::extension
