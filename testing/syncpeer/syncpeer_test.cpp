// Runs the real kiv-syncpeer in a temporary HOME and plays the engine's side of both sync
// channels with the generated client and processor, as the engine will.
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransportException.h>

#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "SyncToTarnel.h"
#include "TarnelToSync.h"
#include "shared/IPC/ipctransport.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/cloudmodel.h"
#include "testing/thriftjson/inprocessserver.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::peers {
namespace {

using nlohmann::json;
using thriftjson::InProcessServer;
using thriftjson::PeerProcess;

// The engine's side of SyncToTarnel: keeps what arrives, answers two calls.
class EngineSide : public kiv::SyncToTarnelNull {
 public:
  // The server calls this while the test body runs, so the name is stored under the mutex that the
  // polling test takes as well.
  void engineReady(const AppInfo& appInfo) override {
    std::lock_guard<std::mutex> lock(mutex);
    userName = appInfo.userName;
  }
  // Answers true for the one pair 4 and 9. A reply of true in the peer's log therefore shows that
  // both arguments arrived, each in its own field; with the two swapped the answer would be false.
  bool reportUploadStarting(const int64_t requestId, const int64_t itemInodeId) override {
    return requestId == 4 && itemInodeId == 9;
  }
  // Throws the exception that the interface declares for this call. The generated processor sends
  // it back inside an ordinary reply, in the field `error`, which is why the test below expects
  // the type "reply" and not an exception message.
  void deleteItem(const int64_t) override {
    FSOperationException refused;
    refused.__set_errorCode(FSErrorCode::ITEM_DOESNT_EXIST);
    throw refused;
  }

