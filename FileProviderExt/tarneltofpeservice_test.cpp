// The engine's pushes over a real socket: the generated client of the engine's side calls the
// extension's server, whose handler hands each call to the delegate on the global queue.
#include "FileProviderExt/tarneltofpeservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kivlogger/kivlogger.h"
#include "shared/IPC/ipctransport.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

namespace kl = kiv::platform::kivlogger;

// Stands in for the real receiver and notes which call arrived and on which thread. Most arguments
// are ignored; the recorded text must equal the key of the same push in pushes(), because the
// tests compare the two lists directly. Calls can come from several queue threads while the test
// thread polls, so both containers sit behind one mutex.
class RecordingDelegate : public TarnelToFpeDelegate {
 public:
  void reportFetchItemContentsError(int64_t, FetchItemContentsError::type) override {
    record("reportFetchItemContentsError");
  }
  void reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata&, const std::string& sysPath) override {
    // The path becomes part of the recorded text, so "/cache/40" must survive the socket and the
    // copy into the queued closure for the expected entry to match.
    record("reportFetchItemContentsComplete " + sysPath);
  }
  void reportFetchItemContentsProgress(int64_t, int64_t, int64_t) override {
    record("reportFetchItemContentsProgress");
  }
  void reportOperationCompleted(const TarnelToFpeNodeMetadata&, bool, const std::string&) override {
    record("reportOperationCompleted");
  }
  void reportOperationCompletedForItemNotFoundUsingInodeId(int64_t, const std::string&) override {
    record("reportOperationCompletedForItemNotFoundUsingInodeId");
  }
  void reportOperationCompletedForItemNotFoundUsingSystemId(const std::string&, const std::string&) override {
    record("reportOperationCompletedForItemNotFoundUsingSystemId");
  }
  void zipFolderContentsResponse(int64_t, ZipUnzipErrorReason::type, const std::string&) override {
    record("zipFolderContentsResponse");
  }
  void unzipPackageResponse(int64_t, ZipUnzipErrorReason::type) override { record("unzipPackageResponse"); }
  void reportFolderEnumerationResponse(const EnumerationResponse&) override {
    record("reportFolderEnumerationResponse");
  }
  void reportFolderChangeEnumerationResponse(const ChangeEnumerationResponse&) override {
    record("reportFolderChangeEnumerationResponse");
  }
  void reportWorkingSetEnumerationResponse(const EnumerationResponse&) override {
    record("reportWorkingSetEnumerationResponse");
  }
  void reportWorkingSetChangeEnumerationResponse(const ChangeEnumerationResponse&) override {
    record("reportWorkingSetChangeEnumerationResponse");
  }
  void reportFolderEnumerationError(const EnumerationRequest&, EnumerationError::type) override {
    record("reportFolderEnumerationError");
  }
  void reportFolderChangeEnumerationError(const ChangeEnumerationRequest&) override {
    record("reportFolderChangeEnumerationError");
  }
  void reportWorkingSetEnumerationError(const EnumerationRequest&, EnumerationError::type) override {
    record("reportWorkingSetEnumerationError");
  }
  void reportWorkingSetChangeEnumerationError(const ChangeEnumerationRequest&) override {
    record("reportWorkingSetChangeEnumerationError");
  }
  void setFPEBlockedProcesses(const std::vector<std::string>&) override { record("setFPEBlockedProcesses"); }
  void reportUploadProgress(const UploadProgressNodeMetadata&, int64_t) override {
    record("reportUploadProgress");
  }
  void setSpotlightSearchIntegrationEnabled(bool) override { record("setSpotlightSearchIntegrationEnabled"); }
  void setMacKnownFolderRedirectionEnabled(bool) override { record("setMacKnownFolderRedirectionEnabled"); }
  void claimKnownFolders(int64_t) override { record("claimKnownFolders"); }
  void releaseKnownFolders() override { record("releaseKnownFolders"); }

  // Returns a copy made under the lock, so the test can compare or poll the result while record()
  // keeps appending.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::set<std::string> threadNames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threadNames_;
  }

 private:
  void record(const std::string& call) {
    // Zero-filled, so a failed name lookup records an empty string rather than garbage. The
    // expected name "kiv-dispatch" has 12 characters and fits with its terminator.
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    // Taken after the thread name is read, since that needs no shared state. Call and thread name
    // are added under the same lock, so a test that has seen the nth call also sees its thread
    // name.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    threadNames_.insert(name);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<std::string> threadNames_;
};

