// The engine client's error conversion, over a real socket to a stub engine whose calls refuse
// with the codes of each case.
#include "FileProviderExt/tarnelipc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocol.h>

#include "FileProviderExt/thriftservice.h"
#include "platform/kivlogger/kivlogger.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

namespace kl = kiv::platform::kivlogger;

namespace P = apache::thrift::protocol;

// Answers every two-way call with an application error, as an engine does when a handler fails
// outside its declared exceptions.
class FailingEngineProcessor : public apache::thrift::TProcessor {
 public:
  // Reads each request without knowing its method: the arguments of every Thrift call travel as
  // one struct, so skipping a struct consumes them whatever they hold. The message has to be read
  // to its end before the answer is written, or the leftovers would be taken for the start of the
  // next call.
  bool process(std::shared_ptr<P::TProtocol> in, std::shared_ptr<P::TProtocol> out, void*) override {
    std::string name;
    P::TMessageType type;
    int32_t seqid;
    in->readMessageBegin(name, type, seqid);
    in->skip(P::T_STRUCT);
    in->readMessageEnd();
    in->getTransport()->readEnd();
    // A one-way call arrives with another message type and its sender reads no reply. An answer
    // written here would stay in the stream and be read as the reply to a later call.
    if (type == P::T_CALL) {
      apache::thrift::TApplicationException failure(apache::thrift::TApplicationException::INTERNAL_ERROR,
                                                    "failed " + name);
      // The generated client turns a message of type T_EXCEPTION into a thrown
      // TApplicationException, which is not an FpeOperationException and so counts as a failure
      // rather than a refusal. Name and sequence number are echoed from the request.
      out->writeMessageBegin(name, P::T_EXCEPTION, seqid);
      failure.write(out.get());
      out->writeMessageEnd();
      out->getTransport()->writeEnd();
      out->getTransport()->flush();
    }
    // True tells the Thrift server to keep serving this connection, so the next call can use the
    // same socket.
    return true;
  }
};

// Refuses getItem and the item operations with the code set; fpeReady with the shutting-down
// exception.
class RefusingEngine : public FileProviderExtensionToTarnelNull {
 public:
  void fpeReady(const FpeReadyParams&) override { throw TarnelIsShuttingDownException(); }
  void getItem(TarnelToFpeNodeMetadata&, const int64_t) override { refuse(); }
  int64_t itemCreated(const FpeNodeMetadata&) override {
    refuse();
    // Not reached, since refuse() always throws; it only satisfies the return type.
    return 0;
  }
  void itemModified(const FpeNodeMetadata&) override { refuse(); }
  void itemDeleted(const int64_t, const bool) override { refuse(); }
  bool getPreference(const std::string& key, const bool defaultValue) override {
    // This key is answered with true whatever default came along, so a caller passing false can
    // tell the engine's answer from its own default.
    return key == "spotlightSearchIntegrationEnabled" ? true : defaultValue;
  }

  // Both settings are written by the test and read while the service handles a call, hence the
  // atomics.
  std::atomic<int> code{0};
  std::atomic<bool> withItem{false};

 private:
  void refuse() {
    FpeOperationException e;
    // The cast lets a case send any number, including 0 and 31, which the client is expected to
    // report as unknown codes.
    e.errorCode = static_cast<FSErrorCode::type>(code.load());
    if (withItem) {
      e.item.tarnelNodeMetadata.inodeId = 77;
      // Assigning into the record does not raise its flag, and Thrift leaves an optional field off
      // the wire while the flag is down. Without this line the client would see a collision with
      // no record, which is the case withItem = false stands for.
      e.__isset.item = true;
    }
    throw e;
  }
};

// Holds what a test needs for one engine and its clients: a private home and container, the
// service, and two records, the log lines and the method names told to the error handler. Both
// records are filled from callbacks and guarded by mutex_, and neither is cleared during a test,
// so they show its whole history.
class TarnelIPCTest : public ::testing::Test {
 protected:
  TarnelIPCTest() {
    kl::KivLoggerSetObserver([this](int, std::string_view, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.emplace_back(text);
    });
  }
  // The observer captures this fixture, so it is removed here, before the members it writes to are
  // destroyed.
  ~TarnelIPCTest() override { kl::KivLoggerSetObserver(nullptr); }