  std::mutex mutex;
  std::string userName;
};

TEST(SyncPeerIntegration, ServesTheEngineAndCallsItBack) {
  kiv::test::ScopedHome home;
  // Both socket names are built from the product name, here "Test", in the temporary HOME. They
  // have to agree with the `--product` argument given to the peer below.
  const auto engineSocket = home.home() / ".Test_SyncToTarnel";
  auto engine = std::make_shared<EngineSide>();
  InProcessServer server(std::make_shared<kiv::SyncToTarnelProcessor>(engine), engineSocket);

  PeerProcess peer(kiv::test::builtProgram("kiv-syncpeer"), {"--product", "Test", "--stdin-control"});
  // The peer has to announce its socket before the client opens it, or the connection would race
  // with the peer's start. This is an ASSERT because the result is dereferenced just below.
  const auto listening = peer.waitForFields({{"event", "listening"}, {"service", "TarnelToSync"}});
  ASSERT_TRUE(listening) << peer.transcript();
  const auto peerSocket = home.home() / ".Test_TarnelToSync";
  EXPECT_EQ((*listening)["socket"], peerSocket.string());

  // The engine's calls, through the generated concurrent client.
  auto channel = kiv::ipc::createClient(peerSocket.string());
  channel.transport->open();
  kiv::TarnelToSyncConcurrentClient client(
      channel.protocol, std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
  // Comparing with the child's process id shows that the spawned program itself answers on this
  // socket.
  EXPECT_EQ(client.getSyncPid(), peer.pid());
  EXPECT_TRUE(peer.waitForFields(
      {{"event", "out"}, {"method", "getSyncPid"}, {"type", "reply"}, {"result", {{"success", peer.pid()}}}}))
      << peer.transcript();

  // The call is oneway, so the client gets nothing back and the peer's log is the proof of
  // arrival. Enum values appear there by name, the numbers as plain JSON numbers.
  client.requestFileDownload(7, 3, 11, ItemType::FILE, DownloadReason::EAGER, "Finder", true);
  EXPECT_TRUE(peer.waitForFields({{"event", "in"},
                                  {"service", "TarnelToSync"},
                                  {"method", "requestFileDownload"},
                                  {"type", "oneway"},
                                  {"seqid", 0},
                                  {"args",
                                   {{"requestId", 7},
                                    {"itemInodeId", 3},
                                    {"size", 11},
                                    {"type", "FILE"},
                                    {"downloadReason", "EAGER"},
                                    {"processName", "Finder"},
                                    {"isDescendantOfRedirectedFolder", true}}}}))
      << peer.transcript();

  // A method the service lacks is logged, refused by the processor, and the connection
  // still serves the next call.
  channel.protocol->writeMessageBegin("GetSyncPid", apache::thrift::protocol::T_CALL, 5);
  // The generated client has no method of this name, so the message is written by hand, with an
  // empty argument struct. The name differs from the real `getSyncPid` just in its capital G, so
  // this also shows that the lookup respects case.
  channel.protocol->writeStructBegin("args");
  channel.protocol->writeFieldStop();
  channel.protocol->writeStructEnd();
  channel.protocol->writeMessageEnd();
  // The flush sends the request off. Without it the read below could wait for the answer to a
  // message that never left this process.
  channel.transport->flush();
  std::string name;
  apache::thrift::protocol::TMessageType type;
  int32_t seqid;
  // Reading straight from the shared protocol works because no call of `client` is pending at this
  // point. Header, exception and message end must all be consumed, so that the next `getSyncPid`
  // starts at a message boundary.
  channel.protocol->readMessageBegin(name, type, seqid);
  apache::thrift::TApplicationException refused;
  refused.read(channel.protocol.get());
  channel.protocol->readMessageEnd();
  EXPECT_EQ(type, apache::thrift::protocol::T_EXCEPTION);
  EXPECT_STREQ(refused.what(), "Invalid method name: 'GetSyncPid'");
  EXPECT_TRUE(peer.waitForFields(
      {{"event", "in"}, {"method", "GetSyncPid"}, {"error", "unknown method 'GetSyncPid' of TarnelToSync"}}))
      << peer.transcript();
  EXPECT_EQ(client.getSyncPid(), peer.pid());

  // Calls of the sync application, steered through standard input.
  peer.writeLine(R"({"call": "engineReady", "args": {"appInfo": {"userName": "alice"}}})");
  // This log line says that the call was sent, not that it arrived. As a oneway call has no reply,
  // the arrival is seen by polling `userName` next.
  EXPECT_TRUE(peer.waitForFields({{"event", "out"}, {"method", "engineReady"}, {"type", "oneway"}}));
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    std::lock_guard<std::mutex> lock(engine->mutex);
    return engine->userName == "alice";
  }));

  peer.writeLine(R"({"call": "reportUploadStarting", "args": {"requestId": 4, "itemInodeId": 9}})");
  // From the peer's view the reply comes in, hence "in" together with the engine's service
  // SyncToTarnel.
  EXPECT_TRUE(peer.waitForFields({{"event", "in"},
                                  {"service", "SyncToTarnel"},
                                  {"method", "reportUploadStarting"},
                                  {"type", "reply"},
                                  {"result", {{"success", true}}}}))
      << peer.transcript();

  // Here the call is named together with its service; the steps before it gave the bare method
  // name. Both forms are accepted.
  peer.writeLine(R"({"call": "SyncToTarnel.deleteItem", "args": {"itemInodeId": 5}})");
  EXPECT_TRUE(peer.waitForFields({{"event", "in"},
                                  {"method", "deleteItem"},
                                  {"type", "reply"},
                                  {"result", {{"error", {{"errorCode", "ITEM_DOESNT_EXIST"}}}}}}))
      << peer.transcript();

  // A step that does not fit is reported, and the peer goes on.
  peer.writeLine(R"({"call": "engineready", "args": {}})");
  // The name lacks the capital R of `engineReady` and so matches no method. The `onlineStatus`
  // call after it gets its reply, which shows that the peer still reads its input.
  EXPECT_TRUE(peer.waitForFields({{"event", "error"}})) << peer.transcript();
  peer.writeLine(R"({"call": "onlineStatus", "args": {"onlineStatus": "OFFLINE"}})");
  EXPECT_TRUE(peer.waitForFields({{"event", "in"}, {"method", "onlineStatus"}, {"type", "reply"}}))
      << peer.transcript();

  // The end of its input stops it cleanly; it removes its own socket and nothing else.
  channel.transport->close();
  peer.closeStdin();
  EXPECT_EQ(peer.wait(), 0) << peer.transcript();
  EXPECT_FALSE(std::filesystem::exists(peerSocket));
  // `server` is still in scope here, so the engine's socket has to be there; a peer that cleared
  // away both sockets would fail this check.
  EXPECT_TRUE(std::filesystem::exists(engineSocket));
}

namespace fs = std::filesystem;

// Creates missing parent folders and replaces existing content. The stream is a temporary that is
// destroyed at the end of its statement, so the bytes are flushed and the file closed before the
// caller goes on to start a rescan or send an event.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The engine's side of SyncToTarnel for the cloud mode: a flat table of the items it was told of,
// inodes handed out in order, and a record of every report.
class CloudEngineSide : public kiv::SyncToTarnelNull {
 public:
  // `createItem` fills the metadata, and `createItemCommitted` sets the flag in a later call, so a
  // test can tell an item that was merely created from one that was also committed.
  struct Item {
    kiv::NodeMetadata metadata;
    bool committed = false;
  };

