// The collaboration feature's surroundings for its tests: a sync application on a real socket of
// a temporary group container that answers the collaboration calls as a test scripts them, the
// network override file, and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileProviderExt/IWorkUtils/iworkengineproxy.h"
#include "FileProviderExt/domainmanager.h"
#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/thriftservice.h"
#include "FileProviderExtensionToTarnel.h"
#include "ShellToSync.h"
#include "platform/foundation/paths.h"
#include "testing/support/testsupport.h"

namespace kiv::extension::test {

// The sync application's collaboration and co-authoring answers. Each request id answers from its queue of
// responses, the last one repeating; the calls are recorded as "method arg...".
class CollabSync : public ShellToSyncNull {
 public:
  // Gives the same map for whichever document is asked about. The inode id goes into the record,
  // so a test can tell which document was asked for and how often.
  void getFileInfo(std::map<std::string, std::string>& _return, const CollabFileInfo& fileInfo,
                   bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("getFileInfo " + std::to_string(fileInfo.fileInfo.inodeId));
    _return = fileInfoMap;
  }
  void getKivId(std::string& _return, const CollabFileInfo&) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("getKivId");
    _return = kivId;
  }
  void getKivCollaboratorsUrl(std::string& _return, const CollabFileInfo&) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("getKivCollaboratorsUrl");
    _return = collaboratorsUrl;
  }
  // Starting a request gives back an id and no answer; the caller then polls
  // getResponseForRequestId with that id.
  int64_t sendRequestToFetchLatestRevision(const CollabFileInfo&) override {
    return started("latestRevision");
  }
  int64_t sendRequestToRefreshSharingState(const CollabFileInfo&) override { return started("sharingState"); }
  int64_t sendRequestToFetchPrivacyState(const CollabFileInfo&) override { return started("privacyState"); }
  int64_t sendRequestToGetAccessToken(const CollabFileInfo&, const std::string& grantType,
                                      const std::string& collabEnv) override {
    // The grant type and environment become part of the recorded call, so a test can check which
    // kind of token was asked for.
    return started("accessToken " + grantType + " " + collabEnv);
  }
  void getResponseForRequestId(CollabResponse& _return, const int64_t requestID) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("getResponse " + std::to_string(requestID));
    // The subscript creates an empty queue for an id without a script, so such a request gets code
    // 1, not ready, on each poll until answers are put there.
    auto& queue = responses[requestID];
    if (queue.empty()) {
      _return.__set_returnCode(1);
      return;
    }
    _return = queue.front();
    // The last answer stays in the queue. With two answers scripted, the first poll reads and
    // removes the first, and the second poll and those after it read the second.
    if (queue.size() > 1) {
      queue.pop_front();
    }
  }
  void notifyDocumentIsInUseWithTimeout(const CollabFileInfo&, const double timeout) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The cast cuts off the fraction, so a timeout of 30.5 is recorded as inUse 30.
    calls.push_back("inUse " + std::to_string(static_cast<int>(timeout)));
  }

  int32_t ajaxCheckFile(const int64_t inodeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("ajaxCheckFile " + std::to_string(inodeId));
    return ajaxCheckCode;
  }
  void ajaxMapFile(AjaxMapFileResponse& _return, const int64_t inodeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("ajaxMapFile " + std::to_string(inodeId));
    _return = ajaxMap;
  }

  // Scripts the answers of the next request started.
  void answerNext(std::vector<CollabResponse> answers) {
    std::lock_guard<std::mutex> lock(mutex);
    // The answers are filed under the id that started() will hand out next, so this has to come
    // before the request. While nextRequestId is 7 they belong to request 7, whatever its kind,
    // and a second call before that request replaces the first script.
    responses[nextRequestId] = std::deque<CollabResponse>(answers.begin(), answers.end());
  }
  std::vector<std::string> seen(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> matching;
    for (const auto& call : calls) {
      // Searching backwards from position 0 can match at the start alone: getResponse finds
      // "getResponse 7", but Response does not.
      if (call.rfind(prefix, 0) == 0) {
        matching.push_back(call);
      }
    }
    return matching;
  }

  static CollabResponse response(int32_t returnCode, std::map<std::string, std::string> data = {},
                                 int32_t errorCode = 0) {
    CollabResponse r;
    r.__set_returnCode(returnCode);
    r.__set_errorCode(errorCode);
    // Without data the setter is not called, and the field stays as the constructor left it.
    if (!data.empty()) {
      r.__set_data(std::move(data));
    }
    return r;
  }

  // The mutex is not recursive: a test that holds it to set fields must release it before calling
  // answerNext or seen, which lock it themselves.
  std::mutex mutex;  // guards everything below
  std::vector<std::string> calls;
  std::map<std::string, std::string> fileInfoMap;
  std::string kivId = "kiv-1";
  std::string collaboratorsUrl = "https://kiv.example/share/1";
  std::map<int64_t, std::deque<CollabResponse>> responses;
  int64_t nextRequestId = 7;
  int32_t ajaxCheckCode = 1;
  AjaxMapFileResponse ajaxMap;

 private:
  // Records the call and takes the id under one lock, so two requests at the same time get
  // different ids. The value before the increment is returned: 7 for the first request, then 8.
  int64_t started(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
    return nextRequestId++;
  }
};

