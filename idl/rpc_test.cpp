// The generated processors and concurrent clients over real Unix-domain sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/Thrift.h>
#include <thrift/async/TConcurrentClientSyncInfo.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileProviderExtensionToTarnel.h"
#include "SyncToTarnel.h"
#include "TarnelToFileProviderExtension.h"
#include "TarnelToSync.h"
#include "idl/wiretest.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using namespace kiv::idltest;
using apache::thrift::TApplicationException;
using apache::thrift::async::TConcurrentClientSyncInfo;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TSimpleServer;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TBufferedTransportFactory;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

// A blocked read fails the test instead of hanging it.
constexpr int kReadTimeoutMs = 15000;

// The three layers of one client connection, each built on the one before it. The tests keep them
// apart because they need the protocol for raw messages and the transport for closing and
// reopening.
struct Connection {
  std::shared_ptr<TSocket> socket;
  std::shared_ptr<TTransport> transport;
  std::shared_ptr<TProtocol> protocol;
};

// Opens a buffered binary connection to the Unix-domain socket at the path. Opening the outer
// transport opens the socket beneath it, and a failure to connect is thrown to the caller, so the
// server must already be listening.
Connection connectTo(const std::string& path) {
  Connection c;
  c.socket = std::make_shared<TSocket>(path);
  // Set before open() so that it covers the first read as well. A peer that does not answer then
  // causes a TTransportException after 15 seconds.
  c.socket->setRecvTimeout(kReadTimeoutMs);
  c.transport = std::make_shared<TBufferedTransport>(c.socket);
  c.protocol = std::make_shared<TBinaryProtocol>(c.transport);
  c.transport->open();
  return c;
}

// Writes one message whose argument struct is given as raw bytes, so that tests
// can send what no generated client would.
void sendRaw(TProtocol& p, const std::string& name, TMessageType type, int32_t seqid,
             const std::string& args) {
  p.writeMessageBegin(name, type, seqid);
  // The bytes go straight to the transport, behind the header that the protocol has just written.
  // They must end with the stop byte of the argument struct, or the receiver would wait for more
  // fields.
  p.getTransport()->write(reinterpret_cast<const uint8_t*>(args.data()), static_cast<uint32_t>(args.size()));
  p.writeMessageEnd();
  p.getTransport()->writeEnd();
  // The buffered transport holds the bytes back until it is flushed, so without this call the peer
  // might see nothing.
  p.getTransport()->flush();
}

struct Header {
  std::string name;
  TMessageType type;
  int32_t seqid;
};

// Consumes only the start of a message. The caller must still read the body and the message end
// before the next header can be read.
Header readHeader(TProtocol& p) {
  Header h;
  p.readMessageBegin(h.name, h.type, h.seqid);
  return h;
}

// Reads the body that follows a T_EXCEPTION header, so readHeader() has to come first. Afterwards
// the connection stands at the start of the next message.
TApplicationException readApplicationException(TProtocol& p) {
  TApplicationException x;
  x.read(&p);
  p.readMessageEnd();
  p.getTransport()->readEnd();
  return x;
}

