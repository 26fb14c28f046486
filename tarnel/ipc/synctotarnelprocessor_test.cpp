// The engine's SyncToTarnel processor over a real socket: every chunk reaches the handler whole
// and alone, whatever size the chunk before it had, and failures reach the peer as the generated
// processor sends them.
#include "tarnel/ipc/synctotarnelprocessor.h"

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/IPC/ipctestsupport.h"
#include "tarnel/ipc/simplelisteningserver.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using namespace kiv::ipc::test;

struct Chunk {
  bool oneWay;
  std::int64_t requestId;
  std::string data;
  std::int64_t offset;
};

// Records every chunk; fails the chunks of request 13 with ITEM_NOT_READY and of request 14 with
// an error that is no FSOperationException.
class ChunkHandler : public SyncToTarnelNull {
 public:
  void sendFileData(const int64_t requestId, const std::string& data, const int64_t offset) override {
    record(false, requestId, data, offset);
  }
  void sendFileDataAsync(const int64_t requestId, const std::string& data, const int64_t offset) override {
    record(true, requestId, data, offset);
  }
  void onlineStatus(const OnlineStatus::type) override { record(false, -1, std::string(), 0); }

  // The most handlers that ran at once.
  int mostAtOnce() const { return mostAtOnce_; }
  // The calls whose handling began.
  int started() const { return started_; }

  std::vector<Chunk> chunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
  }

 private:
  void record(bool oneWay, std::int64_t requestId, const std::string& data, std::int64_t offset) {
    ++started_;
    const int atOnce = ++running_;
    mostAtOnce_ = std::max(mostAtOnce_.load(), atOnce);
    if (requestId == 20) {
      // A slow disk: the calls after it arrive meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      chunks_.push_back({oneWay, requestId, data, offset});
    }
    --running_;
    if (requestId == 13) {
      FSOperationException error;
      error.__set_errorCode(FSErrorCode::ITEM_NOT_READY);
      throw error;
    }
    if (requestId == 14) {
      throw std::runtime_error("the disk went away");
    }
  }

  std::mutex mutex_;
  std::vector<Chunk> chunks_;
  std::atomic<int> started_{0};
  std::atomic<int> running_{0};
  std::atomic<int> mostAtOnce_{0};
};

class SyncToTarnelChunkProcessorTest : public ::testing::Test {
 protected:
  kiv::test::TempDir dir_;
  std::string path_ = (dir_.path() / ".Drive_SyncToTarnel").string();
  std::shared_ptr<ChunkHandler> handler_ = std::make_shared<ChunkHandler>();
  ipc::ServerThread serving_{
      std::make_shared<apache::thrift::server::TSimpleServer>(
          std::make_shared<SyncToTarnelChunkProcessor>(handler_), ipc::createServerTransport(path_),
          ipc::createTransportFactory(), ipc::createProtocolFactory()),
      "ChunkServer"};
};

std::string bytes(std::size_t size, char seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>(seed + i * 7);
  }
  return data;
}

TEST_F(SyncToTarnelChunkProcessorTest, EachChunkArrivesWholeAndAloneWhateverCameBefore) {
  // Larger, smaller, empty and larger again, both ways, so that a chunk lands in a buffer that
  // held a longer or a shorter one.
  const std::vector<Chunk> sent = {
      {false, 1, bytes(300000, 'a'), 0},     {true, 2, bytes(70000, 'b'), 300000},
      {false, 3, std::string(), 370000},     {true, 4, bytes(300001, 'c'), 370000},
      {false, 5, bytes(1, 'd'), 670001},     {true, 6, bytes(2 << 20, 'e'), 670002},
      {false, 7, bytes(65536, 'f'), 1 << 30}};
  {
    TestClient client(path_);
    for (const auto& chunk : sent) {
      if (chunk.oneWay) {
        client.client->sendFileDataAsync(chunk.requestId, chunk.data, chunk.offset);
      } else {
        client.client->sendFileData(chunk.requestId, chunk.data, chunk.offset);
      }
    }
    // A call without its data field after a chunk: it must not see that chunk's bytes.
    const std::string withoutData =
        serializeCall("sendFileDataAsync", [](apache::thrift::protocol::TProtocol& p) {
          p.writeStructBegin("args");
          p.writeFieldBegin("requestId", apache::thrift::protocol::T_I64, 1);
          p.writeI64(8);
          p.writeFieldEnd();
          p.writeFieldBegin("offset", apache::thrift::protocol::T_I64, 3);
          p.writeI64(9);
          p.writeFieldEnd();
          p.writeFieldStop();
          p.writeStructEnd();
        });
    client.channel.transport->write(reinterpret_cast<const std::uint8_t*>(withoutData.data()),
                                    static_cast<std::uint32_t>(withoutData.size()));
    client.channel.transport->flush();
    client.client->onlineStatus(OnlineStatus::ONLINE);  // every call before it was handled
  }
  std::vector<Chunk> got = handler_->chunks();
  ASSERT_EQ(got.size(), sent.size() + 2);
  EXPECT_EQ(got.back().requestId, -1);  // the two-way call came last, as it was sent
  got.pop_back();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("chunk of request " + std::to_string(sent[i].requestId));
    EXPECT_EQ(got[i].oneWay, sent[i].oneWay);
    EXPECT_EQ(got[i].requestId, sent[i].requestId);
    EXPECT_EQ(got[i].offset, sent[i].offset);
    EXPECT_EQ(got[i].data.size(), sent[i].data.size());
    EXPECT_TRUE(got[i].data == sent[i].data);
  }
  EXPECT_EQ(got.back().requestId, 8);
  EXPECT_EQ(got.back().offset, 9);
  EXPECT_EQ(got.back().data.size(), 0u);
}