  void engineReady(const AppInfo& appInfo) override {
    std::lock_guard<std::mutex> lock(mutex);
    userName = appInfo.userName;
  }
  // A name may occur once per parent. The check and the insertion happen under one lock, so two
  // calls at the same time cannot both take a name. The result is the caller's metadata with the
  // inode and parent filled in: the first item gets inode 10, the next 11.
  void createItem(kiv::NodeMetadata& result, const kiv::NodeMetadata& metadata,
                  const int64_t parent) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [inode, item] : items) {
      if (item.metadata.parentId == parent && item.metadata.name == metadata.name) {
        FSOperationException inUse;
        inUse.__set_errorCode(FSErrorCode::ITEM_NAME_IN_USE);
        throw inUse;
      }
    }
    result = metadata;
    result.inodeId = nextInode++;
    result.parentId = parent;
    items[result.inodeId].metadata = result;
    calls.push_back("createItem " + metadata.vpath);
  }
  void createItemCommitted(const int64_t inode) override {
    std::lock_guard<std::mutex> lock(mutex);
    items[inode].committed = true;
  }
  // Searches by the same pair of parent and name that `createItem` checks, so a caller refused
  // with ITEM_NAME_IN_USE can find the item in its way here.
  void getItemMetadataByParentInodeAndName(kiv::NodeMetadata& result, const int64_t parent,
                                           const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [inode, item] : items) {
      if (item.metadata.parentId == parent && item.metadata.name == name) {
        result = item.metadata;
        return;
      }
    }
    FSOperationException missing;
    missing.__set_errorCode(FSErrorCode::ITEM_DOESNT_EXIST);
    throw missing;
  }
  void reportFolderFetched(const int64_t folder) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("reportFolderFetched " + std::to_string(folder));
  }
  void reportDownloadStarting(const int64_t requestId) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("reportDownloadStarting " + std::to_string(requestId));
  }
  // Acknowledges each chunk on TarnelToSync through `acknowledge`, as the engine does; a gap, or
  // a chunk past `refuseChunksAfter`, is refused.
  void sendFileDataAsync(const int64_t requestId, const std::string& data, const int64_t offset) override {
    // Starts out as an acknowledgement and is turned into an error below if the chunk does not
    // fit. Either way exactly one status is sent for the chunk.
    SendFileDataAsyncStatus status;
    status.statusCode = SendFileDataAsyncStatusCode::CHUNK_ACK;
    std::function<void(int64_t, const SendFileDataAsyncStatus&)> send;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The first chunk of a request creates an empty entry, so the first offset accepted is 0.
      auto& bytes = downloads[requestId];
      // A chunk has to begin exactly where the bytes received so far end. With `refuseChunksAfter`
      // at 0 the chunk at offset 0 still passes, since 0 > 0 is false, and the next one, at a
      // higher offset, is refused.
      if (static_cast<int64_t>(bytes.size()) != offset || offset > refuseChunksAfter) {
        status.statusCode = SendFileDataAsyncStatusCode::CHUNK_ERROR;
        status.__set_errorCode(FSErrorCode::UNSPECIFIED_ERROR);
      } else {
        bytes += data;
        ++chunks[requestId];
      }
      // Copied under the lock but called after its release. The callback makes a call on the other
      // channel, and other engine calls that need this mutex must be able to go on meanwhile.
      send = acknowledge;
    }
    // An empty std::function throws when called, so a test has to set `acknowledge` before it
    // requests a download.
    send(requestId, status);
  }
  // The record and the checksum are written under one lock, so a test that has seen the record can
  // rely on the checksum being there too.
  void reportDownloadComplete(const int64_t requestId, const std::string& checksum) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("reportDownloadComplete " + std::to_string(requestId));
    checksums[requestId] = checksum;
  }
  void reportDownloadError(const DownloadError& error) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("reportDownloadError " + std::to_string(error.requestId));
  }
  bool reportUploadStarting(const int64_t, const int64_t) override { return true; }
  void reportUploadSucceeded(const int64_t, const int64_t inode) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("reportUploadSucceeded " + std::to_string(inode));
  }
  // The engine's cache stands here as `contents`: the staged copy is written at the fallback path.
  void copyFileToTempStorage(FileCopyResult& result, const int64_t inode,
                             const std::string& fallback) override {
    // `at` throws for an inode without an entry, so a test must put the content into `contents`
    // before it sends an event that leads to an upload.
    std::lock_guard<std::mutex> lock(mutex);
    writeFile(fallback, contents.at(inode));
    result.destSysPath = fallback;
  }
  void reportFileLevelEventsCompleted(const std::vector<int64_t>& fles) override {
    std::lock_guard<std::mutex> lock(mutex);
    completed.insert(fles.begin(), fles.end());
  }
  // The refusal works once: the flag is cleared before the throw, so the following edit goes
  // through. The throw also comes before the record is written, so a refused edit leaves no trace
  // in `calls`, which the rescan steps below depend on.
  void editItem(kiv::NodeMetadata& result, const int64_t inode, const kiv::NodeMetadata& metadata) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (refuseNextEdit) {
      refuseNextEdit = false;
      FSOperationException notReady;
      notReady.__set_errorCode(FSErrorCode::ITEM_NOT_READY);
      throw notReady;
    }
    calls.push_back("editItem " + std::to_string(inode) + " size " + std::to_string(metadata.size));
    result = metadata;
  }
  // Records both ends of the move: with inode 11 moved from folder 2 to folder 10, the entry reads
  // "moveItem 11 2/top.bin -> 10/top.bin". The table itself is left unchanged, so `inodeOf` goes
  // on finding the item by its former vpath.
  void moveItem(kiv::NodeMetadata& result, const int64_t inode, const int64_t newParent,
                const int64_t oldParent, const std::string& newName, const std::string& oldName) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("moveItem " + std::to_string(inode) + " " + std::to_string(oldParent) + "/" + oldName +
                    " -> " + std::to_string(newParent) + "/" + newName);
    result = items[inode].metadata;
  }
  // Erasing an inode that is not in the table does nothing, yet the call is recorded. The later
  // delete of inode 555, which was never handed out, relies on this.
  void deleteItem(const int64_t inode) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("deleteItem " + std::to_string(inode));
    items.erase(inode);
  }

  // Returns 0 when no item has this vpath. That cannot be mistaken for an item created here, as
  // inodes are handed out from 10 upwards.
  int64_t inodeOf(const std::string& vpath) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [inode, item] : items) {
      if (item.metadata.vpath == vpath) {
        return inode;
      }
    }
    return 0;
  }
  // Compares whole entries, so "reportFolderFetched 2" is not satisfied by a report for folder 20.
  bool called(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  bool isCompleted(int64_t eventId) {
    std::lock_guard<std::mutex> lock(mutex);
    return completed.count(eventId) != 0;
  }

  // Guards all the members below, and the test body takes it too when it touches them directly. It
  // is not recursive: `inodeOf`, `called` and `isCompleted` lock it themselves and must not be
  // used while it is held.
  std::mutex mutex;
  std::string userName;
  // Starts above 2, the inode that the test gives to the root folder, and stays well below 100 and
  // 101, which the test picks for files created on the engine's side.
  int64_t nextInode = 10;
  std::map<int64_t, Item> items;
  std::vector<std::string> calls;
  std::map<int64_t, std::string> downloads;
  // Counts the accepted chunks per request; refused ones are left out.
  std::map<int64_t, int> chunks;
  std::map<int64_t, std::string> checksums;
  std::map<int64_t, std::string> contents;
  std::set<int64_t> completed;
  bool refuseNextEdit = false;
  // With the largest possible value no offset lies beyond the limit, so by default a chunk is
  // refused just for a gap.
  int64_t refuseChunksAfter = std::numeric_limits<int64_t>::max();
  std::function<void(int64_t, const SendFileDataAsyncStatus&)> acknowledge;
};

