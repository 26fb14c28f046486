// Stand-ins the extension's tests share: the log lines, the File Provider manager's folders,
// a stub sync application on a real socket, and delegates that take every call.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <thrift/server/TThreadedServer.h>

#include "FileProviderExt/enginetofpeservice.h"
#include "FileProviderExt/marmoipchandler.h"
#include "FileProviderExt/tarneltofpeservice.h"
#include "ShellToSync.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/kivlogger/kivlogger.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/serverthread.h"

namespace kiv::extension::test {

// Every log text while it lives.
class LogLines {
 public:
  // The lambda captures this, so the object has to stay where it is until the destructor sets a
  // null observer. Of the three arguments only the text is kept, and it is copied into a string
  // because a string_view does not own its characters.
  LogLines() {
    kiv::platform::kivlogger::KivLoggerSetObserver([this](int, std::string_view, std::string_view text) {
      // A line may be logged on another thread than the one reading, so the observer and the three
      // queries take the same mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~LogLines() { kiv::platform::kivlogger::KivLoggerSetObserver(nullptr); }
  // Counts only texts equal to the argument as a whole: after "ab" and "abc" are logged,
  // count("ab") is 1, though contains("ab") would accept either line.
  int count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), text));
  }
  bool contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  bool startsWith(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searching backwards from position 0 can only match at the start, so this tests a prefix
    // without scanning the rest of the line. An empty prefix matches any line, yet the answer is
    // still false while nothing has been logged.
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The domain's folders as the framework would give them; either may be missing.
class FolderManager : public kiv::platform::fileprovider::Manager {
 public:
  using Domain = kiv::platform::fileprovider::Domain;
  using Error = kiv::platform::fileprovider::Error;
  using Completion = kiv::platform::fileprovider::Completion;
  FolderManager(Domain domain, std::optional<std::filesystem::path> state,
                std::optional<std::filesystem::path> temporary)
      : Manager(std::move(domain)), state_(std::move(state)), temporary_(std::move(temporary)) {}
  // The operations from here to releaseKnownFolders do nothing and drop their completion without
  // calling it, so a test must not wait for one of them to finish.
  void signalEnumerator(const std::string&, Completion) override {}
  void evictItem(const std::string&, Completion) override {}
  void waitForChangesOnItemsBelow(const std::string&, Completion) override {}
  void disconnect(const std::string&, unsigned, Completion) override {}
  void reconnect(Completion) override {}
  void waitForStabilization(Completion) override {}
  void getUserVisibleURL(const std::string&, kiv::platform::fileprovider::URLCompletion) override {}
  void signalErrorResolved(const Error&, Completion) override {}
  void claimKnownFolders(unsigned, const std::string&, Completion) override {}
  void releaseKnownFolders(unsigned, const std::string&, Completion) override {}
  std::optional<std::filesystem::path> stateDirectoryURL(std::optional<Error>& error) override {
    return answer(state_, error);
  }
  std::optional<std::filesystem::path> temporaryDirectoryURL(std::optional<Error>& error) override {
    // Counted before the answer is worked out, so a request that fails for want of a folder counts
    // too. Requests for the state folder are not counted.
    ++temporaryAsked;
    return answer(temporary_, error);
  }
  int temporaryAsked = 0;

 private:
  static std::optional<std::filesystem::path> answer(const std::optional<std::filesystem::path>& folder,
                                                     std::optional<Error>& error) {
    // The error is written only when the folder is missing. On success it is left as the caller
    // passed it, so the caller should judge by the returned optional and not by an error left from
    // an earlier call.
    if (!folder) {
      error = Error{kiv::platform::fileprovider::kFileProviderErrorDomain,
                    kiv::platform::fileprovider::code::kServerUnreachable, "no daemon"};
    }
    return folder;
  }
  std::optional<std::filesystem::path> state_;
  std::optional<std::filesystem::path> temporary_;
};

// The sync application's ShellToSync server, on one path of the group container.
class SyncServer {
 public:
  // The stub is wrapped in a Thrift processor and shared with it, so a test can keep its own
  // pointer and inspect the stub while the server runs. TThreadedServer handles each connection on
  // a thread of its own, so a stub used by several clients must guard its own state.
  SyncServer(const std::filesystem::path& path, std::shared_ptr<ShellToSyncIf> stub)
      : serving_(std::make_shared<apache::thrift::server::TThreadedServer>(
                     std::make_shared<ShellToSyncProcessor>(std::move(stub)),
                     ipc::createServerTransport(path.string()), ipc::createTransportFactory(),
                     ipc::createProtocolFactory()),
                 "SyncServer") {}

 private:
  ipc::ServerThread serving_;
};

// Drops each report it receives. The class is not final, so a test interested in a single report
// can derive from it and override just that method instead of implementing the whole interface.
class NullTarnelToFpeDelegate : public TarnelToFpeDelegate {
 public:
  void reportFetchItemContentsError(int64_t, FetchItemContentsError::type) override {}
  void reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata&, const std::string&) override {}
  void reportFetchItemContentsProgress(int64_t, int64_t, int64_t) override {}
  void reportOperationCompleted(const TarnelToFpeNodeMetadata&, bool, const std::string&) override {}
  void reportOperationCompletedForItemNotFoundUsingInodeId(int64_t, const std::string&) override {}
  void reportOperationCompletedForItemNotFoundUsingSystemId(const std::string&, const std::string&) override {
  }
  void zipFolderContentsResponse(int64_t, ZipUnzipErrorReason::type, const std::string&) override {}
  void unzipPackageResponse(int64_t, ZipUnzipErrorReason::type) override {}
  void reportFolderEnumerationResponse(const EnumerationResponse&) override {}
  void reportFolderChangeEnumerationResponse(const ChangeEnumerationResponse&) override {}
  void reportWorkingSetEnumerationResponse(const EnumerationResponse&) override {}
  void reportWorkingSetChangeEnumerationResponse(const ChangeEnumerationResponse&) override {}
  void reportFolderEnumerationError(const EnumerationRequest&, EnumerationError::type) override {}
  void reportFolderChangeEnumerationError(const ChangeEnumerationRequest&) override {}
  void reportWorkingSetEnumerationError(const EnumerationRequest&, EnumerationError::type) override {}
  void reportWorkingSetChangeEnumerationError(const ChangeEnumerationRequest&) override {}
  void setFPEBlockedProcesses(const std::vector<std::string>&) override {}
  void reportUploadProgress(const UploadProgressNodeMetadata&, int64_t) override {}
  void setSpotlightSearchIntegrationEnabled(bool) override {}
  void setMacKnownFolderRedirectionEnabled(bool) override {}
  void claimKnownFolders(int64_t) override {}
  void releaseKnownFolders() override {}
};

// The same kind of empty base for the engine's three answers: nothing is stored, so a test that
// needs to see a result must override the method that returns it.
class NullEngineToFpeDelegate : public EngineToFpeDelegate {
 public:
  void returnSearch(int32_t, const ResolvedSearchResults&) override {}
  void returnEnsureItemExistsForSearch(int64_t, int32_t) override {}
  void returnThumbnail(const std::string&, const FileInfo&, int64_t, const ThumbnailResponse&) override {}
};

// The extension's side of the Marmo channel with scripted answers; records the thumbnail fetches.
class FakeMarmoDelegate : public MarmoToFpeDelegate {
 public:
  // The completion runs on the calling thread before this returns, so a caller must be ready for
  // the answer to arrive before it has the return value. That value is a null progress on both
  // paths.
  std::shared_ptr<kp::Progress> getFileProviderItem(const kp::fileprovider::ItemIdentifier& identifier,
                                                    const kp::fileprovider::Request&,
                                                    LookupCompletion completion) override {
    // A unique_lock rather than a lock_guard, because it has to be released before the completion
    // runs. A completion that called back into this delegate would otherwise block on a mutex its
    // own thread already holds.
    std::unique_lock<std::mutex> lock(mutex);
    const auto it = items.find(identifier);
    if (it == items.end()) {
      lock.unlock();
      completion(nullptr, kp::fileprovider::Error{"NSFileProviderErrorDomain", -1005, "no such item"});
    } else {
      // The pointer is copied while the lock is held. After the unlock a test may change the map,
      // and the iterator could then no longer be trusted to be valid.
      auto item = it->second;
      lock.unlock();
      completion(item, std::nullopt);
    }
    return nullptr;
  }
  // Returns a copy, which stays valid after the lock is gone. The optional is spelled out in the
  // last branch because nullopt and a bare record have no common type for the conditional.
  std::optional<TarnelToFpeNodeMetadata> getTarnelToFpeNodeMetadata(std::uint64_t inodeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = metadata.find(inodeId);
    return it == metadata.end() ? std::nullopt : std::optional<TarnelToFpeNodeMetadata>(it->second);
  }
  std::optional<ThumbnailResponse> thumbnailResponse(std::int64_t inodeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = thumbnails.find(inodeId);
    return it == thumbnails.end() ? std::nullopt : std::optional<ThumbnailResponse>(it->second);
  }
  // Records the whole batch and then reports the end with nullopt. The per-thumbnail completion is
  // not called, so a test sees which items were asked for but receives no image through this path.
  std::shared_ptr<kp::Progress> fetchThumbnails(
      const std::vector<kp::fileprovider::ItemIdentifier>& itemIdentifiers, const PerThumbnailCompletion&,
      const ThumbnailsCompletion& completionHandler) override {
    {
      // The inner block ends the lock before the completion runs, so the completion may call back
      // into the delegate. The batch is recorded first, so a test woken by the completion already
      // finds it in the list.
      std::lock_guard<std::mutex> lock(mutex);
      fetched.push_back(itemIdentifiers);
    }
    completionHandler(std::nullopt);
    return nullptr;
  }

  std::mutex mutex;  // guards the fields below
  // A lookup of an identifier not listed fails with -1005; a listed null item is found as none.
  std::map<kp::fileprovider::ItemIdentifier, kp::fileprovider::ItemPtr> items;
  // Keyed by unsigned inode while the thumbnails are keyed by signed inode, following the
  // parameter types of the two lookups. A key that is not listed yields nullopt.
  std::map<std::uint64_t, TarnelToFpeNodeMetadata> metadata;
  std::map<std::int64_t, ThumbnailResponse> thumbnails;
  // One entry per call in the order of the calls, so a test can tell one fetch of two items from
  // two fetches of one item each.
  std::vector<std::vector<kp::fileprovider::ItemIdentifier>> fetched;
};

}  // namespace kiv::extension::test