// Serves one processor on a Unix-domain socket in a temporary folder, the way the
// engine's servers do, one connection at a time.
class ServedProcessor {
 public:
  // Returns once the server is listening, so a test can connect straight away. The event handler
  // has to be in place before the thread calls serve(), because serve() reports readiness through
  // it.
  explicit ServedProcessor(std::shared_ptr<apache::thrift::TProcessor> processor)
      : path_((dir_ / "sock").string()) {
    auto socket = std::make_shared<TServerSocket>(path_);
    socket->setRecvTimeout(kReadTimeoutMs);
    server_ =
        std::make_unique<TSimpleServer>(processor, socket, std::make_shared<TBufferedTransportFactory>(),
                                        std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>());
    auto ready = std::make_shared<ReadyHandler>();
    // The future is taken before the thread starts, so the promise is not touched by two threads
    // at the same time.
    std::future<void> listening = ready->listening.get_future();
    server_->setServerEventHandler(ready);
    // The thread uses this object through the captured pointer, so the object must stay at its
    // address until the destructor has joined the thread.
    thread_ = std::thread([this] { server_->serve(); });
    EXPECT_EQ(listening.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  // stop() makes serve() return, which lets join() finish. Destroying a std::thread that is still
  // joinable would end the whole process.
  ~ServedProcessor() {
    server_->stop();
    thread_.join();
  }
  const std::string& path() const { return path_; }

 private:
  struct ReadyHandler : TServerEventHandler {
    // Called on the server thread after the socket has started to listen. A promise can be
    // fulfilled only once, which fits because serve() runs once per object.
    void preServe() override { listening.set_value(); }
    std::promise<void> listening;
  };
  // Declared first because path_ is computed from it, and destroyed last, so the folder outlives
  // the server whose socket lies in it.
  kiv::test::TempDir dir_;
  std::string path_;
  std::unique_ptr<TSimpleServer> server_;
  std::thread thread_;
};

// Overrides the methods whose outcome the tests examine; the other methods keep the empty
// behaviour of the generated Null handler. Its methods run on the server thread while the test
// looks at the results from its own, hence the atomic counter and the mutex.
class StubSyncToTarnel : public SyncToTarnelNull {
 public:
  bool getMarkForOffline(int64_t itemInodeId) override { return itemInodeId == 3; }
  void syncingStatus(SyncingStatus::type) override {
    // Counted before the throw, so the test can tell that the handler ran although no answer shows
    // it.
    ++syncingStatusCalls;
    FSOperationException e;
    e.errorCode = FSErrorCode::NOT_IMPLEMENTED;
    throw e;
  }
  void sendFileData(int64_t requestId, const std::string& data, int64_t offset) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Joined with bars so that an empty argument stays visible: request 5 with no data and offset
    // 0 becomes 5||0.
    fileData.push_back(std::to_string(requestId) + "|" + data + "|" + std::to_string(offset));
  }
  int64_t getFileId(int64_t) override {
    FSOperationException e;
    e.errorCode = FSErrorCode::NOT_IMPLEMENTED;
    throw e;
  }
  // Throws the same exception as getFileId(), but the caller receives it differently, which is
  // what HandlerFailuresTravelByDeclaration compares.
  void zipFolderContentsResponse(int64_t, ZipUnzipErrorReason::type, const std::string&) override {
    FSOperationException e;
    e.errorCode = FSErrorCode::NOT_IMPLEMENTED;
    throw e;
  }

  std::atomic<int> syncingStatusCalls{0};
  std::mutex mutex;
  std::vector<std::string> fileData;
};

TEST(SyncToTarnelProcessor, UnknownOrMiscasedMethodIsRefusedAndTheConnectionGoesOn) {
  auto handler = std::make_shared<StubSyncToTarnel>();
  ServedProcessor served(std::make_shared<SyncToTarnelProcessor>(handler));
  Connection c = connectTo(served.path());

  int32_t seqid = 40;
  // Two names that differ from real methods only in case, one that does not exist and an empty
  // one. Their sequence ids run from 41 to 44, and each refusal must echo its own.
  for (const std::string name : {"EngineReady", "getmarkforoffline", "noSuchMethod", ""}) {
    // The arguments fit no method in particular. The processor has to skip them whole, or their
    // bytes would be taken for the start of the next message.
    sendRaw(*c.protocol, name, T_CALL, ++seqid,
            Bytes().field(kBool, 1).u8(1).field(kString, 2).str("x").stop());
    const Header h = readHeader(*c.protocol);
    EXPECT_EQ(h.name, name);
    EXPECT_EQ(h.type, T_EXCEPTION);
    EXPECT_EQ(h.seqid, seqid);
    const TApplicationException x = readApplicationException(*c.protocol);
    EXPECT_EQ(x.getType(), TApplicationException::UNKNOWN_METHOD);
    EXPECT_STREQ(x.what(), ("Invalid method name: '" + name + "'").c_str());
  }

  // A generated client on the same connection shows that both sides are still in step after the
  // four refusals.
  SyncToTarnelClient client(c.protocol);
  EXPECT_TRUE(client.getMarkForOffline(3));
  EXPECT_FALSE(client.getMarkForOffline(4)) << "false still travels as success";
}

// Whether a reply is written follows the method's declaration, never the handler's
// outcome or the header the caller chose.
TEST(SyncToTarnelProcessor, OnewayMethodsNeverAnswer) {
  auto handler = std::make_shared<StubSyncToTarnel>();
  ServedProcessor served(std::make_shared<SyncToTarnelProcessor>(handler));
  Connection c = connectTo(served.path());

  const std::string syncing = Bytes().field(kI32, 1).i32(SyncingStatus::SYNCED).stop();
  // Both syncingStatus messages make the handler throw, and the second even asks for an answer
  // with T_CALL. Conversely, getMarkForOffline is sent as T_ONEWAY but is declared with a result.
  sendRaw(*c.protocol, "syncingStatus", T_ONEWAY, 0, syncing);
  sendRaw(*c.protocol, "syncingStatus", T_CALL, 7, syncing);
  sendRaw(*c.protocol, "getMarkForOffline", T_ONEWAY, 8, Bytes().field(kI64, 1).i64(3).stop());

  // The first header to arrive must belong to the third message. An answer to either syncingStatus
  // call would be read here instead and show the wrong name and sequence id.
  const Header h = readHeader(*c.protocol);
  EXPECT_EQ(h.name, "getMarkForOffline");
  EXPECT_EQ(h.type, T_REPLY);
  EXPECT_EQ(h.seqid, 8);
  SyncToTarnel_getMarkForOffline_result result;
  result.read(c.protocol.get());
  c.protocol->readMessageEnd();
  EXPECT_TRUE(result.__isset.success);
  EXPECT_TRUE(result.success);
  // The server handles the messages of a connection in order, so once the third has been answered
  // both earlier calls have been counted.
  EXPECT_EQ(handler->syncingStatusCalls.load(), 2);

  // Arguments that arrive with the wrong wire type, or not at all, reach the
  // handler as zero values.
  SyncToTarnelClient client(c.protocol);
  // Field 2, the data, arrives as an i64 and is skipped, and field 3, the offset, is absent. The
  // handler therefore sees request 5 with an empty string and offset 0.
  sendRaw(*c.protocol, "sendFileData", T_CALL, 9,
          Bytes().field(kI64, 1).i64(5).field(kI64, 2).i64(77).stop());
  // Only the receiving half is called, because the request was sent by hand. It must be read here,
  // or the next call would take this answer for its own.
  client.recv_sendFileData();
  client.sendFileData(6, std::string("\0\1", 2), 4096);
  std::lock_guard<std::mutex> lock(handler->mutex);
  // The second entry has a zero byte inside, so its length is given: 6, a bar, two data bytes, a
  // bar and the four digits of 4096 make 9.
  EXPECT_THAT(handler->fileData, ::testing::ElementsAre("5||0", std::string("6|\0\1|4096", 9)));
}

TEST(SyncToTarnelProcessor, HandlerFailuresTravelByDeclaration) {
  auto handler = std::make_shared<StubSyncToTarnel>();
  ServedProcessor served(std::make_shared<SyncToTarnelProcessor>(handler));
  Connection c = connectTo(served.path());
  SyncToTarnelClient client(c.protocol);

  try {
    client.getFileId(1);
    ADD_FAILURE() << "getFileId returned";
  } catch (const FSOperationException& e) {
    // getFileId declares FSOperationException, so the exception arrives with its own type and its
    // error code intact.
    EXPECT_EQ(e.errorCode, FSErrorCode::NOT_IMPLEMENTED);
  }

  try {
    client.zipFolderContentsResponse(1, ZipUnzipErrorReason::NONE, "h");
    ADD_FAILURE() << "zipFolderContentsResponse returned";
  } catch (const TApplicationException& e) {
    // Here the exception is not declared. The caller gets a generic TApplicationException, and the
    // only trace of the error code is the text taken from what().
    EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
    EXPECT_STREQ(e.what(),
                 "TException - service has thrown: FSOperationException(errorCode=NOT_IMPLEMENTED)");
  }

  // Starts with one element, so an empty vector afterwards shows that the reply replaced the
  // content and did not merely add nothing to it.
  std::vector<OpenFileHandle> handles{{}};
  client.getOpenFileHandles(handles);
  EXPECT_THAT(handles, ::testing::IsEmpty());
  // Also shows that the connection still works after a declared and an undeclared failure.
  EXPECT_NO_THROW(client.unzipPackageResponse(2, ZipUnzipErrorReason::UNKNOWN));
}

// What the extension sees from an engine that is shutting down.
class ShuttingDownEngine : public FileProviderExtensionToTarnelNull {
 public:
  // The same exception is thrown from three kinds of method: fpeReady declares it, getItem does
  // not, and sendMetric is one-way. The test shows how each of them looks to the caller.
  void fpeReady(const FpeReadyParams&) override { throw TarnelIsShuttingDownException(); }
  void getItem(TarnelToFpeNodeMetadata&, int64_t) override { throw TarnelIsShuttingDownException(); }
  void sendMetric(const MetricInfo&) override {
    ++metrics;
    throw TarnelIsShuttingDownException();
  }
  void itemDeleted(int64_t inodeId, bool isRecursive) override {
    deleted = std::to_string(inodeId) + (isRecursive ? " recursive" : " alone");
  }
  std::atomic<int> metrics{0};
  std::string deleted;
};

TEST(FileProviderExtensionToTarnelProcessor, ShuttingDownReachesTheExtensionByDeclaration) {
  auto handler = std::make_shared<ShuttingDownEngine>();
  ServedProcessor served(std::make_shared<FileProviderExtensionToTarnelProcessor>(handler));
  Connection c = connectTo(served.path());
  FileProviderExtensionToTarnelClient client(c.protocol);

  // The declared exception arrives as its own type, which lets the extension recognise a shutdown
  // without comparing texts.
  EXPECT_THROW(client.fpeReady(FpeReadyParams()), TarnelIsShuttingDownException);
  try {
    TarnelToFpeNodeMetadata item;
    client.getItem(item, 2);
    ADD_FAILURE() << "getItem returned";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
    EXPECT_STREQ(e.what(), "TException - service has thrown: TarnelIsShuttingDownException()");
  }
  // Returns without waiting for an answer, so the exception thrown in the handler cannot reach
  // this caller.
  client.sendMetric(MetricInfo());

  sendRaw(*c.protocol, "GetItem", T_CALL, 3, Bytes().field(kI64, 1).i64(2).stop());
  // This is the first thing read after sendMetric(). Finding the refusal of GetItem here shows
  // that the one-way call left no bytes in the stream.
  EXPECT_EQ(readHeader(*c.protocol).type, T_EXCEPTION);
  EXPECT_STREQ(readApplicationException(*c.protocol).what(), "Invalid method name: 'GetItem'");

  std::vector<UnsyncedKnownFolderItem> items{{}};
  client.getUnsyncedKnownFolderItems(items);
  EXPECT_THAT(items, ::testing::IsEmpty());
  // Field 2, isRecursive, is left out and reaches the handler as false, so the recorded text is 9
  // alone.
  sendRaw(*c.protocol, "itemDeleted", T_CALL, 4, Bytes().field(kI64, 1).i64(9).stop());
  client.recv_itemDeleted();
  EXPECT_EQ(handler->deleted, "9 alone");
  // The calls answered since then came over the same connection, so the server had finished
  // sendMetric before this line.
  EXPECT_EQ(handler->metrics.load(), 1);
}

// A peer driven by hand: it accepts one connection at a time and each test scripts
// what it reads and answers.
class FakePeer {
 public:
  // Listens from the constructor on, so a client can connect before the peer accepts; the
  // connection waits in the queue of the socket until run() takes it.
  FakePeer() : path_((dir_ / "sock").string()), server_(std::make_shared<TServerSocket>(path_)) {
    server_->setRecvTimeout(kReadTimeoutMs);
    server_->listen();
  }
  // A test may already have called join(), and joining twice would throw, hence the check. The
  // thread has to finish before the server socket that it accepts from is closed.
  ~FakePeer() {
    if (thread_.joinable())
      thread_.join();
    server_->close();
  }
  const std::string& path() const { return path_; }