  void serve() {
    // The display name has to be the one connect() gives to TarnelIPC, because the socket's file
    // name is built from it together with the service name.
    service_ = ThriftService::start("FpeToTarnel", "Kiv Drive",
                                    std::make_shared<FileProviderExtensionToTarnelProcessor>(engine_));
    ASSERT_TRUE(service_);
  }
  std::unique_ptr<TarnelIPC> connect() {
    // The delegate is an empty weak pointer, as these tests need none. The handler captures the
    // fixture, so the client must not outlive it; the tests keep it in a local variable, which
    // goes first.
    return std::make_unique<TarnelIPC>(std::weak_ptr<ClientIPCDelegate>(), "Kiv Drive",
                                       [this](const std::exception_ptr&, const std::string& methodName) {
                                         std::lock_guard<std::mutex> lock(mutex_);
                                         handled_.push_back(methodName);
                                       });
  }
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Matches a complete log line, not a part of one, against everything logged since the fixture
    // was built.
    return std::find(log_.begin(), log_.end(), text) != log_.end();
  }
  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller can walk the lines while logging goes on.
    return log_;
  }
  std::vector<std::string> handled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_;
  }

  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  // Must stay below container_: members are initialised in the order of declaration, and this one
  // reads the folder's path.
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  // Shared with the processor made in serve(), so a test can change the refusal code while the
  // service is running.
  std::shared_ptr<RefusingEngine> engine_ = std::make_shared<RefusingEngine>();
  std::shared_ptr<ThriftService> service_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::string> handled_;
};

struct Outcome {
  std::int64_t code;
  std::map<std::string, std::string> userInfo;
  std::string kind;  // which class of error
};

// Runs the call and flattens its error into comparable values. The derived classes are caught
// before FpeError, since a handler for the base placed first would take them all and report
// "plain". An error of another type, such as an FpeOperationException that escaped conversion, is
// not caught and fails the test.
Outcome outcomeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ErrorWithTarnelToFpeNodeMetadata& e) {
    const auto& m = e.tarnelToFpeNodeMetadata();
    return {e.code(), e.userInfo(),
            m ? "collision with " + std::to_string(m->tarnelNodeMetadata.inodeId) : "collision"};
  } catch (const ErrorForNewItemNotFoundMissingContent& e) {
    return {e.code(), e.userInfo(), "missing content"};
  } catch (const ErrorForMissingSha1InFpeNodeMetadata& e) {
    return {e.code(), e.userInfo(), "retry with sha1"};
  } catch (const FpeError& e) {
    EXPECT_EQ(e.domain(), "NSFileProviderErrorDomain");
    return {e.code(), e.userInfo(), "plain"};
  }
  // Reached only when the call returned normally. The failure is recorded without stopping the
  // test, and the empty outcome has code 0, which matches no expected code.
  ADD_FAILURE() << "no error";
  return {};
}

