#include "tarnel/ipc/fpe/fpeipcmanager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "FileProviderExtensionToTarnel.h"
#include "shared/logging/logcapture.h"
#include "tarnel/ipc/fpe/fpeipcreceiverwrapper.h"
#include "tarnel/ipc/fpe/fpepeertestsupport.h"
#include "tarnel/ipc/fpe/fpesenderimpl.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"

namespace kiv {
namespace {

using nlohmann::json;
using test::ExtensionContainer;
using test::ExtensionStandIn;
using test::LogCapture;

// Records each call as "method arguments" and answers with values derived from the arguments, so
// that a test sees both directions pass unchanged.
class RecordingExtensionReceiver : public FileProviderExtensionToTarnelIf {
 public:
  // Returns a copy made under the lock, so a test can compare it while the server thread may still
  // be recording.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // An unset tempStorageDir is an empty string, but its separating space is still written, so the
  // record then reads "fpeReady fpe-7 " with a trailing space.
  void fpeReady(const FpeReadyParams& p) override { record("fpeReady", p.identifier, p.tempStorageDir); }
  // The comma operator runs the recording first and then yields the answer: id 8 records
  // "getItemSyncAnchor 8" and returns 80. The other one-line methods with a result work the same
  // way.
  int64_t getItemSyncAnchor(int64_t id) override { return record("getItemSyncAnchor", id), id * 10; }
  int64_t getWorkingSetSyncAnchor() override { return record("getWorkingSetSyncAnchor"), 77; }
  void enumerateFolderItemsAsync(const EnumerationRequest& r) override {
    record("enumerateFolderItemsAsync", r.folderInodeId, r.pageMarker, r.suggestedPageSize,
           r.enumeratorIdentifier);
  }
  void enumerateFolderChangesAsync(const ChangeEnumerationRequest& r) override {
    record("enumerateFolderChangesAsync", r.folderInodeId, r.syncAnchor, r.suggestedBatchSize,
           r.enumeratorIdentifier);
  }
  void enumerateWorkingSetItemsAsync(const EnumerationRequest& r) override {
    record("enumerateWorkingSetItemsAsync", r.folderInodeId, r.pageMarker);
  }
  void enumerateWorkingSetChangesAsync(const ChangeEnumerationRequest& r) override {
    record("enumerateWorkingSetChangesAsync", r.folderInodeId, r.syncAnchor);
  }
  void getItem(TarnelToFpeNodeMetadata& out, int64_t id) override {
    record("getItem", id);
    // 404 is the one id that fails. The call is recorded before the throw, so it still shows up in
    // calls().
    if (id == 404) {
      throw util::ipc::IpcFpeException(FSErrorCode::ITEM_DOESNT_EXIST, id);
    }
    out.tarnelNodeMetadata.inodeId = id;
    out.tarnelNodeMetadata.name = "item";
  }
  void getItemByParentAndName(TarnelToFpeNodeMetadata& out, int64_t parent,
                              const std::string& name) override {
    record("getItemByParentAndName", parent, name);
    out.tarnelNodeMetadata.parentId = parent;
    out.tarnelNodeMetadata.name = name;
  }
  void fetchItemContentsAsync(int64_t id) override { record("fetchItemContentsAsync", id); }
  void registerEnumerator(const std::string& e, int64_t id) override { record("registerEnumerator", e, id); }
  void unregisterEnumerator(const std::string& e, int64_t id) override {
    record("unregisterEnumerator", e, id);
  }
  void importDidFinish() override { record("importDidFinish"); }
  int64_t itemCreated(const FpeNodeMetadata& m) override {
    return record("itemCreated", m.name), m.inodeId + 1;
  }
  void itemDeleted(int64_t id, bool recursive) override { record("itemDeleted", id, recursive); }
  void itemModified(const FpeNodeMetadata& m) override { record("itemModified", m.inodeId); }
  int64_t zipFolderContents(const std::string& c, const std::string& p) override {
    return record("zipFolderContents", c, p), 11;
  }
  int64_t unzipPackage(const std::string& c, const std::string& p) override {
    return record("unzipPackage", c, p), 12;
  }
  void updateMaterializedSet(const std::vector<int64_t>& a, const std::vector<int64_t>& d,
                             bool scratch) override {
    // Only the sizes of the lists are recorded, so {1, 2}, {3}, true becomes
    // "updateMaterializedSet 2 1 1". The ids themselves are not checked.
    record("updateMaterializedSet", a.size(), d.size(), scratch);
  }
  void performFpeAction(const std::vector<int64_t>& ids, CloudProviderContextMenuItem::type item) override {
    record("performFpeAction", ids.size(), static_cast<int>(item));
  }
  void setPreference(const std::string& k, bool v) override { record("setPreference", k, v); }
  // Answers the opposite of the default, so a result that merely echoed the default would fail the
  // test.
  bool getPreference(const std::string& k, bool d) override { return record("getPreference", k, d), !d; }
  void sendMetric(const MetricInfo& m) override { record("sendMetric", m.metricName); }
  void sendMetricForNoSuchItem(int64_t id, const std::string& module) override {
    record("sendMetricForNoSuchItem", id, module);
  }
  void sendMetricForNoSuchItemWithFailureReason(const std::string& reason,
                                                const std::string& module) override {
    record("sendMetricForNoSuchItemWithFailureReason", reason, module);
  }
  void sendTimeMetric(int64_t id, int64_t duration, const std::string& name) override {
    record("sendTimeMetric", id, duration, name);
  }
  void sendEnumerationPageCountMetric(int64_t id, int64_t count) override {
    record("sendEnumerationPageCountMetric", id, count);
  }
  void cancelDownload(int64_t id) override { record("cancelDownload", id); }
  void setFpeInodeIDsForThumbnailError(ThumbnailStatusCode::type s,
                                       const InodeIDsForErroredThumbnails& ids) override {
    record("setFpeInodeIDsForThumbnailError", static_cast<int>(s), ids.inodeIDs.size());
  }
  void getFpeInodeIDsForThumbnailError(InodeIDsForErroredThumbnails& out,
                                       ThumbnailStatusCode::type s) override {
    record("getFpeInodeIDsForThumbnailError", static_cast<int>(s));
    out.inodeIDs = {5, 6};
  }
  void getReservedInodeLookup(ReservedInodeLookup& out, int64_t id) override {
    record("getReservedInodeLookup", id);
    out.found = true;
  }
  void getUnsyncedKnownFolderItems(std::vector<UnsyncedKnownFolderItem>& out) override {
    record("getUnsyncedKnownFolderItems");
    // The two elements keep their default values; the test looks at the count alone.
    out.resize(2);
  }
  void knownFolderRedirectionResult(KnownFolderRedirectionResultCode::type code,
                                    const std::string& path) override {
    record("knownFolderRedirectionResult", static_cast<int>(code), path);
  }