  // Runs `script` on its own thread against the next accepted connection.
  void run(std::function<void(TProtocol&, TTransport&)> script) {
    // An earlier script must have been joined first, because assigning to a std::thread that is
    // still joinable ends the process. The script is copied into the thread, but whatever it
    // captured by reference must live until join().
    thread_ = std::thread([this, script] {
      std::shared_ptr<TTransport> accepted = server_->accept();
      // Owned by the thread alone: when the script returns, the transport is released and the
      // connection closes.
      auto transport = std::make_shared<TBufferedTransport>(accepted);
      TBinaryProtocol protocol(transport);
      script(protocol, *transport);
    });
  }
  // Tests call this before they look at variables that the script wrote, which makes those writes
  // visible to them.
  void join() { thread_.join(); }

  // Reads one whole request and returns its header.
  static Header request(TProtocol& p) {
    Header h = readHeader(p);
    // The arguments are skipped unread, so the stream stands at the next message when the header
    // is returned.
    p.skip(apache::thrift::protocol::T_STRUCT);
    p.readMessageEnd();
    return h;
  }
  // Name and sequence id are taken from the caller and not checked, so a test can also send a
  // reply that does not match. An empty callback yields a result with no field at all: success for
  // a void method, a missing result for one that returns a value.
  static void reply(TProtocol& p, const std::string& name, int32_t seqid,
                    const std::function<void()>& fields) {
    p.writeMessageBegin(name, T_REPLY, seqid);
    p.writeStructBegin("result");
    fields();
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeMessageEnd();
    p.getTransport()->flush();
  }
  static void replyI32(TProtocol& p, const Header& h, int32_t value) {
    reply(p, h.name, h.seqid, [&] {
      // In a Thrift result struct the return value is field 0; declared exceptions have ids of
      // their own.
      p.writeFieldBegin("success", apache::thrift::protocol::T_I32, 0);
      p.writeI32(value);
      p.writeFieldEnd();
    });
  }
  static void replyString(TProtocol& p, const Header& h, const std::string& value) {
    reply(p, h.name, h.seqid, [&] {
      p.writeFieldBegin("success", apache::thrift::protocol::T_STRING, 0);
      p.writeString(value);
      p.writeFieldEnd();
    });
  }