// Sets a name as well as the inode, so the record differs from a default one and passes the
// handler's presence check. That lets item(-40) reach the sign check instead of being reported as
// missing metadata.
TarnelToFpeNodeMetadata item(int64_t inodeId) {
  TarnelToFpeNodeMetadata m;
  m.tarnelNodeMetadata.inodeId = inodeId;
  m.tarnelNodeMetadata.name = "a.txt";
  return m;
}

// Only the folder is filled in, which is enough because the handler does not check the contents of
// enumeration results. Folder -1 is delivered just like folder 2.
EnumerationResponse page(int64_t folder) {
  EnumerationResponse r;
  r.folderInodeId = folder;
  return r;
}

ChangeEnumerationResponse changes(int64_t folder) {
  ChangeEnumerationResponse r;
  r.folderInodeId = folder;
  return r;
}

// The inode is the only field set, so it alone distinguishes this record from an empty one in the
// handler's presence check.
UploadProgressNodeMetadata uploading(int64_t inodeId) {
  UploadProgressNodeMetadata m;
  m.inodeId = inodeId;
  return m;
}

// The 22 pushes, in the service's order, with ordinary arguments.
const std::vector<std::pair<std::string, std::function<void(TarnelToFileProviderExtensionClient&)>>>&
pushes() {
  // Each key is the exact text RecordingDelegate records for that push, which is why the second
  // one carries a path. A new push needs an entry here and a matching record() call, or the
  // delivery test no longer covers it.
  static const std::vector<std::pair<std::string, std::function<void(TarnelToFileProviderExtensionClient&)>>>
      all = {
          {"reportFetchItemContentsError",
           [](auto& c) { c.reportFetchItemContentsError(40, FetchItemContentsError::OFFLINE); }},
          {"reportFetchItemContentsComplete /cache/40",
           [](auto& c) { c.reportFetchItemContentsComplete(item(40), "/cache/40"); }},
          {"reportFetchItemContentsProgress", [](auto& c) { c.reportFetchItemContentsProgress(40, 5, 10); }},
          {"reportOperationCompleted", [](auto& c) { c.reportOperationCompleted(item(40), true, "id"); }},
          {"reportOperationCompletedForItemNotFoundUsingInodeId",
           [](auto& c) { c.reportOperationCompletedForItemNotFoundUsingInodeId(40, "id"); }},
          {"reportOperationCompletedForItemNotFoundUsingSystemId",
           [](auto& c) { c.reportOperationCompletedForItemNotFoundUsingSystemId("s", "id"); }},
          {"zipFolderContentsResponse",
           [](auto& c) { c.zipFolderContentsResponse(1, ZipUnzipErrorReason::NONE, "h"); }},
          {"unzipPackageResponse", [](auto& c) { c.unzipPackageResponse(2, ZipUnzipErrorReason::NONE); }},
          {"reportFolderEnumerationResponse", [](auto& c) { c.reportFolderEnumerationResponse(page(2)); }},
          {"reportFolderChangeEnumerationResponse",
           [](auto& c) { c.reportFolderChangeEnumerationResponse(changes(2)); }},
          {"reportWorkingSetEnumerationResponse",
           [](auto& c) { c.reportWorkingSetEnumerationResponse(page(-1)); }},
          {"reportWorkingSetChangeEnumerationResponse",
           [](auto& c) { c.reportWorkingSetChangeEnumerationResponse(changes(-1)); }},
          {"reportFolderEnumerationError",
           [](auto& c) {
             // A default-constructed request is enough: the enumeration error methods look only at
             // the connection state, with no presence or sign check.
             c.reportFolderEnumerationError(EnumerationRequest(), EnumerationError::NO_SUCH_ITEM);
           }},
          {"reportFolderChangeEnumerationError",
           [](auto& c) { c.reportFolderChangeEnumerationError(ChangeEnumerationRequest()); }},
          {"reportWorkingSetEnumerationError",
           [](auto& c) {
             c.reportWorkingSetEnumerationError(EnumerationRequest(), EnumerationError::MARKER_EXPIRED);
           }},
          {"reportWorkingSetChangeEnumerationError",
           [](auto& c) { c.reportWorkingSetChangeEnumerationError(ChangeEnumerationRequest()); }},
          {"setFPEBlockedProcesses",
           [](auto& c) {
             // Two names, so the separator in the handler's list formatting is exercised as well.
             c.setFPEBlockedProcesses({"mds", "Finder"});
           }},
          {"reportUploadProgress", [](auto& c) { c.reportUploadProgress(uploading(40), 50); }},
          {"setSpotlightSearchIntegrationEnabled",
           [](auto& c) { c.setSpotlightSearchIntegrationEnabled(true); }},
          {"setMacKnownFolderRedirectionEnabled",
           [](auto& c) { c.setMacKnownFolderRedirectionEnabled(false); }},
          {"claimKnownFolders", [](auto& c) { c.claimKnownFolders(2); }},
          {"releaseKnownFolders", [](auto& c) { c.releaseKnownFolders(); }},
      };
  // Returning a reference is sound because the table is a function-local static, built on first
  // use and kept until the program ends.
  return all;
}

