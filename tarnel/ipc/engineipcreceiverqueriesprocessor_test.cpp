// The children query's answer over the real channel (the engine's processor behind a ThriftIpcManager,
// a client reading as the sync application does, real Unix sockets in a temporary HOME): larger than
// a peer's message may be, past the writer's bound, and the handler's own errors.
#include "tarnel/ipc/engineipcreceiverqueriesprocessor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <thrift/transport/TTransportException.h>
#include "shared/IPC/ipclimits.h"
#include "tarnel/ipc/childlisting.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/synctestsupport.h"
#include "tarnel/ipc/thriftipcmanager.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

// Answers the children query with the records it is given; a folder id it was told to refuse
// gets that error.
class ListingHandler : public SyncToTarnelNull {
 public:
  void getAllSyncableChildItemMetadatasByParentInode(std::vector<NodeMetadata>& result,
                                                     const int64_t parentInodeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (parentInodeId == refusedFolder) {
      throw util::ipc::IpcFSException(FSErrorCode::FOLDER_NOT_FETCHED);
    }
    result = records;
  }

  std::mutex mutex;
  std::vector<NodeMetadata> records;
  std::int64_t refusedFolder = -1;
};

// Answers in batches, as the engine's receiver does: `records` in batches of `batchRecords`; the
// folder it was told to refuse gets that error before the answer begins, the one it was told to
// fail an error after the first batch.
class BatchedListingHandler : public ListingHandler, public ChildListingSource {
 public:
  void listSyncableChildren(std::int64_t parentInodeId, ChildListingSink& sink) override {
    std::vector<NodeMetadata> all;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (parentInodeId == refusedFolder) {
        throw util::ipc::IpcFSException(FSErrorCode::FOLDER_NOT_FETCHED);
      }
      all = records;
    }
    sink.begin(static_cast<std::uint32_t>(all.size()));
    static const NodeMetadata kDefault;
    std::vector<NodeMetadata> batch;
    std::size_t built = 0;
    for (NodeMetadata& record : all) {
      // Built over what the sink handed back, as the engine's receiver does.
      NodeMetadata& next = built < batch.size() ? (batch[built] = kDefault) : batch.emplace_back();
      ++built;
      next = record;
      if (built == batchRecords) {
        batch.resize(built);
        sink.add(batch);
        built = 0;
        if (parentInodeId == failingFolder) {
          throw util::ipc::IpcFSException(FSErrorCode::UNSPECIFIED_ERROR);
        }
      }
    }
    if (built > 0) {
      batch.resize(built);
      sink.add(batch);
    }
  }

  std::size_t batchRecords = 1000;
  std::int64_t failingFolder = -1;
};

// Records with every optional field absent and present, the strings `bytes` long.
std::vector<NodeMetadata> recordsOf(std::size_t count, std::size_t bytes) {
  std::vector<NodeMetadata> records(count);
  for (std::size_t i = 0; i < count; ++i) {
    NodeMetadata& record = records[i];
    const auto n = static_cast<std::int64_t>(i);
    record.name = "child " + std::to_string(i);
    record.vpath = "/folder/" + std::string(bytes, static_cast<char>('a' + i % 26));
    record.type = i % 2 == 0 ? ItemType::FILE : ItemType::FOLDER;
    record.inodeId = 1000 + n;
    record.parentId = 7;
    record.size = n << 33;
    record.createdAtTimestamp = -n;
    record.modifiedAtTimestamp = n;
    record.isLocked = i % 3 == 0;
    if (i % 2 == 1) {
      record.__set_packageRoot(n);
      record.__set_checksum(std::string(40, 'c'));
      record.__set_sendsFLE(false);
      record.__set_syncAnchor(n + 1);
      record.__set_isHidden(true);
      record.__set_isMarkedForOffline(true);
      record.__set_kivId("id:" + std::to_string(i));
      record.__set_ancestorIds({7, 3});
    }
  }
  return records;
}

std::optional<FSErrorCode::type> errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const FSOperationException& e) {
    return e.errorCode;
  }
  return std::nullopt;
}

class SyncToTarnelQueriesProcessorTest : public ::testing::Test {
 protected:
  std::string path(const std::string& pipe) const { return (home_.home() / (".Test_" + pipe)).string(); }