 private:
  // Joins the method name and its arguments with single spaces. Bools come out as 1 or 0 because
  // the stream is left at its default format, and a call without arguments leaves just the name.
  template <class... Args>
  void record(const std::string& method, const Args&... args) {
    std::ostringstream text;
    text << method;
    ((text << ' ' << args), ...);
    // Taken after the text is built, so the lock covers the append and nothing else.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(text.str());
  }

  // Guards calls_, which the server thread appends to while the test thread reads it. Mutable so
  // that the const calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Calls the wrapper directly, without sockets. First each method must pass its arguments and
// result through, then the receiver's exception must come out intact, and finally the exit signal
// must stop calls before they reach the receiver.
TEST(FpeIpcReceiverWrapper, EveryMethodReachesTheReceiverUnchangedUntilTheExitSignal) {
  auto receiver = std::make_shared<RecordingExtensionReceiver>();
  ExitSignal exitSignal;
  FpeIpcReceiverWrapper wrapper(receiver, exitSignal);

  FpeReadyParams ready;
  ready.identifier = "fpe-1";
  // The generated setter also marks the field as set, which a plain assignment would not do.
  ready.__set_tempStorageDir("/tmp/x");
  EnumerationRequest request;
  // The numbers differ from field to field here and in the change request below, so two fields
  // swapped on the way would alter the recorded text.
  request.folderInodeId = 2;
  request.pageMarker = 3;
  request.suggestedPageSize = 4;
  request.enumeratorIdentifier = "e";
  ChangeEnumerationRequest changes;
  changes.folderInodeId = 5;
  changes.syncAnchor = 6;
  changes.suggestedBatchSize = 7;
  changes.enumeratorIdentifier = "c";
  FpeNodeMetadata node;
  node.inodeId = 30;
  node.name = "new.txt";
  MetricInfo metric;
  metric.metricName = "m";
  InodeIDsForErroredThumbnails thumbnails;
  thumbnails.inodeIDs = {1, 2, 3};
  TarnelToFpeNodeMetadata item;
  InodeIDsForErroredThumbnails storedThumbnails;
  ReservedInodeLookup lookup;
  std::vector<UnsyncedKnownFolderItem> unsynced;

  wrapper.fpeReady(ready);
  EXPECT_EQ(wrapper.getItemSyncAnchor(8), 80);
  EXPECT_EQ(wrapper.getWorkingSetSyncAnchor(), 77);
  wrapper.enumerateFolderItemsAsync(request);
  wrapper.enumerateFolderChangesAsync(changes);
  wrapper.enumerateWorkingSetItemsAsync(request);
  wrapper.enumerateWorkingSetChangesAsync(changes);
  wrapper.getItem(item, 9);
  EXPECT_EQ(item.tarnelNodeMetadata.inodeId, 9);
  // Reuses the item filled by getItem, whose name was "item", so finding "Docs" shows that this
  // call wrote its own result.
  wrapper.getItemByParentAndName(item, 2, "Docs");
  EXPECT_EQ(item.tarnelNodeMetadata.name, "Docs");
  wrapper.fetchItemContentsAsync(10);
  wrapper.registerEnumerator("r", 11);
  wrapper.unregisterEnumerator("r", 12);
  wrapper.importDidFinish();
  // The receiver answers with the inode id plus one, so 30 gives 31, while the record holds the
  // name instead of the id.
  EXPECT_EQ(wrapper.itemCreated(node), 31);
  wrapper.itemDeleted(13, true);
  wrapper.itemModified(node);
  EXPECT_EQ(wrapper.zipFolderContents("/c", "/z"), 11);
  EXPECT_EQ(wrapper.unzipPackage("/c", "/u"), 12);
  wrapper.updateMaterializedSet({1, 2}, {3}, true);
  // The enum arguments are made from plain numbers, since the test only needs the same number to
  // arrive and not a particular enumerator.
  wrapper.performFpeAction({4, 5, 6}, static_cast<CloudProviderContextMenuItem::type>(2));
  wrapper.setPreference("k", true);
  // The default passed is false and the receiver negates it, hence true here and "getPreference k
  // 0" in the record.
  EXPECT_TRUE(wrapper.getPreference("k", false));
  wrapper.sendMetric(metric);
  wrapper.sendMetricForNoSuchItem(14, "mod");
  wrapper.sendMetricForNoSuchItemWithFailureReason("why", "mod");
  wrapper.sendTimeMetric(15, 16, "t");
  wrapper.sendEnumerationPageCountMetric(17, 18);
  wrapper.cancelDownload(19);
  wrapper.setFpeInodeIDsForThumbnailError(static_cast<ThumbnailStatusCode::type>(1), thumbnails);
  wrapper.getFpeInodeIDsForThumbnailError(storedThumbnails, static_cast<ThumbnailStatusCode::type>(1));
  EXPECT_EQ(storedThumbnails.inodeIDs, (std::vector<int64_t>{5, 6}));
  wrapper.getReservedInodeLookup(lookup, 20);
  EXPECT_TRUE(lookup.found);
  wrapper.getUnsyncedKnownFolderItems(unsynced);
  EXPECT_EQ(unsynced.size(), 2u);
  wrapper.knownFolderRedirectionResult(static_cast<KnownFolderRedirectionResultCode::type>(1), "/kept");

  // One entry per wrapper call above, in call order. The vectors are compared whole, so a missing,
  // repeated or reordered call fails as well as a changed argument. A new method on the interface
  // needs its call and its entry added at the same position.
  const std::vector<std::string> expected{"fpeReady fpe-1 /tmp/x",
                                          "getItemSyncAnchor 8",
                                          "getWorkingSetSyncAnchor",
                                          "enumerateFolderItemsAsync 2 3 4 e",
                                          "enumerateFolderChangesAsync 5 6 7 c",
                                          "enumerateWorkingSetItemsAsync 2 3",
                                          "enumerateWorkingSetChangesAsync 5 6",
                                          "getItem 9",
                                          "getItemByParentAndName 2 Docs",
                                          "fetchItemContentsAsync 10",
                                          "registerEnumerator r 11",
                                          "unregisterEnumerator r 12",
                                          "importDidFinish",
                                          "itemCreated new.txt",
                                          "itemDeleted 13 1",
                                          "itemModified 30",
                                          "zipFolderContents /c /z",
                                          "unzipPackage /c /u",
                                          "updateMaterializedSet 2 1 1",
                                          "performFpeAction 3 2",
                                          "setPreference k 1",
                                          "getPreference k 0",
                                          "sendMetric m",
                                          "sendMetricForNoSuchItem 14 mod",
                                          "sendMetricForNoSuchItemWithFailureReason why mod",
                                          "sendTimeMetric 15 16 t",
                                          "sendEnumerationPageCountMetric 17 18",
                                          "cancelDownload 19",
                                          "setFpeInodeIDsForThumbnailError 1 3",
                                          "getFpeInodeIDsForThumbnailError 1",
                                          "getReservedInodeLookup 20",
                                          "getUnsyncedKnownFolderItems",
                                          "knownFolderRedirectionResult 1 /kept"};
  EXPECT_EQ(receiver->calls(), expected);

  // The receiver's own failures pass unchanged.
  try {
    wrapper.getItem(item, 404);
    ADD_FAILURE() << "nothing thrown";
  } catch (const FpeOperationException& e) {
    // Both fields are checked because the extension gets the code and the inode id of the failing
    // item, not just the fact of a failure.
    EXPECT_EQ(e.errorCode, FSErrorCode::ITEM_DOESNT_EXIST);
    EXPECT_EQ(e.itemInodeId, 404);
  }

  // Starts capturing just before the signal, so the count at the end covers only the refusals that
  // follow.
  LogCapture log;
  exitSignal("test", boost::none);
  // Read afresh instead of taken from the expected list, because the failing getItem above added
  // one more record.
  const std::size_t before = receiver->calls().size();
  // The three refused calls differ in kind: one takes a struct, one fills an output list, and one
  // is a metric call that is one-way over the channel. Called directly, each of them throws.
  EXPECT_THROW(wrapper.fpeReady(ready), TarnelIsShuttingDownException);
  EXPECT_THROW(wrapper.getUnsyncedKnownFolderItems(unsynced), TarnelIsShuttingDownException);
  EXPECT_THROW(wrapper.sendMetric(metric), TarnelIsShuttingDownException);
  EXPECT_EQ(receiver->calls().size(), before);
  // One record for each of the three refused calls.
  EXPECT_EQ(log.count("Tarnel is already shutting down, ignoring"), 3);
}

// A socket file that an earlier run left behind: bound, never removed.
void leaveStaleSocket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Fatal assertions need a function that returns void, and they end only this helper, not the
  // test that called it.
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, and the zeroed struct supplies the
  // terminator. A path too long for the field would be cut short, and the lstat on the full path
  // below would then fail.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  ::close(fd);
  // Closing a bound Unix socket does not remove its file. What remains has no listener behind it,
  // yet makes a plain bind to the same path fail, which is the state the manager has to cope with.
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  ASSERT_TRUE(S_ISSOCK(info.st_mode));
}

// The manager is only built and destroyed, never started: printing the paths and creating the
// server socket both belong to construction.
TEST(FpeIpcManager, SocketPathsAreInTheContainerAndPrintedServerFirst) {
  ExtensionContainer container;
  auto receiver = std::make_shared<RecordingExtensionReceiver>();
  ExitSignal exitSignal;
  auto sender = std::make_shared<FpeSenderImpl>(exitSignal);
  ::testing::internal::CaptureStdout();
  { FpeIpcManager manager(receiver, sender, "Drive", exitSignal); }
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::string server = (container.path() / ".Drive_FpeToTarnel").string();
  const std::string client = (container.path() / ".Drive_TarnelToFpe").string();
  // Standard output may also carry log records until a log file is open.
  std::vector<std::string> pathLines;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    // A log record may sit on the same line ahead of the message, so the comparison starts where
    // the message does and not at the beginning of the line.
    if (const auto at = line.find("returning full pipe path"); at != std::string::npos) {
      pathLines.push_back(line.substr(at));
    }
  }
  // Comparing whole vectors also proves that each path was printed exactly once and that the
  // server's came first.
  EXPECT_EQ(pathLines, (std::vector<std::string>{"returning full pipe path: " + server,
                                                 "returning full pipe path: " + client}));
  EXPECT_TRUE(std::filesystem::exists(server)) << "the socket file stays after the manager";