// Gives each test a temporary container directory, a domain and a captured log. The server runs
// for real inside the test process, so log lines and delegate calls arrive on other threads and
// the tests poll with waitUntil instead of checking at once.
class TarnelToFpeServiceTest : public ::testing::Test {
 protected:
  TarnelToFpeServiceTest() {
    // Installed in the constructor body, when logMutex_ and log_ already exist. The lambda
    // captures this, so the observer must be removed before the fixture goes away.
    kl::KivLoggerSetObserver([this](int, std::string_view, std::string_view text) {
      std::lock_guard<std::mutex> lock(logMutex_);
      // The text arrives as a view, so it is stored as an owned string that stays valid after the
      // callback returns.
      log_.emplace_back(text);
    });
    // isDisconnected keeps its default here. The test for the disconnected state changes it before
    // starting the service.
    domain_.identifier = "kiv";
    domain_.displayName = "Kiv Drive";
  }
  // The destructor body runs before the members are destroyed, so the observer is unset while the
  // log and its mutex are still alive. The services are locals of the test bodies and have been
  // stopped by then.
  ~TarnelToFpeServiceTest() override { kl::KivLoggerSetObserver(nullptr); }

  // Calls `push` as the engine does, then waits until `expected` log lines hold `text` or the
  // delegate has `calls` calls.
  void push(const std::function<void(TarnelToFileProviderExtensionClient&)>& call) {
    // Connects to the server's socket inside the temporary container, with a new connection for
    // each push. The method returns after closing the channel and does not itself wait for the
    // delegate, so callers must poll for the effect.
    auto channel = ipc::createClient((container_.path() / ".Kiv_TarnelToFpe").string());
    // The transport has to be open before the client writes its call.
    channel.transport->open();
    TarnelToFileProviderExtensionClient client(channel.protocol);
    call(client);
    channel.transport->close();
  }
  int logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex_);
    // Compares whole messages, not substrings, so the expected text must be the complete log line.
    // A result of 1 therefore also rules out a repeated warning.
    return static_cast<int>(std::count(log_.begin(), log_.end(), text));
  }

  // Declaration order matters in this block: containerEnv_ reads container_.path() while it is
  // being built, so container_ must come first. Destruction runs in reverse, which ends the
  // environment override before the directory object goes.
  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  kp::fileprovider::Domain domain_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(TarnelToFpeServiceTest, EveryPushReachesTheDelegateOnTheGlobalQueue) {
  // The test holds the only lasting strong reference; the service keeps a weak one, so this local
  // has to live until the checks are done.
  auto delegate = std::make_shared<RecordingDelegate>();
  auto service = TarnelToFpeService::start(delegate, domain_);
  ASSERT_TRUE(service);
  std::vector<std::string> expected;
  for (const auto& [name, call] : pushes()) {
    push(call);
    expected.push_back(name);
  }
  // Waits for all 22 calls before looking at them, because push() can return while closures are
  // still queued.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return delegate->calls().size() == expected.size(); }));
  // Order is ignored, since the global queue may run two closures at once or finish them in a
  // different order than sent.
  EXPECT_THAT(delegate->calls(), ::testing::UnorderedElementsAreArray(expected));
  // The set must hold exactly this one name. A delegate call made directly on a differently named
  // server thread would add a second entry and fail the comparison.
  EXPECT_EQ(delegate->threadNames(), std::set<std::string>{"kiv-dispatch"});
}