TEST_F(TarnelIPCTest, EngineRefusalsBecomeFileProviderErrors) {
  serve();
  auto tarnel = connect();
  // The two identifiers differ so that a case shows which one the error names: a missing item (3)
  // must give "40", a missing new parent (5) must give "30".
  const ItemIdentifiers item{"40", "30"};
  auto getItem = [&] { tarnel->getItem(40); };
  auto created = [&] { tarnel->itemCreated(FpeNodeMetadata(), item); };
  auto modified = [&] { tarnel->itemModified(FpeNodeMetadata(), item); };
  auto deleted = [&] { tarnel->itemDeleted(40, false); };
  const std::string file = "tarnelipc.cpp.";
  using Info = std::map<std::string, std::string>;
  // The first code is the number the engine sends, while expected.code is the framework's code
  // that comes out. A null logLine means the log is not checked, not that nothing was logged.
  struct Case {
    const char* name;
    std::function<void()> call;
    int code;
    bool withItem;
    Outcome expected;
    const char* logLine;  // or nullptr
  };
  // The same engine code can end differently by operation. Code 3 from itemModified is left
  // unconverted by perform(), then performItemOperation() turns it into -1005 naming item "40".
  // From getItem it becomes -1005 in the general conversion, with no identifier to name. From
  // itemCreated and itemDeleted it is unexpected and ends as -1004.
  const Case cases[] = {
      {"missing item",
       getItem,
       3,
       false,
       {-1005, Info{{"KIVFailureReason", "ITEM_DOESNT_EXIST"}, {"KIVModuleName", file + "getItem(_:)"}},
        "plain"},
       "Error (file system error code: 3)"},
      {"missing parent",
       getItem,
       6,
       false,
       {-1005, Info{{"KIVFailureReason", "PARENT_DOESNT_EXIST"}, {"KIVModuleName", file + "getItem(_:)"}},
        "plain"},
       nullptr},
      {"name in use", getItem, 2, true, {-1001, {}, "collision with 77"}, nullptr},
      {"name in use, no record", getItem, 2, false, {-1001, {}, "collision"}, nullptr},
      {"not empty", getItem, 7, false, {-1007, {}, "plain"}, nullptr},
      {"new item without content", getItem, 25, false, {-1005, {}, "missing content"}, nullptr},
      {"retry with checksum", getItem, 28, false, {-1001, {}, "retry with sha1"}, nullptr},
      {"server unreachable", getItem, 30, false, {-1004, {}, "plain"}, nullptr},
      {"conflict", getItem, 1, false, {-1004, {}, "plain"}, "Unknown error code: 1"},
      {"zero", getItem, 0, false, {-1004, {}, "plain"}, "Unknown error code: 0"},
      {"beyond the codes", getItem, 31, false, {-1004, {}, "plain"}, "Unknown error code: 31"},
      {"new parent missing outside item operations",
       getItem,
       5,
       false,
       {-1004, {}, "plain"},
       "Unknown error code: 5"},
      {"created: new parent missing",
       created,
       5,
       false,
       {-1005,
        Info{{"KIVFailureReason", "NEW_PARENT_DOESNT_EXIST"},
             {"KIVModuleName", file + "itemCreated(_:item:)"},
             {"NSFileProviderErrorNonExistentItemIdentifier", "30"}},
        "plain"},
       nullptr},
      {"created: item missing",
       created,
       3,
       false,
       {-1004, {}, "plain"},
       "Unexpected fpeOperationError error code: 3"},
      {"modified: item missing",
       modified,
       3,
       false,
       {-1005,
        Info{{"KIVFailureReason", "ITEM_DOESNT_EXIST"},
             {"KIVModuleName", file + "itemModified(_:item:)"},
             {"NSFileProviderErrorNonExistentItemIdentifier", "40"}},
        "plain"},
       nullptr},
      {"modified: new parent missing",
       modified,
       5,
       false,
       {-1005,
        Info{{"KIVFailureReason", "NEW_PARENT_DOESNT_EXIST"},
             {"KIVModuleName", file + "itemModified(_:item:)"},
             {"NSFileProviderErrorNonExistentItemIdentifier", "30"}},
        "plain"},
       nullptr},
      {"deleted: item missing",
       deleted,
       3,
       false,
       {-1004, {}, "plain"},
       "Unexpected fpeOperationError error code: 3"},
      {"deleted: not empty", deleted, 7, false, {-1007, {}, "plain"}, nullptr},
      // Code 5 is in the skip list of creation and modification only.
      {"deleted: new parent missing", deleted, 5, false, {-1004, {}, "plain"}, "Unknown error code: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the call, which waits for the engine's answer, so no earlier case can still be
    // reading these values.
    engine_->code = c.code;
    engine_->withItem = c.withItem;
    const Outcome outcome = outcomeOf(c.call);
    EXPECT_EQ(outcome.code, c.expected.code);
    EXPECT_EQ(outcome.userInfo, c.expected.userInfo);
    EXPECT_EQ(outcome.kind, c.expected.kind);
    if (c.logLine) {
      EXPECT_TRUE(logged(c.logLine));
    }
  }
  // Refusals are the engine's answers, not failures of the link.
  EXPECT_TRUE(handled().empty());
  // The refusals must have left the connection usable. The default passed is false, so true can
  // only have come from the engine.
  EXPECT_TRUE(tarnel->getPreference("spotlightSearchIntegrationEnabled", false));
  tarnel->shutdown();
  service_->stop();
}

TEST_F(TarnelIPCTest, OtherFailuresAreServerUnreachableAndTellTheErrorHandlerOnce) {
  serve();
  auto tarnel = connect();
  // The shutting-down exception is the engine's own, yet it is no FpeOperationException, so unlike
  // a refusal it is told to the handler.
  const Outcome shuttingDown = outcomeOf([&] { tarnel->fpeReady(FpeReadyParams()); });
  EXPECT_EQ(shuttingDown.code, -1004);
  EXPECT_TRUE(shuttingDown.userInfo.empty());
  EXPECT_THAT(handled(), ::testing::ElementsAre("fpeReady(_:)"));

  // A lost link: a transport failure, told once more.
  service_->stop();
  // The code alone would not prove a lost link, because an engine still answering with code 0
  // would also give -1004. The handler's new entry below tells them apart, as refusals are not
  // told.
  EXPECT_EQ(outcomeOf([&] { tarnel->getItem(2); }).code, -1004);
  EXPECT_THAT(handled(), ::testing::ElementsAre("fpeReady(_:)", "getItem(_:)"));

  // A client that is gone: its own -1004 passes through unconverted and untold.
  tarnel->shutdown();
  // Counted after the shutdown, so that the loop below looks only at lines logged from the next
  // call onwards.
  const std::size_t linesBefore = logLines().size();
  EXPECT_EQ(outcomeOf([&] { tarnel->getItem(2); }).code, -1004);
  EXPECT_EQ(handled().size(), 2u);
  const auto lines = logLines();
  for (std::size_t i = linesBefore; i < lines.size(); ++i) {
    // Searches for the beginning of the line that a conversion logs, without the number that
    // follows it; finding it would mean the client's own error had been converted again.
    EXPECT_EQ(lines[i].find("Error (file system error code"), std::string::npos);
  }
}

TEST_F(TarnelIPCTest, EveryCallNamesItsMethodToTheErrorHandler) {
  // Started directly rather than through serve(), which would put the refusing engine behind the
  // socket.
  service_ = ThriftService::start("FpeToTarnel", "Kiv Drive", std::make_shared<FailingEngineProcessor>());
  ASSERT_TRUE(service_);
  auto tarnel = connect();
  const ItemIdentifiers item{"40", "30"};
  // The method name is the exact text the handler must receive, written with argument labels in
  // Swift's style rather than as the C++ signature, so renaming a C++ method does not by itself
  // change it.
  struct Case {
    const char* methodName;
    std::function<void()> call;
  };
  // The two-way calls; one-way calls hear no failure from the engine.
  const Case cases[] = {
      {"fpeReady(_:)", [&] { tarnel->fpeReady(FpeReadyParams()); }},
      {"getItemSyncAnchor(_:)", [&] { tarnel->getItemSyncAnchor(2); }},
      {"getWorkingSetSyncAnchor()", [&] { tarnel->getWorkingSetSyncAnchor(); }},
      {"enumerateFolderItemsAsync(_:)", [&] { tarnel->enumerateFolderItemsAsync(EnumerationRequest()); }},
      {"enumerateFolderChangesAsync(_:)",
       [&] { tarnel->enumerateFolderChangesAsync(ChangeEnumerationRequest()); }},
      {"enumerateWorkingSetItemsAsync(_:)",
       [&] { tarnel->enumerateWorkingSetItemsAsync(EnumerationRequest()); }},
      {"enumerateWorkingSetChangesAsync(_:)",
       [&] { tarnel->enumerateWorkingSetChangesAsync(ChangeEnumerationRequest()); }},
      {"getItem(_:)", [&] { tarnel->getItem(2); }},
      {"getReservedInodeLookup(_:)", [&] { tarnel->getReservedInodeLookup(2); }},
      {"getUnsyncedKnownFolderItems()", [&] { tarnel->getUnsyncedKnownFolderItems(); }},
      {"getItemByParentAndName(_:name:)", [&] { tarnel->getItemByParentAndName(2, "a"); }},
      {"fetchItemContentsAsync(_:)", [&] { tarnel->fetchItemContentsAsync(40); }},
      {"registerEnumerator(_:itemInodeId:)", [&] { tarnel->registerEnumerator("e", 2); }},
      {"unregisterEnumerator(_:itemInodeId:)", [&] { tarnel->unregisterEnumerator("e", 2); }},
      {"itemCreated(_:item:)", [&] { tarnel->itemCreated(FpeNodeMetadata(), item); }},
      {"itemDeleted(_:isRecursive:)", [&] { tarnel->itemDeleted(40, true); }},
      {"itemModified(_:item:)", [&] { tarnel->itemModified(FpeNodeMetadata(), item); }},
      {"zipFolderContents(_:pathToZip:)", [&] { tarnel->zipFolderContents("a", "b"); }},
      {"unzipPackage(_:pathToUnzip:)", [&] { tarnel->unzipPackage("a", "b"); }},
      {"performFpeAction(_:menuItem:)",
       [&] { tarnel->performFpeAction({40}, CloudProviderContextMenuItem::VIEW_ON_KIV); }},
      {"setPreference(_:preferenceValue:)", [&] { tarnel->setPreference("k", true); }},
      {"getPreference(_:defaultValueIfNotSet:)", [&] { tarnel->getPreference("k", false); }},
      {"importDidFinish()", [&] { tarnel->importDidFinish(); }},
      {"cancelDownload(_:)", [&] { tarnel->cancelDownload(40); }},
      {"setFpeInodeIDsForThumbnailError(_:inodeIDs:)",
       [&] {
         tarnel->setFpeInodeIDsForThumbnailError(ThumbnailStatusCode::SUCCESS,
                                                 InodeIDsForErroredThumbnails());
       }},
      {"getFpeInodeIDs(forThumbnailError:)",
       [&] { tarnel->getFpeInodeIDsForThumbnailError(ThumbnailStatusCode::SUCCESS); }},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.methodName);
    const Outcome outcome = outcomeOf(c.call);
    EXPECT_EQ(outcome.code, -1004);
    EXPECT_TRUE(outcome.userInfo.empty());
    expected.push_back(c.methodName);
  }
  // Compares the whole history in order, so a call that told the handler twice, not at all or
  // under another name fails here even though its -1004 was right.
  EXPECT_EQ(handled(), expected);
  tarnel->shutdown();
  service_->stop();
}

}  // namespace
}  // namespace kiv::extension