// Runs `kiv-syncpeer ctl` against the stand-in whose cloud is in `base`.
std::pair<int, std::string> control(const fs::path& base, const std::string& command,
                                    const std::vector<std::string>& operands = {}) {
  // For example, the command "call" with the operands "deleteItem" and its JSON runs `kiv-syncpeer
  // ctl --cloud <base> call deleteItem <JSON>`.
  std::vector<std::string> args{"ctl", "--cloud", base.string(), command};
  args.insert(args.end(), operands.begin(), operands.end());
  PeerProcess ctl(kiv::test::builtProgram("kiv-syncpeer"), args);
  std::string out;
  ctl.closeStdin();
  // Collects the output line by line until none comes any more, or none within 20 seconds. A line
  // with a "text" field adds that text, any other is written out as JSON again, so callers can
  // parse a one-line answer from the returned string.
  while (auto line = ctl.waitFor([](const json&) { return true; }, std::chrono::seconds(20))) {
    out += (line->contains("text") ? (*line)["text"].get<std::string>() : line->dump()) + "\n";
  }
  const auto status = ctl.wait();
  // Without an exit status the result is -1, which differs from the 0, 1 and 2 that the tests
  // expect.
  return {status.value_or(-1), out};
}

// The name is what follows the last slash: "/docs/new.txt" gives "new.txt" and "/" gives an empty
// name. Without a slash `rfind` returns npos, adding 1 wraps it to 0, and the whole string is the
// name.
kiv::NodeMetadata node(const std::string& vpath, ItemType::type type, int64_t inode, int64_t parent) {
  kiv::NodeMetadata m;
  m.name = vpath.substr(vpath.rfind('/') + 1);
  m.vpath = vpath;
  m.type = type;
  m.inodeId = inode;
  m.parentId = parent;
  return m;
}

// An event with an empty old node and a filled new one stands for a creation. The edit further
// down fills both nodes instead.
kiv::FileLevelEvent creation(int64_t eventId, const kiv::NodeMetadata& created) {
  kiv::FileLevelEvent event;
  event.__set_eventId(eventId);
  event.__set_oldNode(kiv::NodeMetadata());
  event.__set_newNode(created);
  return event;
}