TEST_F(TarnelToFpeServiceTest, WhileDisconnectedEnumerationResultsAndUploadProgressAreDropped) {
  // Must precede start(), because the handler copies the domain and would not see a later change.
  domain_.isDisconnected = true;
  auto delegate = std::make_shared<RecordingDelegate>();
  auto service = TarnelToFpeService::start(delegate, domain_);
  ASSERT_TRUE(service);
  // Nine names: four enumeration results, four enumeration errors and the upload progress. The
  // other 13 of the 22 pushes are expected to arrive despite the disconnect.
  const std::set<std::string> dropped = {"reportFolderEnumerationResponse",
                                         "reportFolderChangeEnumerationResponse",
                                         "reportWorkingSetEnumerationResponse",
                                         "reportWorkingSetChangeEnumerationResponse",
                                         "reportFolderEnumerationError",
                                         "reportFolderChangeEnumerationError",
                                         "reportWorkingSetEnumerationError",
                                         "reportWorkingSetChangeEnumerationError",
                                         "reportUploadProgress"};
  std::vector<std::string> delivered;
  for (const auto& [name, call] : pushes()) {
    push(call);
    // Keys outside the set are expected at the delegate, so a push added to pushes() counts as
    // delivered unless it is also listed as dropped.
    if (dropped.count(name) == 0) {
      delivered.push_back(name);
    }
  }
  ASSERT_TRUE(kiv::test::waitUntil([&] { return delegate->calls().size() == delivered.size(); }));
  for (const std::string& name : dropped) {
    // Exactly one skip line for each dropped push; the name after the expectation tells which one
    // failed.
    EXPECT_EQ(logged("Skipping " + name + " due to domain disconnected"), 1) << name;
  }
  EXPECT_THAT(delegate->calls(), ::testing::UnorderedElementsAreArray(delivered));
}