TEST_F(SyncToTarnelChunkProcessorTest, FailuresReachThePeerAndTheConnectionGoesOn) {
  TestClient client(path_);
  try {
    client.client->sendFileData(13, bytes(100000, 'x'), 0);
    ADD_FAILURE() << "the handler's refusal did not reach the peer";
  } catch (const FSOperationException& e) {
    EXPECT_EQ(e.errorCode, FSErrorCode::ITEM_NOT_READY);
  }
  try {
    client.client->sendFileData(14, bytes(10, 'y'), 0);
    ADD_FAILURE() << "the handler's failure did not reach the peer";
  } catch (const apache::thrift::TApplicationException& e) {
    EXPECT_NE(std::string(e.what()).find("the disk went away"), std::string::npos) << e.what();
  }
  // A one-way call has nobody to tell; the connection serves the next call.
  client.client->sendFileDataAsync(13, bytes(1000, 'z'), 0);
  const std::string last = bytes(5000, 'w');
  client.client->sendFileData(15, last, 7);
  const std::vector<Chunk> got = handler_->chunks();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].requestId, 15);
  EXPECT_TRUE(got[3].data == last);
}

// One-way chunks are handled on the processor's own thread while the next calls arrive: still one
// at a time and in the order sent, a later call of another kind after them, and a chunk the peer
// sent last before it left is handled before the server stops.
TEST(SyncToTarnelChunkProcessorPipeline, ChunksAreHandledInOrderAloneAndBeforeTheServerStops) {
  kiv::test::TempDir dir;
  const std::string path = (dir.path() / "server.sock").string();
  const auto handler = std::make_shared<ChunkHandler>();
  const auto server = std::make_shared<SimpleListeningServer>(
      std::make_shared<SyncToTarnelChunkProcessor>(handler), ipc::createServerTransport(path),
      ipc::createTransportFactory(), ipc::createProtocolFactory());
  std::thread serving([&] { server->serve(); });
  const std::vector<std::int64_t> sent = {20, 21, 20, 13, 22, 20};  // 20 is slow, 13 fails
  {
    TestClient client(path);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      client.client->sendFileDataAsync(sent[i], bytes(100000 + i, 'p'), static_cast<std::int64_t>(i));
    }
    client.client->onlineStatus(OnlineStatus::ONLINE);
    EXPECT_EQ(handler->chunks().size(), sent.size() + 1);      // every chunk before it was handled
    client.client->sendFileDataAsync(20, bytes(10, 'q'), 99);  // and the peer leaves
  }
  ASSERT_TRUE(kiv::test::waitUntil([&] { return handler->started() == static_cast<int>(sent.size()) + 2; }));
  server->stop();
  serving.join();
  const std::vector<Chunk> got = handler->chunks();
  ASSERT_EQ(got.size(), sent.size() + 2);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].requestId, sent[i]);
    EXPECT_EQ(got[i].offset, static_cast<std::int64_t>(i));
    EXPECT_TRUE(got[i].data == bytes(100000 + i, 'p'));
  }
  EXPECT_EQ(got[sent.size()].requestId, -1);
  EXPECT_EQ(got.back().offset, 99);
  EXPECT_EQ(handler->mostAtOnce(), 1);
}