TEST(SyncPeerCloud, ServesTheEngineFromALocalFolder) {
  kiv::test::ScopedHome home;
  kiv::test::TempDir base;
  kiv::test::TempDir outside;
  // 8389608 bytes, that is twice 4 MiB and 1000 more. This fits the three chunks expected below if
  // a chunk holds at most 4 MiB.
  std::string big(2 * 4 * 1024 * 1024 + 1000, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    // The pattern repeats every 251 bytes. 4 MiB is no multiple of 251, so data shifted by that
    // much does not match, and chunks put together in the wrong order would show in the
    // comparison.
    big[i] = static_cast<char>(i * 7 % 251);
  }
  writeFile(base / "cloud/docs/a.txt", "alpha");
  writeFile(base / "cloud/top.bin", big);
  // The link leads out of the cloud folder. It serves two checks: the fetched listing must leave
  // it out, and event 43 must not write through it.
  fs::create_directory_symlink(outside.path(), base / "cloud/link");

  auto engine = std::make_shared<CloudEngineSide>();
  InProcessServer server(std::make_shared<kiv::SyncToTarnelProcessor>(engine),
                         home.home() / ".Test_SyncToTarnel");
  PeerProcess peer(kiv::test::builtProgram("kiv-syncpeer"),
                   {"cloud", "--product", "Test", "--cloud", base.path().string(), "--user", "alice"});
  // The TarnelToSync socket is opened right after this, so the test counts on the control service
  // being announced no earlier than that one.
  ASSERT_TRUE(peer.waitForFields({{"event", "listening"}, {"service", "control"}})) << peer.transcript();

  auto channel = kiv::ipc::createClient((home.home() / ".Test_TarnelToSync").string());
  channel.transport->open();
  kiv::TarnelToSyncConcurrentClient client(
      channel.protocol, std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
  EXPECT_EQ(client.getSyncPid(), peer.pid());
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    // The callback runs on the server's side while the test body may be using the same client,
    // which is why the client has to be the concurrent one. It is captured by reference, so a
    // download must have ended before `client` goes out of scope; the test waits for the end of
    // each.
    engine->acknowledge = [&client](int64_t requestId, const SendFileDataAsyncStatus& status) {
      client.reportSendFileDataAsyncStatus(requestId, status);
    };
  }

  // The engine's first call is answered with engineReady; what the cloud holds reaches the engine.
  client.initFileSystemInfo(node("/", ItemType::FOLDER, 2, 0), {}, {}, {}, {});
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    std::lock_guard<std::mutex> lock(engine->mutex);
    return engine->userName == "alice";
  }));
  // Inode 2 is the root folder that the call to `initFileSystemInfo` introduced.
  client.fetchFolder([] {
    FolderFetchParams params;
    params.folderInodeId = 2;
    return params;
  }());
  // The report has to come before the lookups below: the children's inodes exist once their
  // `createItem` calls have arrived.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine->called("reportFolderFetched 2"); }))
      << peer.transcript();
  const int64_t docs = engine->inodeOf("/docs");
  const int64_t top = engine->inodeOf("/top.bin");
  // 0 means that the item was not found. The test stops here in that case, since both inodes are
  // used in the requests and events that follow.
  ASSERT_NE(docs, 0);
  ASSERT_NE(top, 0);
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    const auto& metadata = engine->items[top].metadata;
    EXPECT_EQ(metadata.size, static_cast<int64_t>(big.size()));
    EXPECT_TRUE(metadata.__isset.kivId);
    EXPECT_EQ(metadata.checksum, cloud::checksumOfBytes(big));
    EXPECT_TRUE(engine->items[top].committed);
    EXPECT_EQ(engine->items[docs].metadata.type, ItemType::FOLDER);
    for (const auto& [inode, item] : engine->items) {
      EXPECT_NE(item.metadata.name, "link");  // a link is no cloud item
    }
  }
  client.fetchFolder([&] {
    FolderFetchParams params;
    params.folderInodeId = docs;
    return params;
  }());
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return engine->called("reportFolderFetched " + std::to_string(docs)); }));
  EXPECT_NE(engine->inodeOf("/docs/a.txt"), 0);

  // A download: started, the bytes in chunks at their offsets, completed.
  client.requestFileDownload(7, top, static_cast<int64_t>(big.size()), ItemType::FILE,
                             DownloadReason::ON_DEMAND, "Finder", false);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine->called("reportDownloadComplete 7"); }))
      << peer.transcript();
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings of 8 MB on a
    // mismatch.
    EXPECT_TRUE(engine->downloads[7] == big);
    EXPECT_EQ(engine->chunks[7], 3);
    EXPECT_EQ(engine->checksums[7], cloud::checksumOfBytes(big));
    // Searches the list directly, as `called` would try to lock the mutex that is already held
    // here.
    const auto starting = std::find(engine->calls.begin(), engine->calls.end(), "reportDownloadStarting 7");
    EXPECT_NE(starting, engine->calls.end());
  }

  // fail-next-download: the next request fails, the one after is served again.
  EXPECT_EQ(control(base.path(), "fail-next-download").first, 0);
  client.requestFileDownload(8, top, static_cast<int64_t>(big.size()), ItemType::FILE,
                             DownloadReason::ON_DEMAND, "Finder", false);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine->called("reportDownloadError 8"); }))
      << peer.transcript();
  // A size other than the cloud's is another version than the engine knows of.
  client.requestFileDownload(9, top, 5, ItemType::FILE, DownloadReason::ON_DEMAND, "Finder", false);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine->called("reportDownloadError 9"); }))
      << peer.transcript();
  // The size is compared before the download begins: 5 against 8389608 ends in an error without a
  // start having been reported.
  EXPECT_FALSE(engine->called("reportDownloadStarting 9"));
  // A chunk the engine refuses ends the download with an error, never with its completion.
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    // Lets the chunk at offset 0 through and refuses the one after it, so the failure falls in the
    // middle of the transfer and `chunks[10]` stays at 1.
    engine->refuseChunksAfter = 0;
  }
  client.requestFileDownload(10, top, static_cast<int64_t>(big.size()), ItemType::FILE,
                             DownloadReason::ON_DEMAND, "Finder", false);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine->called("reportDownloadError 10"); }))
      << peer.transcript();
  // Waits until the peer itself has logged the end of the download. Checking for a completion any
  // earlier could pass just because the completion had not come yet.
  EXPECT_TRUE(
      peer.waitForFields({{"event", "cloud"}, {"op", "download"}, {"requestId", 10}, {"result", "failed"}}))
      << peer.transcript();
  EXPECT_FALSE(engine->called("reportDownloadComplete 10"));
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    EXPECT_EQ(engine->chunks[10], 1);
    engine->refuseChunksAfter = std::numeric_limits<int64_t>::max();
  }

  // A local creation lands in the cloud and is acknowledged; the engine's content is uploaded.
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    engine->contents[100] = "fresh content";
    // Inode 101 gets content although its events are to be refused. If one of those paths were
    // accepted, there would be bytes to write, and the checks for stray files would find them.
    engine->contents[101] = "outside!";
  }
  client.newEvent(creation(41, node("/docs/new.txt", ItemType::FILE, 100, docs)));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine->isCompleted(41); })) << peer.transcript();
  EXPECT_EQ(kiv::test::readFile(base / "cloud/docs/new.txt"), "fresh content");
  EXPECT_TRUE(engine->called("reportUploadSucceeded 100"));

  // Paths that would leave the cloud: refused, nothing written outside, acknowledged still.
  client.newEvent(creation(42, node("/../escape.txt", ItemType::FILE, 101, 2)));
  client.newEvent(creation(43, node("/link/escape.txt", ItemType::FILE, 101, 2)));
  // The length is given explicitly because the path holds a NUL byte; built from the literal
  // alone, the string would end after "/a".
  client.newEvent(creation(44, node(std::string("/a\0b", 4), ItemType::FILE, 101, 2)));
  // Waits for the last of the three events and then checks the other two without waiting, so it
  // relies on events being finished in the order in which they were sent.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine->isCompleted(44); })) << peer.transcript();
  for (const int id : {42, 43, 44}) {
    EXPECT_TRUE(engine->isCompleted(id)) << id;
    EXPECT_TRUE(
        peer.waitForFields({{"event", "cloud"}, {"op", "event"}, {"eventId", id}, {"result", "refused"}}))
        << id << peer.transcript();
  }
  // These are the places where the files would land if the paths were followed: ".." leads from
  // the cloud folder up to `base`, and the link leads to `outside`.
  EXPECT_FALSE(fs::exists(base / "escape.txt"));
  EXPECT_FALSE(fs::exists(outside / "escape.txt"));
  EXPECT_FALSE(engine->called("reportUploadSucceeded 101"));

  // Last writer wins: a cloud file changed outside is kept aside when the engine's edit lands.
  writeFile(base / "cloud/docs/new.txt", "changed in the cloud");
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    // An event carries metadata but no bytes. The peer fetches those through
    // `copyFileToTempStorage`, so the new content must be in place before the event is sent.
    engine->contents[100] = "edited locally";
  }
  kiv::FileLevelEvent edit;
  edit.__set_eventId(45);
  edit.__set_oldNode(node("/docs/new.txt", ItemType::FILE, 100, docs));
  edit.__set_newNode(node("/docs/new.txt", ItemType::FILE, 100, docs));
  client.newEvent(edit);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return engine->isCompleted(45); })) << peer.transcript();
  EXPECT_EQ(kiv::test::readFile(base / "cloud/docs/new.txt"), "edited locally");
  EXPECT_EQ(kiv::test::readFile(base / "cloud/docs/new (conflict).txt"), "changed in the cloud");
  // The copy kept aside is also announced to the engine as an item of its own, which is how it
  // gets an inode.
  EXPECT_NE(engine->inodeOf("/docs/new (conflict).txt"), 0);

  // Outside edits become remote calls on rescan.
  const int64_t a = engine->inodeOf("/docs/a.txt");
  writeFile(base / "cloud/docs/a.txt", "alpha, edited");
  // Renamed, not copied and deleted, so the rescan is expected to recognise the file and report
  // one move that keeps the inode `top`.
  fs::rename(base / "cloud/top.bin", base / "cloud/docs/top.bin");
  fs::remove(base / "cloud/docs/new.txt");
  writeFile(base / "cloud/later.txt", "later");
  const auto [rescanStatus, rescanOut] = control(base.path(), "rescan");
  // The records are checked straight after this without polling, so `rescan` must not return
  // before the resulting calls have reached the engine.
  EXPECT_EQ(rescanStatus, 0) << rescanOut;
  EXPECT_TRUE(engine->called("createItem /later.txt"));
  // "alpha, edited" has 13 characters. The size in the record shows that the metadata of the new
  // content was sent.
  EXPECT_TRUE(engine->called("editItem " + std::to_string(a) + " size 13"));
  EXPECT_TRUE(engine->called("moveItem " + std::to_string(top) + " 2/top.bin -> " + std::to_string(docs) +
                             "/top.bin"));
  // 100 is the inode that the engine itself gave with event 41, so the peer has to have kept it
  // for the file.
  EXPECT_TRUE(engine->called("deleteItem 100"));

  // A change the engine refuses stays in the diff and goes again with the next rescan.
  writeFile(base / "cloud/docs/a.txt", "alpha, edited twice");
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    engine->refuseNextEdit = true;
  }
  const auto [refusedStatus, refusedOut] = control(base.path(), "rescan");
  // A refused change does not make the command fail: the status stays 0 and the error code appears
  // in the output.
  EXPECT_EQ(refusedStatus, 0);
  EXPECT_NE(refusedOut.find("ITEM_NOT_READY"), std::string::npos) << refusedOut;
  EXPECT_FALSE(engine->called("editItem " + std::to_string(a) + " size 19"));
  // The file is not touched in between, so the edit can be sent now just because the refused
  // change was not taken as done.
  EXPECT_EQ(control(base.path(), "rescan").first, 0);
  EXPECT_TRUE(engine->called("editItem " + std::to_string(a) + " size 19"));

  // call: one call of the engine's interface on the stand-in's own connection, between its calls,
  // with the reply printed; a call that does not fit the interface is refused before it is sent.
  const auto [callStatus, callOut] = control(base.path(), "call", {"deleteItem", R"({"itemInodeId": 555})"});
  EXPECT_EQ(callStatus, 0) << callOut;
  EXPECT_EQ(json::parse(callOut).value("reply", json()).value("type", ""), "reply") << callOut;
  EXPECT_TRUE(engine->called("deleteItem 555"));
  const auto [onewayStatus, onewayOut] =
      control(base.path(), "call", {"engineReady", R"({"appInfo": {"userName": "bob"}})"});
  EXPECT_EQ(onewayStatus, 0) << onewayOut;
  // A oneway call has no reply. The field must still be present, holding null, as `at` throws if
  // it is missing.
  EXPECT_TRUE(json::parse(onewayOut).at("reply").is_null()) << onewayOut;
  // The exit status tells two kinds of refusal apart: 1 for an unknown method or an argument of
  // the wrong type, 2 for arguments that are not a JSON object.
  EXPECT_EQ(control(base.path(), "call", {"noSuchCall", "{}"}).first, 1);
  EXPECT_EQ(control(base.path(), "call", {"deleteItem", R"({"itemInodeId": "five"})"}).first, 1);
  EXPECT_EQ(control(base.path(), "call", {"deleteItem", "[1]"}).first, 2);
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    std::lock_guard<std::mutex> lock(engine->mutex);
    return engine->userName == "bob";
  }));

  // dump shows the index; quit ends the stand-in, which keeps the index for the next run.
  const auto [dumpStatus, dumpOut] = control(base.path(), "dump");
  EXPECT_EQ(dumpStatus, 0);
  std::set<std::string> dumped;
  const auto dump = json::parse(dumpOut);
  for (const auto& item : dump.at("index")) {
    dumped.insert(item.at("path").get<std::string>());
  }
  // The index holds paths without a leading slash, unlike a vpath. The set sums up the steps so
  // far: top.bin is listed under its new folder, later.txt has been added, new.txt is gone while
  // its conflict copy remains, and the link never appears.
  EXPECT_EQ(dumped, std::set<std::string>(
                        {"docs", "docs/a.txt", "docs/new (conflict).txt", "docs/top.bin", "later.txt"}))
      << dumpOut;
  EXPECT_EQ(control(base.path(), "quit").first, 0);
  channel.transport->close();
  EXPECT_EQ(peer.wait(), 0) << peer.transcript();
  // Loaded after the process has ended, so this reads what was really written to disk. The file
  // lies beside the cloud folder, not in it, and so is no cloud item itself.
  const auto index = cloud::CloudIndex::load(base / "cloud.index.json");
  ASSERT_TRUE(index.byPath("docs/top.bin"));
  EXPECT_EQ(index.byPath("docs/top.bin")->inode, top);
  EXPECT_FALSE(index.byPath("docs/new.txt"));
}