TEST_F(TarnelToFpeServiceTest, NegativeNumbersAndMissingPathsAreDroppedWithAWarning) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto service = TarnelToFpeService::start(delegate, domain_);
  ASSERT_TRUE(service);
  // Pairs the full expected warning with the push that causes it. Each push fails just one check,
  // so the warning shows which check caught it: (40, -5, 10) can fail only on bytesCompleted and
  // (40, 5, -10) only on totalBytes. The default-constructed record must be reported as missing
  // metadata, which pins the order of the handler's checks.
  const std::vector<std::pair<std::string, std::function<void(TarnelToFileProviderExtensionClient&)>>> bad = {
      {"Dropping reportFetchItemContentsError: negative inodeId -1",
       [](auto& c) { c.reportFetchItemContentsError(-1, FetchItemContentsError::UNKNOWN); }},
      {"Dropping reportFetchItemContentsComplete: negative inodeId -40",
       [](auto& c) { c.reportFetchItemContentsComplete(item(-40), "/cache/x"); }},
      {"Dropping reportFetchItemContentsComplete: no path for inodeId 40",
       [](auto& c) { c.reportFetchItemContentsComplete(item(40), ""); }},
      {"Dropping reportFetchItemContentsProgress: negative bytesCompleted -5",
       [](auto& c) { c.reportFetchItemContentsProgress(40, -5, 10); }},
      {"Dropping reportFetchItemContentsProgress: negative totalBytes -10",
       [](auto& c) { c.reportFetchItemContentsProgress(40, 5, -10); }},
      {"Dropping reportOperationCompleted: negative inodeId -2",
       [](auto& c) { c.reportOperationCompleted(item(-2), false, "id"); }},
      {"Dropping reportOperationCompleted: no node metadata",
       [](auto& c) { c.reportOperationCompleted(TarnelToFpeNodeMetadata(), false, "id"); }},
      {"Dropping reportOperationCompletedForItemNotFoundUsingInodeId: negative inodeId -3",
       [](auto& c) { c.reportOperationCompletedForItemNotFoundUsingInodeId(-3, "id"); }},
      {"Dropping zipFolderContentsResponse: negative zipRequestId -4",
       [](auto& c) { c.zipFolderContentsResponse(-4, ZipUnzipErrorReason::NONE, "h"); }},
      {"Dropping unzipPackageResponse: negative unzipRequestId -6",
       [](auto& c) { c.unzipPackageResponse(-6, ZipUnzipErrorReason::NONE); }},
      {"Dropping reportUploadProgress: negative progress -7",
       [](auto& c) { c.reportUploadProgress(uploading(40), -7); }},
      {"Dropping claimKnownFolders: negative parentFolderInodeId -8",
       [](auto& c) { c.claimKnownFolders(-8); }},
  };
  for (const auto& entry : bad) {
    const std::string& warning = entry.first;
    push(entry.second);
    // Waits for each warning before sending the next push and requires a count of one, so a
    // warning logged twice fails as well.
    EXPECT_TRUE(kiv::test::waitUntil([&] { return logged(warning) == 1; })) << warning;
  }
  // A good push after them still arrives, and none of the bad ones did.
  push([](auto& c) { c.releaseKnownFolders(); });
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !delegate->calls().empty(); }));
  // An exact one-element match: any rejected push that had still reached the delegate would show
  // up as an extra entry.
  EXPECT_THAT(delegate->calls(), ::testing::ElementsAre("releaseKnownFolders"));
}

TEST_F(TarnelToFpeServiceTest, AReleasedDelegateLogsIgnoringOncePerCall) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto service = TarnelToFpeService::start(delegate, domain_);
  ASSERT_TRUE(service);
  // Drops the last strong reference while the server keeps running. Pushes are still accepted and
  // checked, and the loss is noticed only when the queued closure looks for the delegate.
  delegate.reset();
  // The arguments are valid, so the calls pass the handler's checks and reach the delegate lookup.
  push([](auto& c) { c.zipFolderContentsResponse(1, ZipUnzipErrorReason::NONE, "h"); });
  push([](auto& c) { c.releaseKnownFolders(); });
  // The labels are the strings given to notifyDelegate, with argument labels in parentheses, not
  // the C++ method names. Waiting for both lines also matters for the next step: a closure still
  // queued when the new delegate is set would be delivered to it and spoil the count of one.
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    return logged("Ignoring zipFolderContentsResponse(_:errorCode:contentHash:)") == 1 &&
           logged("Ignoring releaseKnownFolders()") == 1;
  }));
  // A delegate set again receives the calls.
  auto again = std::make_shared<RecordingDelegate>();
  // The running server needs no restart, because the handler reads the delegate afresh for each
  // queued call.
  service->handler().setDelegate(again);
  push([](auto& c) { c.claimKnownFolders(2); });
  // Only the push sent after setDelegate may arrive; the two ignored ones are lost and not
  // replayed.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return again->calls().size() == 1; }));
}

}  // namespace
}  // namespace kiv::extension