  ::testing::internal::CaptureStdout();
  // The slash in "../Drive" would lead out of the container directory. The exception leaves
  // getFullPipeName before its print statement.
  EXPECT_THROW(FpeIpcManager::getFullPipeName("../Drive", "FpeToTarnel"), std::invalid_argument);
  EXPECT_THROW(FpeIpcManager::getFullPipeName("", "FpeToTarnel"), std::invalid_argument);
  ::testing::internal::GetCapturedStdout();
}

// Runs the channel in both directions with a separate process at the other end: the extension's
// calls come in over the engine's socket, then the sender makes a call out through the client it
// was given.
TEST(FpeIpcManager, ServesTheExtensionOverAStaleSocketAndCarriesTheSendersCalls) {
  ExtensionContainer container;
  leaveStaleSocket(container.engineSocket());
  auto receiver = std::make_shared<RecordingExtensionReceiver>();
  ExitSignal exitSignal;
  auto sender = std::make_shared<FpeSenderImpl>(exitSignal);
  // Declared after the receiver, the exit signal and the sender, so it is destroyed before them
  // and its server thread is joined while they still exist.
  FpeIpcManager manager(receiver, sender, test::kTestProduct, exitSignal);
  manager.startServer();

  ExtensionStandIn extension({"--stdin-control"});
  ASSERT_TRUE(extension.listening()) << extension.transcript();
  auto& peer = extension.process();
  // Sets no tempStorageDir, which is why the record checked below ends in a space.
  peer.writeLine(R"({"call": "fpeReady", "args": {"readyParams": {"identifier": "fpe-7"}}})");
  peer.writeLine(R"({"call": "getItem", "args": {"itemInodeId": 21}})");
  peer.writeLine(R"({"call": "getItem", "args": {"itemInodeId": 404}})");
  const auto reply = peer.waitForFields({{"event", "in"}, {"method", "getItem"}, {"type", "reply"}});
  ASSERT_TRUE(reply) << extension.transcript();
  EXPECT_EQ((*reply)["result"]["success"]["tarnelNodeMetadata"]["inodeId"], 21) << *reply;
  // The same fields as in the previous wait, which already took the reply for 21, so this one gets
  // the reply for 404. A declared exception travels in an ordinary Thrift reply, hence the type
  // "reply" for a failed call too.
  const auto failure = peer.waitForFields({{"event", "in"}, {"method", "getItem"}, {"type", "reply"}});
  ASSERT_TRUE(failure) << extension.transcript();
  EXPECT_EQ((*failure)["result"]["error"]["errorCode"], "ITEM_DOESNT_EXIST") << *failure;
  EXPECT_EQ((*failure)["result"]["error"]["itemInodeId"], 404) << *failure;
  // Can be read without a further wait, because the receiver records a call before its reply goes
  // out and both getItem replies have arrived.
  EXPECT_EQ(receiver->calls(), (std::vector<std::string>{"fpeReady fpe-7 ", "getItem 21", "getItem 404"}));

  // The sender reaches the extension through the manager's client end, connecting on first use.
  EXPECT_FALSE(sender->getIsConnected());
  // Nothing connected the sender beforehand, so this call has to open the connection itself before
  // it can send.
  sender->reportFetchItemContentsProgress(21, 1, 2);
  const auto call = extension.nextCall();
  ASSERT_TRUE(call) << extension.transcript();
  EXPECT_EQ((*call)["method"], "reportFetchItemContentsProgress");
}

// The server keeps answering after the exit signal, and what the extension sees depends on the
// method's Thrift declaration: a declared exception, a general application exception, or nothing
// at all for a one-way call.
TEST(FpeIpcManager, AfterTheExitSignalCallsAreRefusedAsTheirMethodsDeclare) {
  ExtensionContainer container;
  LogCapture log;  // outlives the server thread, which logs into it
  auto receiver = std::make_shared<RecordingExtensionReceiver>();
  ExitSignal exitSignal;
  auto sender = std::make_shared<FpeSenderImpl>(exitSignal);
  FpeIpcManager manager(receiver, sender, test::kTestProduct, exitSignal);
  manager.startServer();
  ExtensionStandIn extension({"--stdin-control"});
  ASSERT_TRUE(extension.listening()) << extension.transcript();
  auto& peer = extension.process();

  // Fired once both ends are up, so the calls below travel the whole way and are refused by the
  // wrapper, not by a closed socket.
  exitSignal("test ends the engine", boost::none);
  peer.writeLine(R"({"call": "sendMetric", "args": {"metricInfo": {"metricName": "m"}}})");
  peer.writeLine(R"({"call": "fpeReady", "args": {"readyParams": {"identifier": "fpe-8"}}})");
  peer.writeLine(R"({"call": "getItem", "args": {"itemInodeId": 21}})");
  // No type is given, so an unexpected kind of answer is also picked up and shown by the checks
  // below instead of ending in a timeout.
  const auto ready = peer.waitForFields({{"event", "in"}, {"method", "fpeReady"}});
  ASSERT_TRUE(ready) << extension.transcript();
  EXPECT_TRUE((*ready)["result"].contains("error")) << *ready << " (the declared exception)";
  EXPECT_EQ((*ready)["result"]["error"], json::object()) << "no fields set";
  const auto item = peer.waitForFields({{"event", "in"}, {"method", "getItem"}});
  ASSERT_TRUE(item) << extension.transcript();
  // getItem does not declare the shutdown exception, so the Thrift processor turns it into an
  // application exception of type UNKNOWN. In the same position fpeReady returned a normal reply
  // with its error field set.
  EXPECT_EQ((*item)["type"], "exception") << *item << " (an application exception)";
  EXPECT_EQ((*item)["exception"]["type"], "UNKNOWN") << *item;
  // Waits up to 200 ms for something that must not come. The two later calls have been answered by
  // now, so the server is already past the metric call.
  EXPECT_FALSE(
      peer.waitForFields({{"event", "in"}, {"method", "sendMetric"}}, std::chrono::milliseconds(200)))
      << "nothing goes back for a one-way call";
  EXPECT_TRUE(receiver->calls().empty());
  // The one-way call is counted too: its refusal is invisible to the extension and shows only in
  // this log.
  EXPECT_EQ(log.count("Tarnel is already shutting down, ignoring"), 3);
}

}  // namespace
}  // namespace kiv
