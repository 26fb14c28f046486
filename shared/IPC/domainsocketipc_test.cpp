#include "shared/IPC/domainsocketipc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TarnelToSync.h"
#include "platform/foundation/socket.h"
#include "testing/support/testsupport.h"

namespace {

using kiv::ipc::DomainSocketIPC;
using kiv::ipc::IPCError;

// A generated client over the channel the transport opened.
struct ChannelClient {
  explicit ChannelClient(kiv::ipc::ClientChannel c) : channel(std::move(c)), client(channel.protocol) {}
  kiv::ipc::ClientChannel channel;
  kiv::TarnelToSyncClient client;
};
using Link = DomainSocketIPC<ChannelClient>;

class EchoHandler : public kiv::TarnelToSyncNull {
 public:
  // A reply longer than the 512 bytes an end-of-stream reader might drop.
  void getKivId(std::string& result, const int64_t inodeId, const ::ItemType::type) override {
    result = std::to_string(inodeId) + std::string(2000, 'k');
  }
  int32_t getSyncPid() override { return ++pidCalls; }
  std::atomic<int> pidCalls{0};
};

// What the transport told its delegate, and on which thread.
class RecordingDelegate : public kiv::ipc::DomainSocketIPCDelegate {
 public:
  void domainSocketIPC(kiv::ipc::DomainSocketIPCCore&, const std::optional<IPCError>& error) override {
    std::lock_guard<std::mutex> lock(mutex);
    ends.push_back(error);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  bool waitForEnds(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kiv::test::kWaitTimeout, [&] { return ends.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<IPCError>> ends;
  std::vector<std::thread::id> threads;
};

std::shared_ptr<kiv::TarnelToSyncProcessor> echoProcessor(std::shared_ptr<EchoHandler> handler) {
  return std::make_shared<kiv::TarnelToSyncProcessor>(std::move(handler));
}

// A listener that accepts one connection and leaves it to the test: never reads, never answers.
class SilentPeer {
 public:
  explicit SilentPeer(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_un address = kp::unixAddress(path);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0) {
      throw std::runtime_error("listen");
    }
    accepted_ = std::async(std::launch::async, [this] { return ::accept(fd_, nullptr, nullptr); });
  }
  ~SilentPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  int accepted() { return accepted_.get(); }

 private:
  int fd_;
  std::future<int> accepted_;
};

struct DomainSocketIPCTest : ::testing::Test {
  kiv::test::TempDir dir;
  std::string aPath = (dir / ".Kiv_UIServer").string();
  std::string bPath = (dir / ".Kiv_EngineServer").string();
  std::shared_ptr<EchoHandler> aHandler = std::make_shared<EchoHandler>();
  std::shared_ptr<EchoHandler> bHandler = std::make_shared<EchoHandler>();
  std::shared_ptr<RecordingDelegate> aDelegate = std::make_shared<RecordingDelegate>();
};

}  // namespace

TEST_F(DomainSocketIPCTest, BothSidesCallOverOneSharedConnectionAndRepliesStayWhole) {
  auto b = std::make_unique<Link>(aPath, bPath, echoProcessor(bHandler));
  Link a(bPath, aPath, echoProcessor(aHandler));
  a.setDelegate(aDelegate);

  // Concurrent first users wait for one connection and share its client.
  std::vector<std::future<std::shared_ptr<ChannelClient>>> users;
  for (int i = 0; i < 4; ++i) {
    users.push_back(std::async(std::launch::async, [&] { return a.client(); }));
  }
  std::set<ChannelClient*> clients;
  for (auto& user : users) {
    clients.insert(user.get().get());
  }
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_NE(*clients.begin(), nullptr);

  // The watcher of the connection's end runs the whole time and takes none of the replies' bytes.
  auto client = a.client();
  for (int i = 0; i < 200; ++i) {
    std::string id;
    client->client.getKivId(id, i, ::ItemType::FILE);
    ASSERT_EQ(id, std::to_string(i) + std::string(2000, 'k'));
  }
  EXPECT_EQ(b->client()->client.getSyncPid(), 1);
  EXPECT_EQ(aHandler->pidCalls, 1);

  // The peer going away ends the stream in order.
  b.reset();
  ASSERT_TRUE(aDelegate->waitForEnds(1));
  EXPECT_FALSE(aDelegate->ends[0].has_value());
}

TEST_F(DomainSocketIPCTest, NoPeerIsReportedOnTheCallersThreadAndALaterCallTriesAgain) {
  Link a(bPath, aPath, echoProcessor(aHandler));
  a.setDelegate(aDelegate);
  EXPECT_EQ(a.client(), nullptr);
  ASSERT_EQ(aDelegate->ends.size(), 1u);
  ASSERT_TRUE(aDelegate->ends[0].has_value());
  EXPECT_EQ(aDelegate->threads[0], std::this_thread::get_id());

  Link b(aPath, bPath, echoProcessor(bHandler));
  ASSERT_NE(a.client(), nullptr);
  EXPECT_EQ(a.client()->client.getSyncPid(), 1);
}

TEST_F(DomainSocketIPCTest, ABrokenStreamIsAnError) {
  {
    // The peer closes with our call unread: the connection is reset, not ended.
    SilentPeer peer(bPath);
    Link a(bPath, aPath, echoProcessor(aHandler));
    a.setDelegate(aDelegate);
    auto client = a.client();
    ASSERT_NE(client, nullptr);
    client->client.tarnelReady(kiv::TarnelInfo());
    const int accepted = peer.accepted();
    ASSERT_TRUE(kiv::test::waitUntil([&] {
      int waiting = 0;
      return ::recv(accepted, &waiting, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }));
    ::close(accepted);
    ASSERT_TRUE(aDelegate->waitForEnds(1));
    ASSERT_TRUE(aDelegate->ends[0].has_value());
    EXPECT_EQ(aDelegate->ends[0]->code, ECONNRESET);
  }
}

TEST_F(DomainSocketIPCTest, ServerLeavesWhatIsNotAStaleSocketOfOurs) {
  std::ofstream(aPath) << "keep";
  EXPECT_THROW(Link(bPath, aPath, echoProcessor(aHandler)), std::runtime_error);
  EXPECT_EQ(kiv::test::readFile(aPath), "keep");
  std::filesystem::remove(aPath);
  { Link first(bPath, aPath, echoProcessor(aHandler)); }
  Link second(bPath, aPath, echoProcessor(aHandler));  // the first one's file is replaced
  EXPECT_EQ(std::filesystem::status(aPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}