  void serve(std::size_t maxReplyBytes = ipc::kMaxEngineMessageBytes) { serveWith(handler_, maxReplyBytes); }
  void serveWith(std::shared_ptr<SyncToTarnelIf> handler,
                 std::size_t maxReplyBytes = ipc::kMaxEngineMessageBytes) {
    manager_ = std::make_unique<ThriftIpcManager>(
        path("SyncToTarnel"), path("TarnelToSync"),
        std::make_shared<SyncToTarnelQueriesProcessor>(std::move(handler), maxReplyBytes), exitSignal_);
    manager_->startServer();
    client_ = std::make_unique<test::SyncToTarnelTestClient>(path("SyncToTarnel"));
  }
  void answer(std::vector<NodeMetadata> records) {
    std::lock_guard<std::mutex> lock(handler_->mutex);
    handler_->records = std::move(records);
  }
  std::vector<NodeMetadata> list(std::int64_t folder = 7) {
    std::vector<NodeMetadata> records;
    client_->client->getAllSyncableChildItemMetadatasByParentInode(records, folder);
    return records;
  }

  kiv::test::ScopedHome home_;
  ExitSignal exitSignal_;
  std::shared_ptr<ListingHandler> handler_ = std::make_shared<ListingHandler>();
  std::unique_ptr<ThriftIpcManager> manager_;
  std::unique_ptr<test::SyncToTarnelTestClient> client_;
};

TEST_F(SyncToTarnelQueriesProcessorTest, AnAnswerLargerThanAPeersMessageArrivesWhole) {
  serve();
  // Records of 1 MiB each, as few as take the answer past the limit of a peer's message.
  constexpr std::size_t kRecordBytes = std::size_t{1} << 20;
  const std::vector<NodeMetadata> large =
      recordsOf(static_cast<std::size_t>(ipc::kMaxMessageBytes) / kRecordBytes + 1, kRecordBytes);
  answer(large);
  EXPECT_TRUE(list() == large);

  // The connection carries the next answers as before, small ones and an empty one.
  for (const std::size_t count : {std::size_t{3}, std::size_t{0}}) {
    const std::vector<NodeMetadata> small = recordsOf(count, 10);
    answer(small);
    EXPECT_TRUE(list() == small) << count << " records";
  }
}

TEST_F(SyncToTarnelQueriesProcessorTest, ErrorsArriveAsErrorsAndTheConnectionGoesOn) {
  constexpr std::size_t kBound = 4096;
  serve(kBound);
  {
    std::lock_guard<std::mutex> lock(handler_->mutex);
    handler_->refusedFolder = 9;
  }
  EXPECT_EQ(errorOf([&] { list(9); }), FSErrorCode::FOLDER_NOT_FETCHED);

  // An answer past the writer's bound is refused whole, never cut short.
  answer(recordsOf(100, 100));
  EXPECT_EQ(errorOf([&] { list(); }), FSErrorCode::UNSPECIFIED_ERROR);

  const std::vector<NodeMetadata> fits = recordsOf(4, 100);
  answer(fits);
  EXPECT_TRUE(list() == fits);
  EXPECT_FALSE(exitSignal_.isExitTriggered());
}

TEST_F(SyncToTarnelQueriesProcessorTest, ABatchedAnswerArrivesWholeWhileItIsBuilt) {
  auto batched = std::make_shared<BatchedListingHandler>();
  handler_ = batched;
  serveWith(std::static_pointer_cast<SyncToTarnelIf>(batched));
  // Enough records to be sent while they are built, in batches that do not divide them.
  const std::vector<NodeMetadata> many = recordsOf(20'011, 30);
  answer(many);
  EXPECT_TRUE(list() == many);

  // Small answers, an empty one and an error found before the answer began, on the same
  // connection.
  for (const std::size_t count : {std::size_t{3}, std::size_t{0}}) {
    const std::vector<NodeMetadata> small = recordsOf(count, 10);
    answer(small);
    EXPECT_TRUE(list() == small) << count << " records";
  }
  {
    std::lock_guard<std::mutex> lock(handler_->mutex);
    handler_->refusedFolder = 9;
  }
  EXPECT_EQ(errorOf([&] { list(9); }), FSErrorCode::FOLDER_NOT_FETCHED);
}

TEST_F(SyncToTarnelQueriesProcessorTest, AFailureAfterTheAnswerBeganEndsOnlyItsConnection) {
  auto batched = std::make_shared<BatchedListingHandler>();
  batched->failingFolder = 5;
  handler_ = batched;
  serveWith(std::static_pointer_cast<SyncToTarnelIf>(batched));
  answer(recordsOf(20'000, 30));
  // What was sent cannot be taken back: the answer is never completed with wrong records.
  EXPECT_THROW(list(5), apache::thrift::transport::TTransportException);

  // The server goes on with the next connection.
  client_->close();
  client_ = std::make_unique<test::SyncToTarnelTestClient>(path("SyncToTarnel"));
  const std::vector<NodeMetadata> fits = recordsOf(5000, 10);
  answer(fits);
  EXPECT_TRUE(list() == fits);
  EXPECT_FALSE(exitSignal_.isExitTriggered());
}

}  // namespace
}  // namespace kiv