 private:
  kiv::test::TempDir dir_;
  std::string path_;
  std::shared_ptr<TServerSocket> server_;
  std::thread thread_;
};

// The connection is declared before the client because members are built in that order and the
// client needs the finished protocol.
struct SyncClient {
  explicit SyncClient(const std::string& path) : connection(connectTo(path)), client(connection.protocol) {}
  Connection connection;
  TarnelToSyncConcurrentClient client;
};

TEST(TarnelToSyncConcurrentClient, EachCallerGetsItsOwnReplyWhenRepliesComeBackReversed) {
  FakePeer peer;
  // Lets the test start its second call only after the first request has reached the peer, which
  // fixes the order of arrival.
  std::promise<void> firstArrived;
  std::future<void> firstArrivedFuture = firstArrived.get_future();
  peer.run([&](TProtocol& p, TTransport&) {
    const Header first = FakePeer::request(p);
    firstArrived.set_value();
    const Header second = FakePeer::request(p);
    EXPECT_NE(first.seqid, second.seqid);
    // Answers the later request first. Whichever caller is reading then may meet a header with the
    // sequence id of the other one, and the client must pass the reply on to the thread that waits
    // for it.
    for (const Header& h : {second, first}) {
      if (h.name == "getSyncPid")
        FakePeer::replyI32(p, h, 4242);
      if (h.name == "getKivItemChecksum")
        FakePeer::replyString(p, h, "sha1:abc");
    }
  });
  SyncClient sync(peer.path());

  // launch::async forces a separate thread. The call blocks until its reply comes, and the peer
  // sends none before it has seen the second request.
  auto pid = std::async(std::launch::async, [&] { return sync.client.getSyncPid(); });
  ASSERT_EQ(firstArrivedFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto checksum = std::async(std::launch::async, [&] {
    std::string out;
    sync.client.getKivItemChecksum(out, 5, ItemType::FILE);
    return out;
  });
  EXPECT_EQ(pid.get(), 4242);
  EXPECT_EQ(checksum.get(), "sha1:abc");
  peer.join();
}

TEST(TarnelToSyncConcurrentClient, ExceptionRepliesAndEmptyVoidResultsKeepTheClientUsable) {
  FakePeer peer;
  peer.run([](TProtocol& p, TTransport&) {
    const Header zip = FakePeer::request(p);
    EXPECT_EQ(zip.name, "zipFolderContents");
    // An exception reply with the right name and sequence id ends one call but leaves the stream
    // in step, so the client stays usable.
    p.writeMessageBegin(zip.name, T_EXCEPTION, zip.seqid);
    TApplicationException(TApplicationException::UNKNOWN_METHOD, "Invalid method name: 'zipFolderContents'")
        .write(&p);
    p.writeMessageEnd();
    p.getTransport()->flush();

    const Header action = FakePeer::request(p);
    EXPECT_EQ(action.name, "performAction");
    // A result without fields is how a void method reports success.
    FakePeer::reply(p, action.name, action.seqid, [] {});

    FakePeer::replyI32(p, FakePeer::request(p), 77);
  });
  SyncClient sync(peer.path());

  try {
    sync.client.zipFolderContents("/c", "/z");
    ADD_FAILURE() << "zipFolderContents returned";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN_METHOD);
  }
  EXPECT_NO_THROW(sync.client.performAction({}, CloudProviderContextMenuItem::SHARE, "context_menu"));
  // A third call with a real value shows that neither of the two replies before it has disabled
  // the client.
  EXPECT_EQ(sync.client.getSyncPid(), 77);
  peer.join();
}

// After a reply that leaves the client out of step, two-way calls are refused
// before anything is written, and one-way calls still go out.
TEST(TarnelToSyncConcurrentClient, DiesAfterABrokenReplyButStillSendsOneway) {
  // Pairs a reply that breaks the client with a check of how the waiting call fails. The steps
  // after that failure are the same for both cases.
  struct Case {
    const char* what;
    std::function<void(TProtocol&, const Header&)> badReply;
    std::function<void(TarnelToSyncConcurrentClient&)> expectFailure;
  };
  const std::vector<Case> cases = {
      {"missing result", [](TProtocol& p, const Header& h) { FakePeer::reply(p, h.name, h.seqid, [] {}); },
       [](TarnelToSyncConcurrentClient& client) {
         try {
           client.getSyncPid();
           ADD_FAILURE() << "getSyncPid returned";
         } catch (const TApplicationException& e) {
           // The peer sends the same empty result that performAction accepts above, but getSyncPid
           // must return a value, so the absence of field 0 is an error.
           EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
           EXPECT_STREQ(e.what(), "getSyncPid failed: unknown result");
         }
       }},
      {"reply for another method",
       [](TProtocol& p, const Header& h) {
         // The sequence id is the right one, so the reply is delivered to the waiting caller,
         // which then finds a method name that it did not ask for.
         FakePeer::replyString(p, {"getKivId", T_REPLY, h.seqid}, "x");
       },
       [](TarnelToSyncConcurrentClient& client) {
         try {
           std::string out;
           client.getKivItemChecksum(out, 1, ItemType::FILE);
           ADD_FAILURE() << "getKivItemChecksum returned";
         } catch (const TProtocolException& e) {
           EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Peer and client are made anew for each case, since the client cannot be used for two-way
    // calls once it has failed.
    FakePeer peer;
    std::vector<Header> seen;
    peer.run([&](TProtocol& p, TTransport&) {
      const Header h = FakePeer::request(p);
      seen.push_back(h);
      c.badReply(p, h);
      // Blocks until the next message arrives. If the refused call had been written after all, its
      // header would be the one read here.
      seen.push_back(readHeader(p));
      std::string name;
      apache::thrift::protocol::TType type;
      int16_t id;
      p.readStructBegin(name);
      p.readFieldBegin(name, type, id);
      // The first field type in the argument struct is already the stop marker, so the struct is
      // empty.
      EXPECT_EQ(type, apache::thrift::protocol::T_STOP) << "showTransfers carries no arguments";
      p.readStructEnd();
      p.readMessageEnd();
    });
    SyncClient sync(peer.path());

    c.expectFailure(sync.client);
    try {
      std::string out;
      sync.client.getKivItemChecksum(out, 2, ItemType::FOLDER);
      ADD_FAILURE() << "a dead client sent a two-way call";
    } catch (const TTransportException& e) {
      // The error says NOT_OPEN although the connection itself is still up, as the one-way call
      // that follows proves. The state belongs to the client, not to the socket.
      EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
      EXPECT_STREQ(e.what(), "this client died on another thread, and is now in an unusable state");
    }
    sync.client.showTransfers();
    // The script writes to seen on its own thread, so the vector is examined only after the join.
    peer.join();

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].name, "showTransfers") << "the refused call must not have reached the peer";
    EXPECT_EQ(seen[1].type, T_ONEWAY);
    EXPECT_EQ(seen[1].seqid, 0);
  }
}

TEST(TarnelToFileProviderExtensionConcurrentClient, EveryCallIsOneOnewayMessageWithSequenceIdZero) {
  MemoryProtocol mp;
  TarnelToFileProviderExtensionConcurrentClient client(mp.protocol);

  auto header = [](const std::string& name) {
    // A strict binary header is a version word combined with the message type, then the name, then
    // the sequence id. T_ONEWAY is 4, which gives 0x80010004.
    return Bytes().i32(static_cast<int32_t>(0x80010000u | T_ONEWAY)).str(name).i32(0).str();
  };
  client.releaseKnownFolders();
  // An empty list is still sent, as a header with element type string and count 0.
  client.setFPEBlockedProcesses({});
  client.reportFetchItemContentsError(3, static_cast<FetchItemContentsError::type>(42));
  // Repeats the first call to show that the sequence id stays 0 and does not count up from message
  // to message.
  client.releaseKnownFolders();

  // clang-format off
  const std::string expected = Bytes()
      .raw(header("releaseKnownFolders")).stop()
      .raw(header("setFPEBlockedProcesses")).field(kList, 1).list(kString, 0).stop()
      .raw(header("reportFetchItemContentsError")).field(kI64, 1).i64(3).field(kI32, 2).i32(42).stop()
      .raw(header("releaseKnownFolders")).stop();
  // clang-format on
  EXPECT_EQ(mp.buffer->getBufferAsString(), expected);
}

// The extension sender reconnects the same client after a failed send.
TEST(TarnelToFileProviderExtensionConcurrentClient, SendsAgainOnTheSameTransportOnceItIsReopened) {
  FakePeer peer;
  std::promise<void> closed;
  std::future<void> closedFuture = closed.get_future();
  peer.run([&](TProtocol&, TTransport& transport) {
    transport.close();
    closed.set_value();
  });
  Connection c = connectTo(peer.path());
  TarnelToFileProviderExtensionConcurrentClient client(c.protocol,
                                                       std::make_shared<TConcurrentClientSyncInfo>());
  // The peer must have closed its end before the client writes. Otherwise the send could succeed
  // into the buffer of the socket, and no exception would follow.
  ASSERT_EQ(closedFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Frees the thread of the peer, which has to be joined before run() can start the second script.
  peer.join();

  // A one-way call reads no reply, so the broken connection has to show itself while sending.
  EXPECT_THROW(client.setSpotlightSearchIntegrationEnabled(true), TTransportException);

  Header received;
  peer.run([&](TProtocol& p, TTransport&) { received = FakePeer::request(p); });
  // Closes and reopens the transport that the client already holds through its protocol, so the
  // client object needs no replacement.
  c.transport->close();
  c.transport->open();
  EXPECT_NO_THROW(client.claimKnownFolders(12));
  peer.join();
  // The peer thread fills received, and the join above guarantees that it is complete here.
  EXPECT_EQ(received.name, "claimKnownFolders");
  EXPECT_EQ(received.type, T_ONEWAY);
}

}  // namespace
}  // namespace kiv
