// The shell services: their shape as the sync application's side relies on it, and the wire
// behaviour of the generated ShellToSync client and SyncToShell processor over a real socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "ShellToSync.h"
#include "SyncToShell.h"
#include "idl/wiretest.h"
#include "shell_constants.h"

namespace kiv {
namespace {

using namespace kiv::idltest;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;

// Loads the JSON description of one IDL file from the directory that the KIV_SHELL_IDL_SCHEMA_DIR
// macro names at build time. A file that cannot be opened is reported by name first; EXPECT does
// not stop the test, so the parse that follows then throws on the empty input and ends it.
nlohmann::json described(const std::string& file) {
  std::ifstream in(std::string(KIV_SHELL_IDL_SCHEMA_DIR) + "/" + file + ".json");
  EXPECT_TRUE(in) << "no JSON description of " << file;
  return nlohmann::json::parse(in);
}

// Turns a JSON type description into IDL-like text by recursion. Base types come back as their
// typeId, records as their class name, and containers call back into this function for each inner
// type, so a map from string to a list of i32 gives "map<string,list<i32>>".
std::string typeText(const nlohmann::json& t) {
  const std::string id = t.at("typeId");
  if (id == "struct" || id == "exception") {
    std::string name = t.at("class");
    // Cuts the program prefix, so "item.ItemInfo" becomes "ItemInfo". With no dot, find returns
    // npos and npos + 1 wraps to 0, which keeps the whole name.
    return name.substr(name.find('.') + 1);
  }
  // An inner type that needs more than an id has its own object under typeKey. A plain one has
  // just the id, which is wrapped as {"typeId": "string"} so that the same recursion can read both
  // forms.
  auto inner = [&t](const char* idKey, const char* typeKey) {
    return typeText(t.contains(typeKey) ? t.at(typeKey) : nlohmann::json{{"typeId", t.at(idKey)}});
  };
  if (id == "list") {
    return "list<" + inner("elemTypeId", "elemType") + ">";
  }
  if (id == "map") {
    return "map<" + inner("keyTypeId", "keyType") + "," + inner("valueTypeId", "valueType") + ">";
  }
  return id;
}

// Writes a field list as "id: type name" pieces in the order of the JSON array. It serves
// arguments, declared exceptions and struct fields alike; an empty array gives empty text, which
// signatures turns into "()".
std::string fieldsText(const nlohmann::json& fields) {
  std::string out;
  for (const nlohmann::json& f : fields) {
    // The separator goes before each piece except the first. When a field has no "type" object,
    // the field itself is passed to typeText, since it holds the "typeId": {"key": 1, "typeId":
    // "string", "name": "sysPath"} becomes "1: string sysPath".
    out += (out.empty() ? "" : ", ") + std::to_string(f.at("key").get<int>()) + ": " +
           typeText(f.contains("type") ? f.at("type") : f) + " " + f.at("name").get<std::string>();
  }
  return out;
}

// "oneway void name(1: type arg, ...) throws (1: type ex)", in declaration order.
std::vector<std::string> signatures(const std::string& service) {
  // A service name that the description lacks leaves this list empty. That fails the comparison
  // with the pinned methods, so a renamed service cannot pass unnoticed.
  std::vector<std::string> out;
  const nlohmann::json description = described("shell");
  for (const nlohmann::json& s : description.at("services")) {
    if (s.at("name") != service) {
      continue;
    }
    for (const nlohmann::json& f : s.at("functions")) {
      std::string text = f.at("oneway").get<bool>() ? "oneway " : "";
      // Return types follow the same split as fields: a container or record is described by a
      // "returnType" object, while "void" or "i32" stands directly in "returnTypeId".
      text += (f.contains("returnType") ? typeText(f.at("returnType"))
                                        : f.at("returnTypeId").get<std::string>()) +
              " " + f.at("name").get<std::string>() + "(" + fieldsText(f.at("arguments")) + ")";
      // The clause is left out when no exception is declared, so adding the first one to a method
      // changes its pinned text.
      if (!f.at("exceptions").empty()) {
        text += " throws (" + fieldsText(f.at("exceptions")) + ")";
      }
      out.push_back(text);
    }
  }
  return out;
}

// The contract with the sync application's side of the channel: names, kinds and field ids.
TEST(ShellServiceShape, MethodsArgumentsAndResultsArePinned) {
  // ElementsAre checks the count and order as well as each text. Adding, removing or moving a
  // method fails here, and so does changing one number, such as giving maxResults of performSearch
  // id 3 instead of 2.
  EXPECT_THAT(
      signatures("ShellToSync"),
      ::testing::ElementsAre(
          "i32 overlayForSysPath(1: string sysPath)",
          "ContextMenu getContextMenu(1: list<string> selectedPaths)",
          "void invokeCommand(1: list<string> selectedPaths, 2: string actionId)",
          "string syncApplicationSupportDirectory()",
          "ThumbnailResponse getThumbnail(1: CollabFileInfo fileInfo, 2: i64 size, 3: i32 format)",
          "void scheduleThumbnailRequest(1: FileInfo fileInfo, 2: i64 size, 3: i32 format, 4: string "
          "requestID)",
          "oneway void cancelPendingThumbnailWork()", "i32 performSearch(1: string query, 2: i64 maxResults)",
          "i64 getInodeIdForKivId(1: string kivId, 2: i32 itemType)",
          "ItemInfo getItemInfoForKivId(1: string kivId, 2: i32 itemType) throws (1: GetItemInfoException "
          "ex)",
          "i64 ensureItemExistsForSearch(1: string kivId, 2: i32 itemType, 3: list<ItemIdentifier> "
          "ancestorPathIds)",
          "map<string,string> getFileInfo(1: CollabFileInfo fileInfo, 2: bool canConnectToKiv)",
          "string getKivId(1: CollabFileInfo fileInfo)",
          "string getKivCollaboratorsUrl(1: CollabFileInfo fileInfo)",
          "i64 sendRequestToFetchLatestRevision(1: CollabFileInfo fileInfo)",
          "i64 sendRequestToRefreshSharingState(1: CollabFileInfo fileInfo)",
          "i64 sendRequestToGetAccessToken(1: CollabFileInfo fileInfo, 2: string grantType, 3: string "
          "collabEnv)",
          "i64 sendRequestToFetchPrivacyState(1: CollabFileInfo fileInfo)",
          "CollabResponse getResponseForRequestId(1: i64 requestID)",
          "oneway void notifyDocumentIsInUseWithTimeout(1: CollabFileInfo fileInfo, 2: double timeout)",
          "i32 ajaxCheckFile(1: i64 inodeId)", "AjaxMapFileResponse ajaxMapFile(1: i64 inodeId)",
          "void fpeReady()",
          "oneway void sendMetric(1: string moduleName, 2: string metricName, 3: map<string,string> "
          "keyValuePairs)",
          "oneway void reportGlobalUploadProgress(1: i64 fileTotalCount, 2: i64 fileCompletedCount, "
          "3: i64 byteTotalCount, 4: i64 byteCompletedCount)",
          "oneway void reportGlobalDownloadProgress(1: i64 fileTotalCount, 2: i64 fileCompletedCount, "
          "3: i64 byteTotalCount, 4: i64 byteCompletedCount)",
          "oneway void reportActiveDownloads(1: list<ActiveTransfer> downloads, 2: string sourceId)",
          "i32 getApprovalToDeleteFolder(1: string folderPath)"));
  EXPECT_THAT(
      signatures("SyncToShell"),
      ::testing::ElementsAre("void returnSearch(1: i32 requestId, 2: ResolvedSearchResults searchResults)",
                             "void returnEnsureItemExistsForSearch(1: i64 requestId, 2: i32 code)",
                             "void returnThumbnail(1: string requestID, 2: FileInfo itemID, 3: i64 size, "
                             "4: ThumbnailResponse thumbnail)"));
  // The generated constants are held against literals, because a changed value would still compile
  // on this side while the other side kept using the old string.
  EXPECT_EQ(g_shell_constants.EngineToFpePipeName, "EngineToFpe");
  EXPECT_EQ(g_shell_constants.Sync_shellErrorDomain, "KivIPCSync_shellErrorDomain");
}

TEST(ShellServiceShape, RecordFieldsArePinnedAndNoneIsDemanded) {
  // Records of both IDL files go into one map keyed by struct name. The order of declaration
  // therefore does not matter, but a struct that is added, dropped or renamed makes the final
  // comparison fail, as does a changed field.
  std::map<std::string, std::string> records;
  for (const char* file : {"shell", "item"}) {
    const nlohmann::json description = described(file);
    for (const nlohmann::json& s : description.at("structs")) {
      records[s.at("name")] = fieldsText(s.at("fields"));
      for (const nlohmann::json& f : s.at("fields")) {
        // Generated readers reject a record that lacks a required field. Keeping each field
        // optional lets either side leave one out or add one without breaking a peer built from
        // another revision of the IDL.
        EXPECT_EQ(f.at("required"), "optional") << s.at("name") << "." << f.at("name");
      }
    }
  }
  const std::map<std::string, std::string> pinned = {
      {"ItemIdentifier", "1: string id, 2: i32 itemType, 3: i32 fileSystem"},
      {"ItemInfo",
       "1: ItemIdentifier id, 2: string name, 3: string parentId, 4: string parentName, 5: i64 createdAt, "
       "6: i64 modifiedAt, 7: i64 size, 8: list<string> path, 9: list<ItemIdentifier> pathIds, "
       "10: string ownerName, 11: string creatorName, 12: string modifierName, 13: i32 hiddenState, "
       "14: bool isMFO, 15: string accessibleViaSharedLink"},
      {"ResolvedSearchResult",
       "1: ItemInfo itemInfo, 2: i64 inodeId, 3: i64 parentInodeId, 4: list<i64> ancestorInodeIds"},
      {"ResolvedSearchResults", "1: i32 code, 2: list<ResolvedSearchResult> results, 3: bool hasMore"},
      {"ThumbnailResponse", "1: binary thumbnail, 2: i32 status"},
      {"ContextMenuItem",
       "1: bool enabled, 2: bool checked, 3: string displayName, 4: string actionId, 5: i32 icon, "
       "6: list<i32> children"},
      {"ContextMenu", "1: list<ContextMenuItem> allItems, 2: list<i32> rootItems"},
      {"CollabResponse", "1: i32 returnCode, 2: i32 errorCode, 3: map<string,string> data"},
      {"AjaxException", "1: i32 errorCode"},
      {"GetItemInfoException", "1: i32 errorCode, 2: string message"},
      {"AjaxMapFileResponse",
       "1: i32 statusCode, 2: string syncClientId, 3: string sessionId, 4: string wopiUrl, 5: binary "
       "checksum, "
       "6: string checksumAlgorithm, 7: string wopiUserId, 8: string wopiServiceId"},
      {"FileInfo", "1: i32 type, 2: i64 inodeId"},
      {"CollabFileInfo", "1: string path, 2: FileInfo fileInfo"},
      {"ActiveTransfer", "1: string name, 2: i64 size, 3: i64 bytesCompleted, 4: i64 inodeId"},
      {"MetadataVersionInfo", "1: i64 versionNumber, 2: i64 parentId, 3: string name"},
      {"enumeration", "1: list<TarnelToFpeNodeMetadata> items, 2: bool finished"},
      {"changeEnumeration",
       "1: list<TarnelToFpeNodeMetadata> items, 2: list<i64> deletedItems, 3: i64 currSyncAnchor, "
       "4: bool finished"},
  };
  EXPECT_EQ(records, pinned);
}

// Two ends of a real Unix-domain stream socket: the generated client on one, the test playing
// the sync application (or calling the processor) on the other.
struct SocketPair {
  // Each descriptor is handed to a TSocket, which closes it when destroyed, so the pair needs no
  // cleanup of its own. Close-on-exec keeps a child process from inheriting an end and holding the
  // connection open.
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near = endOf(fds[0]);
    far = endOf(fds[1]);
  }
  struct End {
    std::shared_ptr<TSocket> socket;
    std::shared_ptr<TBufferedTransport> transport;
    std::shared_ptr<TBinaryProtocol> protocol;
  };
  // Builds the layers from the bottom up, each sharing ownership of the one beneath. Because of
  // the buffered transport, what the protocol writes stays in memory until the transport is
  // flushed.
  static End endOf(int fd) {
    End e;
    e.socket = std::make_shared<TSocket>(fd);
    e.socket->setRecvTimeout(15000);  // a missing message fails the test instead of hanging it
    e.transport = std::make_shared<TBufferedTransport>(e.socket);
    e.protocol = std::make_shared<TBinaryProtocol>(e.transport);
    return e;
  }
  // The generated code under test, client or processor, works on this end, while the test reads
  // and writes raw messages on the other one.
  End near;
  End far;
};

// One message in either direction. In a call, args holds the argument record with the ids of the
// IDL; in a reply it holds the result record, where field 0 is the return value and declared
// exceptions use the ids of their throws clause.
struct Message {
  std::string name;
  TMessageType type;
  int32_t seqid;
  std::string args;  // the argument or result record's bytes
};

// Writes the header through the protocol but the record as ready-made bytes, so a test can send
// records that generated code would not produce, such as a result without its value. The bytes
// must include the closing stop byte, or the reader would go on looking for another field.
void send(TProtocol& p, const Message& m) {
  p.writeMessageBegin(m.name, m.type, m.seqid);
  p.getTransport()->write(reinterpret_cast<const uint8_t*>(m.args.data()),
                          static_cast<uint32_t>(m.args.size()));
  p.writeMessageEnd();
  // Without the flush the message would stay in the write buffer and the peer would wait until its
  // receive time-out.
  p.getTransport()->flush();
}

// Reads one whole message and rebuilds its record in memory, field by field. The i32, i64, double
// and string values are kept exactly, so args can be compared with hand-built Bytes; other values
// are reduced to a placeholder. The fields keep their wire order, ids and types.
Message receive(TProtocol& p) {
  Message m;
  p.readMessageBegin(m.name, m.type, m.seqid);
  // The record's bytes, as far as one skip reaches.
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  TBinaryProtocol copy(buffer);
  std::string name;
  apache::thrift::protocol::TType type;
  int16_t id;
  p.readStructBegin(name);
  Bytes bytes;
  for (;;) {
    p.readFieldBegin(name, type, id);
    if (type == apache::thrift::protocol::T_STOP) {
      break;
    }
    // Re-encode the field through a memory protocol so that tests compare plain bytes.
    copy.writeFieldBegin("", type, id);
    // Each case must read and write the same wire type. Reading the wrong width would leave the
    // socket stream in the middle of a value and garble everything after it.
    switch (type) {
      case apache::thrift::protocol::T_I64: {
        int64_t v;
        p.readI64(v);
        copy.writeI64(v);
        break;
      }
      case apache::thrift::protocol::T_I32: {
        int32_t v;
        p.readI32(v);
        copy.writeI32(v);
        break;
      }
      // The IDL types string and binary share this wire type, a four-byte length followed by the
      // bytes, so one case covers both.
      case apache::thrift::protocol::T_STRING: {
        std::string v;
        p.readBinary(v);
        copy.writeBinary(v);
        break;
      }
      case apache::thrift::protocol::T_DOUBLE: {
        double v;
        p.readDouble(v);
        copy.writeDouble(v);
        break;
      }
      default: {
        // Containers and records: their presence and type are what the tests look at.
        p.skip(type);
        // For a record, the zero byte is also a valid empty struct, namely its stop byte. That is
        // why fieldsOf can still split the arguments of notifyDocumentIsInUseWithTimeout, whose
        // first field is a record. A list or map needs a longer header, so fieldsOf cannot split
        // args that contain one.
        copy.writeByte(0);
        break;
      }
    }
    p.readFieldEnd();
  }
  p.readStructEnd();
  p.readMessageEnd();
  // The loop consumed the stop byte without copying it, so it is added here. An empty record thus
  // becomes exactly one byte and equals Bytes().stop().
  copy.writeFieldStop();
  m.args = buffer->getBufferAsString();
  return m;
}

TEST(ShellToSyncClientWire, CallsCarrySequenceIdZeroAndEveryNumber) {
  SocketPair pair;
  ShellToSyncClient client(pair.near.protocol);
  // The replies are on their way before the calls: the client matches them by order alone, and
  // neither their sequence ids nor the oneway call between them disturb that.
  send(*pair.far.protocol, {"performSearch", T_REPLY, 41, Bytes().field(kI32, 0).i32(7).stop()});
  // Field 0 carries the return value. The sequence ids 41 and 9 differ on purpose from the 0 that
  // the client writes in its calls.
  send(*pair.far.protocol, {"getInodeIdForKivId", T_REPLY, 9, Bytes().field(kI64, 0).i64(40).stop()});

  // The limit of 0 is deliberate: the check of the sent arguments below shows that a zero is still
  // written out and not dropped as a default.
  EXPECT_EQ(client.performSearch("q", 0), 7);
  // A oneway call returns after writing, without reading from the socket. If it did read, it would
  // take the reply queued for getInodeIdForKivId and the next call would find nothing.
  client.notifyDocumentIsInUseWithTimeout(CollabFileInfo(), 30);
  EXPECT_EQ(client.getInodeIdForKivId("k", 1), 40);

  // The three calls have been waiting in the socket and are read in the order they were made, so
  // the receives below must keep that order.
  const Message search = receive(*pair.far.protocol);
  EXPECT_EQ(search.name, "performSearch");
  EXPECT_EQ(search.type, T_CALL);
  EXPECT_EQ(search.seqid, 0);
  // Twenty bytes are expected: a three-byte header, four of length and one for "q", then a
  // three-byte header and eight for the number, and the stop byte.
  EXPECT_EQ(search.args, std::string(Bytes().field(kString, 1).str("q").field(kI64, 2).i64(0).stop()));

  const Message inUse = receive(*pair.far.protocol);
  EXPECT_EQ(inUse.type, T_ONEWAY);
  EXPECT_EQ(inUse.seqid, 0);
  // The time-out travels as an eight-byte double, also for whole seconds.
  EXPECT_THAT(fieldIds(inUse.args), ::testing::ElementsAre(1, 2));
  EXPECT_EQ(fieldsOf(inUse.args)[1].type, apache::thrift::protocol::T_DOUBLE);
  // A receiver expecting a double would skip a field of another wire type, so both type and width
  // are pinned, although the caller passed the integer 30.
  EXPECT_EQ(fieldsOf(inUse.args)[1].value.size(), 8u);

  const Message lookup = receive(*pair.far.protocol);
  EXPECT_EQ(lookup.seqid, 0);
  EXPECT_EQ(lookup.args, std::string(Bytes().field(kString, 1).str("k").field(kI32, 2).i32(1).stop()));
}

TEST(ShellToSyncClientWire, RepliesWithoutTheirResult) {
  SocketPair pair;
  ShellToSyncClient client(pair.near.protocol);
  // The call is stored as a function so that the loop can queue the reply first and run the call
  // afterwards, on one thread and without blocking.
  struct Case {
    const char* method;
    std::function<void()> call;
    // True for the methods that return a value: an empty result record tells them nothing, so they
    // throw. A void method has no value to miss and takes the same empty record as success.
    bool fails;  // with the missing-result error naming the method
  };
  const Case cases[] = {
      {"performSearch", [&] { client.performSearch("q", 5); }, true},
      {"getInodeIdForKivId", [&] { client.getInodeIdForKivId("k", 0); }, true},
      {"getItemInfoForKivId",
       [&] {
         // Thrift returns records and containers through a leading reference parameter, so the
         // result needs a variable even though it is not looked at here.
         ItemInfo i;
         client.getItemInfoForKivId(i, "k", 0);
       },
       true},
      {"ensureItemExistsForSearch", [&] { client.ensureItemExistsForSearch("k", 0, {}); }, true},
      {"fpeReady", [&] { client.fpeReady(); }, false},
      {"invokeCommand", [&] { client.invokeCommand({}, "a"); }, false},
      {"scheduleThumbnailRequest", [&] { client.scheduleThumbnailRequest(FileInfo(), 0, 0, "r"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The result record is just its stop byte: a well-formed reply with neither a value nor a
    // declared exception.
    send(*pair.far.protocol, {c.method, T_REPLY, 0, Bytes().stop()});
    if (c.fails) {
      try {
        c.call();
        ADD_FAILURE() << "no error";
      } catch (const TApplicationException& e) {
        EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
        EXPECT_THAT(e.what(), ::testing::HasSubstr(c.method));
      }
    } else {
      EXPECT_NO_THROW(c.call());
    }
    // Takes the request that the call has written, so that requests do not pile up in the socket.
    // Had the call sent nothing, this would run into the receive time-out and throw.
    receive(*pair.far.protocol);
  }

  // A result of the wrong wire type is skipped, so it is missing too.
  send(*pair.far.protocol, {"getFileInfo", T_REPLY, 0, Bytes().field(kList, 0).list(kString, 0).stop()});
  std::map<std::string, std::string> info;
  EXPECT_THROW(client.getFileInfo(info, CollabFileInfo(), false), TApplicationException);
}

TEST(ShellToSyncClientWire, ItemInfoFailureAndExceptionReplies) {
  SocketPair pair;
  ShellToSyncClient client(pair.near.protocol);
  GetItemInfoException declared;
  declared.__set_errorCode(5);
  declared.__set_message("gone");
  ItemInfo found;
  // Only the name is set. The other fields stay unset and are not written, so the comparison
  // further down also shows that the client does not mark absent fields as present.
  found.__set_name("a.txt");

  // Field 1 is the id given in the method's throws clause. The serialized exception ends with its
  // own stop byte, and the outer stop then closes the result record around it.
  send(*pair.far.protocol,
       {"getItemInfoForKivId", T_REPLY, 0, Bytes().field(kStruct, 1).raw(serialize(declared)).stop()});
  ItemInfo info;
  try {
    client.getItemInfoForKivId(info, "k", 0);
    ADD_FAILURE() << "no error";
  } catch (const GetItemInfoException& e) {
    EXPECT_EQ(e, declared);
  }

  // Both present: the result wins.
  send(*pair.far.protocol,
       {"getItemInfoForKivId", T_REPLY, 0,
        Bytes().field(kStruct, 0).raw(serialize(found)).field(kStruct, 1).raw(serialize(declared)).stop()});
  client.getItemInfoForKivId(info, "k", 0);
  EXPECT_EQ(info, found);

  // An exception message is what the call fails with; its result is never read.
  TApplicationException refusal(TApplicationException::INTERNAL_ERROR, "no");
  // The body of an exception message is a TApplicationException that writes itself, not a result
  // record, so the message is put together here step by step, with the flush that send would
  // otherwise do.
  pair.far.protocol->writeMessageBegin("ajaxCheckFile", T_EXCEPTION, 0);
  refusal.write(pair.far.protocol.get());
  pair.far.protocol->writeMessageEnd();
  pair.far.transport->flush();
  try {
    client.ajaxCheckFile(40);
    ADD_FAILURE() << "no error";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), TApplicationException::INTERNAL_ERROR);
  }
}

// Notes each call as one line of text, so that a single comparison covers which methods the
// processor called, in what order and with which arguments.
class RecordingSyncToShell : public SyncToShellIf {
 public:
  void returnSearch(const int32_t requestId, const ResolvedSearchResults& searchResults) override {
    // The handler gets a results object even when the request had none, so the set flag of code is
    // what tells them apart. A code of 0 that was sent counts as "results"; a default-constructed
    // record gives "none".
    calls.push_back("returnSearch " + std::to_string(requestId) +
                    (searchResults.__isset.code ? " results" : " none"));
  }
  void returnEnsureItemExistsForSearch(const int64_t requestId, const int32_t code) override {
    calls.push_back("returnEnsureItemExistsForSearch " + std::to_string(requestId) + " " +
                    std::to_string(code));
  }
  void returnThumbnail(const std::string& requestID, const FileInfo& itemID, const int64_t size,
                       const ThumbnailResponse& thumbnail) override {
    calls.push_back("returnThumbnail " + requestID + " " + std::to_string(itemID.inodeId) + " " +
                    std::to_string(size) + " " + std::to_string(thumbnail.status));
  }
  // Needs no lock, because the test runs the processor on its own thread.
  std::vector<std::string> calls;
};

TEST(SyncToShellProcessorWire, RepliesUnderTheRequestsSequenceIdAndRefusesUnknownMethods) {
  SocketPair pair;
  auto handler = std::make_shared<RecordingSyncToShell>();
  SyncToShellProcessor processor(handler);
  // Handles exactly one message, reading and replying on the same end. It waits for input, so a
  // request has to be sent first. The result is true for an unknown method as well, since the
  // connection stays usable.
  auto serveOne = [&] { EXPECT_TRUE(processor.process(pair.near.protocol, pair.near.protocol, nullptr)); };

  ResolvedSearchResults results;
  // The setter also raises the field's set flag. Without it the 0 would not be written and the
  // handler would note "none".
  results.__set_code(0);
  FileInfo item;
  item.__set_inodeId(40);
  ThumbnailResponse thumbnail;
  thumbnail.__set_status(0);
  const std::vector<Message> requests = {
      {"returnSearch", T_CALL, 12,
       Bytes().field(kI32, 1).i32(3).field(kStruct, 2).raw(serialize(results)).stop()},
      // Without its results record, and a request id of the wrong width.
      {"returnSearch", T_CALL, 13, Bytes().field(kI64, 1).i64(4).stop()},
      {"returnEnsureItemExistsForSearch", T_CALL, 14,
       Bytes().field(kI64, 1).i64(1LL << 40).field(kI32, 2).i32(7).stop()},
      {"returnThumbnail", T_CALL, 15,
       Bytes()
           .field(kString, 1)
           .str("r1")
           .field(kStruct, 2)
           .raw(serialize(item))
           .field(kI64, 3)
           .i64(256)
           .field(kStruct, 4)
           .raw(serialize(thumbnail))
           .stop()},
  };
  // One request is sent, served and answered at a time, all on this thread. The varying sequence
  // ids 12 to 15 show that each reply copies its request's id.
  for (const Message& request : requests) {
    send(*pair.far.protocol, request);
    serveOne();
    const Message reply = receive(*pair.far.protocol);
    EXPECT_EQ(reply.name, request.name);
    EXPECT_EQ(reply.type, T_REPLY);
    EXPECT_EQ(reply.seqid, request.seqid);
    // These methods return void, so the result record is a lone stop byte, which tells the caller
    // that the call was carried out.
    EXPECT_EQ(reply.args, std::string(Bytes().stop()));
  }
  // In the second request an i64 stands where an i32 is expected; the field is skipped and the id
  // keeps its default of 0, so the line is "returnSearch 0 none" and not 4. In the third, 1 << 40
  // is 1099511627776, which shows that the id is not cut to 32 bits.
  EXPECT_THAT(handler->calls, ::testing::ElementsAre("returnSearch 3 results", "returnSearch 0 none",
                                                     "returnEnsureItemExistsForSearch 1099511627776 7",
                                                     "returnThumbnail r1 40 256 0"));

  send(*pair.far.protocol, {"returnSomething", T_CALL, 99, Bytes().field(kI32, 1).i32(1).stop()});
  serveOne();
  std::string name;
  TMessageType type;
  int32_t seqid;
  // The reply is read by hand because its body is a TApplicationException, which receive would
  // flatten into bytes instead of an error with a type and a message.
  pair.far.protocol->readMessageBegin(name, type, seqid);
  EXPECT_EQ(type, T_EXCEPTION);
  EXPECT_EQ(seqid, 99);
  TApplicationException refusal;
  refusal.read(pair.far.protocol.get());
  EXPECT_EQ(refusal.getType(), TApplicationException::UNKNOWN_METHOD);
  EXPECT_THAT(refusal.what(), ::testing::HasSubstr("returnSomething"));
  // Still the four calls from the loop: the unknown request was answered by the processor alone
  // and did not reach the handler.
  EXPECT_EQ(handler->calls.size(), 4u);
}

}  // namespace
}  // namespace kiv