// --engine starts the engine with the arguments after "--" and this environment, reaps it and
// exits with its status. kiv-enginepeer stands in for the engine: it finds the stand-in's socket
// through the inherited HOME and plays the engine's start.
TEST(SyncPeerCloud, StartsTheEngineAndHandsOnItsExitStatus) {
  kiv::test::ScopedHome home;
  kiv::test::TempDir base;
  const auto script = base / "engine.json";
  // The script first calls the peer, then introduces the root folder with inode 2, and finally
  // waits up to 20 seconds for `engineReady`, the answer to that introduction.
  writeFile(script, R"([
    {"call": "TarnelToSync.getSyncPid", "args": {}},
    {"call": "initFileSystemInfo", "args": {"rootNode": {"name": "", "vpath": "/", "type": "FOLDER",
      "inodeId": 2, "parentId": 0, "size": 0, "createdAtTimestamp": 0, "modifiedAtTimestamp": 0,
      "isLocked": false}, "msyncCollection": [], "mfoItemCollection": [], "partialMfoCollection": [],
      "detachedCollection": []}},
    {"await": "engineReady", "timeout": 20}
  ])");
  const auto enginepeer = kiv::test::builtProgram("kiv-enginepeer").string();
  // Three ways for the engine to end: a script played to its end gives 0, an option it does not
  // know gives its own status 2, and a program that does not exist leaves no status to pass on, so
  // the peer reports 1.
  const struct {
    std::vector<std::string> engineArgs;
    std::string engine;
    int status;
  } cases[] = {
      {{"--product", "Test", "--script", script.string(), "--exit-when-done"}, enginepeer, 0},
      {{"--no-such-option"}, enginepeer, 2},
      {{}, (base / "missing-engine").string(), 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"cloud",    "--product", "Test", "--cloud", base.path().string(),
                                     "--engine", c.engine,    "--"};
    args.insert(args.end(), c.engineArgs.begin(), c.engineArgs.end());
    PeerProcess peer(kiv::test::builtProgram("kiv-syncpeer"), args);
    // Just the first case gets as far as exchanging calls, so the events are expected there alone;
    // the other two are judged by their exit status.
    if (c.status == 0) {
      EXPECT_TRUE(peer.waitForFields({{"event", "in"}, {"method", "engineReady"}})) << peer.transcript();
      EXPECT_TRUE(peer.waitForFields({{"event", "engine-exit"}, {"status", 0}})) << peer.transcript();
    }
    EXPECT_EQ(peer.wait(), c.status) << c.engine << peer.transcript();
  }
}