// The engine's records of the items, for the questions which items are iWork documents.
class CollabEngine : public FileProviderExtensionToTarnelNull {
 public:
  void getItem(TarnelToFpeNodeMetadata& _return, const int64_t itemInodeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = items.find(itemInodeId);
    // An id that was not seeded throws instead of returning a default record, which a caller could
    // take for a real item.
    if (found == items.end()) {
      FpeOperationException e;
      e.__set_errorCode(FSErrorCode::ITEM_DOESNT_EXIST);
      throw e;
    }
    _return = found->second;
  }
  std::mutex mutex;  // guards items
  std::map<int64_t, TarnelToFpeNodeMetadata> items;
};

// The extension's IPC manager with the engine's and the collaboration stubs behind it, online, and a clock
// that moves only when the test says.
class CollabHost {
  // The home, the container and the environment variable come first among the members, so they are
  // in place before the IPC manager and the servers are made and go away after them. container_
  // must also precede containerEnv_, which reads its path.
  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  kiv::test::TempDir folders_;

 public:
  // Without the stub, a test starts its own sync application in container().
  explicit CollabHost(bool withStub = true) {
    std::filesystem::create_directories(folders_.path() / "tmp");
    // Filled in before it is used: the folder manager, the domain manager and the engine's server
    // below all take the domain or its display name.
    domain.identifier = "kiv";
    domain.displayName = "Kiv Drive";
    auto folders =
        std::make_shared<FolderManager>(domain, folders_.path() / "state", folders_.path() / "tmp");
    auto domainManager = std::make_shared<DomainManager>(
        domain, [folders](const kp::fileprovider::Domain&) { return folders; });
    ipcManager = std::make_shared<IPCManager>(domainManager, std::make_shared<FpeIdentifier>("uuid-c"));
    ipcManager->setEngineToFpeServerDelegate(engineDelegate_);
    ipcManager->setTarnelToFpeServerDelegate(tarnelDelegate_);
    engineServer_ = ThriftService::start("FpeToTarnel", domain.displayName,
                                         std::make_shared<FileProviderExtensionToTarnelProcessor>(engine));
    // Written before the sync application starts, so that a word left by an earlier test does not
    // decide whether this host is online.
    setNetwork("online");
    if (withStub) {
      startSync();
    }
  }
  ~CollabHost() {
    // The extension's connections are closed first, on their own queue, and the servers they lead
    // to are stopped afterwards.
    ipcManager->queue().sync([&] { ipcManager->shutdownConnections(true); });
    server_.reset();
    engineServer_->stop();
  }
  CollabHost(const CollabHost&) = delete;
  CollabHost& operator=(const CollabHost&) = delete;

  const std::filesystem::path& container() const { return container_.path(); }
  // Call stopSync before starting again: the new server is built before the assignment releases
  // the old one, and both use the same path.
  void startSync() { server_ = std::make_unique<SyncServer>(container_.path() / "s", sync); }
  void stopSync() {
    // Passes false where the destructor passes true: the host goes on being used, and startSync
    // can bring the sync application back.
    ipcManager->queue().sync([&] { ipcManager->shutdownConnections(false); });
    server_.reset();
  }
  // "online" or "offline", as the reachability override reads it.
  static void setNetwork(const std::string& word) {
    const auto folder = kp::sysPath("/etc/kiv");
    std::filesystem::create_directories(folder);
    // The unnamed stream closes at the end of the statement, so the word is in the file when this
    // returns.
    std::ofstream(folder / "network") << word;
  }

  // Steps add up, and the offset is atomic because the clock may be read on another thread than
  // the test's.
  void advance(std::chrono::seconds by) { offset_ += by.count(); }
  std::chrono::system_clock::time_point now() const {
    // The clock starts at a fixed second, so results do not depend on the real time: after
    // advancing by 60 seconds it stands at 1,800,000,060.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000 + offset_.load()));
  }
  CollabClock clock() const {
    // The function holds a plain pointer to this host, so it must not be called after the host is
    // gone.
    return [this] { return now(); };
  }

  LogLines log;
  kp::fileprovider::Domain domain;
  std::shared_ptr<CollabSync> sync = std::make_shared<CollabSync>();
  std::shared_ptr<CollabEngine> engine = std::make_shared<CollabEngine>();
  std::shared_ptr<IPCManager> ipcManager;

 private:
  std::atomic<int64_t> offset_{0};
  std::shared_ptr<NullEngineToFpeDelegate> engineDelegate_ = std::make_shared<NullEngineToFpeDelegate>();
  std::shared_ptr<NullTarnelToFpeDelegate> tarnelDelegate_ = std::make_shared<NullTarnelToFpeDelegate>();
  std::shared_ptr<ThriftService> engineServer_;
  std::unique_ptr<SyncServer> server_;
};

// A CollabFileInfo of one document.
inline CollabFileInfo collabFileInfo(int64_t inodeId, int32_t type = 0) {
  FileInfo info;
  // Thrift's setters also mark an optional field as present, which plain assignment would not do.
  info.__set_type(type);
  info.__set_inodeId(inodeId);
  CollabFileInfo collab;
  collab.__set_fileInfo(info);
  return collab;
}

}  // namespace kiv::extension::test