// Keeps the chunk statuses as the sender queues them: each group released together, or a status
// alone when nothing was held.
class GroupingSender : public test::NullIpcSender {
 public:
  void reportSendFileDataAsyncStatus(std::int64_t requestId, const SendFileDataAsyncStatus&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (holding_) {
      held_.push_back(requestId);
    } else {
      groups_.push_back({requestId});
    }
  }
  void holdFileDataStatuses() override {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  void releaseFileDataStatuses() override {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    if (!held_.empty()) {
      groups_.push_back(std::move(held_));
      held_.clear();
    }
  }
  std::vector<std::vector<std::int64_t>> groups() {
    std::lock_guard<std::mutex> lock(mutex_);
    return groups_;
  }
  std::size_t queued() {
    std::size_t n = 0;
    for (const auto& group : groups()) {
      n += group.size();
    }
    return n;
  }

 private:
  std::mutex mutex_;
  bool holding_ = false;
  std::vector<std::int64_t> held_;
  std::vector<std::vector<std::int64_t>> groups_;
};

// Acknowledges every one-way chunk through the sender, as the engine's receiver does; a two-way
// call notes how many statuses were queued when it was handled.
class AcknowledgingHandler : public SyncToTarnelNull {
 public:
  explicit AcknowledgingHandler(IpcSender& sender) : sender_(sender) {}
  void sendFileDataAsync(const int64_t requestId, const std::string&, const int64_t) override {
    SendFileDataAsyncStatus status;
    status.__set_statusCode(SendFileDataAsyncStatusCode::CHUNK_ACK);
    sender_.reportSendFileDataAsyncStatus(requestId, status);
  }
  void onlineStatus(const OnlineStatus::type) override {
    queuedAtCall = static_cast<GroupingSender&>(sender_).queued();
  }
  std::size_t queuedAtCall = 0;

 private:
  IpcSender& sender_;
};

// Chunks that arrive back to back have their statuses queued in groups of at most
// kMaxHeldFileDataStatuses (which chunks are grouped depends on how quick their handlers were);
// each chunk's status is queued once and in order, those before another call before it is
// handled, and the last ones when the peer stops sending or leaves.
TEST(SyncToTarnelChunkProcessorStatuses, BackToBackChunksAreAcknowledgedInGroupsEachOnceAndInTime) {
  kiv::test::TempDir dir;
  const std::string path = (dir.path() / "server.sock").string();
  GroupingSender sender;
  const auto handler = std::make_shared<AcknowledgingHandler>(sender);
  const auto server = std::make_shared<SimpleListeningServer>(
      std::make_shared<SyncToTarnelChunkProcessor>(handler, &sender), ipc::createServerTransport(path),
      ipc::createTransportFactory(), ipc::createProtocolFactory());
  std::thread serving([&] { server->serve(); });
  const auto sendTogether = [](TestClient& client, std::int64_t first, std::int64_t count) {
    std::string calls;
    for (std::int64_t id = first; id < first + count; ++id) {
      calls += fileDataAsyncCall(id, bytes(1000, 'c'), id * 1000);
    }
    client.channel.transport->write(reinterpret_cast<const std::uint8_t*>(calls.data()),
                                    static_cast<std::uint32_t>(calls.size()));
    client.channel.transport->flush();
  };
  {
    TestClient client(path);
    sendTogether(client, 1, 6);  // all in the server's buffer at once
    // The last of them is followed by nothing: all go without another call.
    ASSERT_TRUE(kiv::test::waitUntil([&] { return sender.queued() == 6; }));

    sendTogether(client, 7, 2);
    client.client->onlineStatus(OnlineStatus::ONLINE);
    EXPECT_EQ(handler->queuedAtCall, 8u);
    client.client->sendFileDataAsync(9, bytes(10, 'd'), 0);
    sendTogether(client, 10, 3);  // the peer leaves right after these
  }
  ASSERT_TRUE(kiv::test::waitUntil([&] { return sender.queued() == 12; }));
  server->stop();
  serving.join();
  std::vector<std::int64_t> all;
  for (const auto& group : sender.groups()) {
    EXPECT_LE(group.size(), static_cast<std::size_t>(SyncToTarnelChunkProcessor::kMaxHeldFileDataStatuses));
    all.insert(all.end(), group.begin(), group.end());
  }
  EXPECT_EQ(all, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

}  // namespace
}  // namespace kiv