// A product name the engine refuses is refused by the stand-ins as well, before any socket is
// made under it.
TEST(SyncPeerIntegration, ProductNamesTheEngineRefusesAreRefused) {
  kiv::test::ScopedHome home;
  kiv::test::TempDir container;
  // The variable points to a folder of the test, so that a socket made there instead of in HOME
  // would be found by the search at the end.
  kiv::test::ScopedEnv containerEnv("KIV_GROUP_CONTAINER", container.path().string());
  kiv::test::TempDir base;
  // A newline, the control character DEL, the name of the parent folder and a path separator. The
  // escape \x7f ends before the "s" because that is no hexadecimal digit; a letter from a to f
  // there would be read as part of it.
  for (const std::string product : {"Te\nst", "Te\x7fst", "..", "Te/st"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--product", product, "--stdin-control"},
          std::vector<std::string>{"cloud", "--product", product, "--cloud", base.path().string()}}) {
      // The first argument, "--product" or "cloud", tells which mode failed, and as JSON the
      // newline in a product name is shown escaped.
      SCOPED_TRACE(args.front() + " " + json(product).dump());
      PeerProcess peer(kiv::test::builtProgram("kiv-syncpeer"), args);
      EXPECT_EQ(peer.wait(), 2) << peer.transcript();
    }
    PeerProcess engine(kiv::test::builtProgram("kiv-enginepeer"), {"--product", product});
    EXPECT_EQ(engine.wait(), 2) << engine.transcript();
  }
  // Runs after all the processes have been waited for, so none of them can still add a socket
  // while the folders are searched.
  for (const auto& folder : {home.home(), container.path()}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      EXPECT_FALSE(entry.is_socket()) << entry.path();
    }
  }
}

}  // namespace
}  // namespace kiv::peers
