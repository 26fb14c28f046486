// The sync application's answers over a real socket: the generated SyncToShell client plays the
// sync application against the extension's server.
#include "FileProviderExt/enginetofpeservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kivlogger/kivlogger.h"
#include "shared/IPC/ipctransport.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

namespace kl = kiv::platform::kivlogger;

// Stands in for the extension's delegate and turns each answer into one line of text that ends
// with the name of the thread it ran on, so a single comparison checks both the arguments and the
// queue. Answers may arrive on several threads at once, hence the lock around the list.
class Recorder : public EngineToFpeDelegate {
 public:
  void returnSearch(int32_t requestId, const ResolvedSearchResults& searchResults) override {
    // Waits before recording, so a held search answer is missing from calls() until the test
    // fulfils the promise. A test that leaves the gate null gets no wait.
    if (gate) {
      gate->wait();
    }
    record("returnSearch " + std::to_string(requestId) + " code " + std::to_string(searchResults.code));
  }
  void returnEnsureItemExistsForSearch(int64_t requestId, int32_t code) override {
    record("returnEnsureItemExistsForSearch " + std::to_string(requestId) + " " + std::to_string(code));
  }
  void returnThumbnail(const std::string& requestID, const FileInfo& itemID, int64_t size,
                       const ThumbnailResponse& thumbnail) override {
    record("returnThumbnail " + requestID + " " + std::to_string(itemID.inodeId) + " " +
           std::to_string(size) + " " + std::to_string(thumbnail.status));
  }
  // Returns a copy made under the lock, so a test can poll and compare while callbacks still
  // append.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::shared_ptr<std::shared_future<void>> gate;

 private:
  void record(const std::string& call) {
    // Zeroed, so the text stays terminated even if the lookup writes nothing. The name has to be
    // read here, on the thread that makes the callback.
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call + " on " + name);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class EngineToFpeServiceTest : public ::testing::Test {
 protected:
  EngineToFpeServiceTest() {
    // The observer captures this fixture and may be called from service threads, so log_ is
    // written under logMutex_.
    kl::KivLoggerSetObserver([this](int, std::string_view, std::string_view text) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.emplace_back(text);
    });
  }
  // Removed before the members are destroyed; a later log line would otherwise reach a dead log_.
  ~EngineToFpeServiceTest() override { kl::KivLoggerSetObserver(nullptr); }
  // Counts lines equal to the whole text, not lines that merely contain it.
  int logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex_);
    return static_cast<int>(std::count(log_.begin(), log_.end(), text));
  }
  // The sync application's end of the channel.
  struct Peer {
    // Opening connects at once, so a Peer can be made only after the service has started listening
    // on the socket.
    explicit Peer(const std::filesystem::path& socket) : channel(ipc::createClient(socket.string())) {
      channel.transport->open();
      client = std::make_unique<SyncToShellClient>(channel.protocol);
    }
    ipc::ClientChannel channel;
    // Declared after the channel, so the client is destroyed before the channel whose protocol it
    // uses.
    std::unique_ptr<SyncToShellClient> client;
  };
  std::filesystem::path socket() const { return container_.path() / ".Kiv_EngineToFpe"; }

  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  // Reads container_ in its initialiser, so it must stay declared after it.
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(EngineToFpeServiceTest, AnswersAreRepliedAtOnceAndReachTheDelegateOnTheGlobalQueue) {
  auto delegate = std::make_shared<Recorder>();
  std::promise<void> open;
  delegate->gate = std::make_shared<std::shared_future<void>>(open.get_future().share());
  auto service = EngineToFpeService::start(delegate, "Kiv Drive");
  ASSERT_TRUE(service);
  Peer peer(socket());

  ResolvedSearchResults results;
  results.__set_code(2);
  // The delegate holds this answer, yet the call returns: the reply does not wait for it.
  peer.client->returnSearch(5, results);
  // 1LL << 33 is 8589934592, which does not fit in 32 bits; a request id cut short on the way
  // would change the expected text.
  peer.client->returnEnsureItemExistsForSearch(1LL << 33, 0);
  FileInfo item;
  item.__set_inodeId(40);
  ThumbnailResponse thumbnail;
  thumbnail.__set_status(1);
  peer.client->returnThumbnail("r-1", item, 256, thumbnail);
  // Two answers arrive while the first is still held, which shows that one blocked delegate call
  // does not hold up the others. It also leaves their order open, hence the unordered match below.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return delegate->calls().size() == 2; }));
  open.set_value();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return delegate->calls().size() == 3; }));
  EXPECT_THAT(delegate->calls(),
              ::testing::UnorderedElementsAre("returnSearch 5 code 2 on kiv-dispatch",
                                              "returnEnsureItemExistsForSearch 8589934592 0 on kiv-dispatch",
                                              "returnThumbnail r-1 40 256 1 on kiv-dispatch"));
}

TEST_F(EngineToFpeServiceTest, AReleasedDelegateLogsIgnoringForEachAnswer) {
  auto delegate = std::make_shared<Recorder>();
  auto service = EngineToFpeService::start(delegate, "Kiv Drive");
  ASSERT_TRUE(service);
  // Drops the test's reference before any answer is sent. The lines expected below appear only if
  // the service does not keep the delegate alive.
  delegate.reset();
  Peer peer(socket());
  peer.client->returnSearch(1, {});
  peer.client->returnEnsureItemExistsForSearch(2, 3);
  peer.client->returnThumbnail("r", {}, 0, {});
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    return logged("Ignoring returnSearch(_:searchResults:)") == 1 &&
           logged("Ignoring returnEnsureItemExists(forSearch:code:)") == 1 &&
           logged("Ignoring returnThumbnail(_:itemID:size:thumbnail:)") == 1;
  }));
}

}  // namespace
}  // namespace kiv::extension
