// The cloud stand-in's server: it serves TarnelToSync from a local folder and its index, and
// calls the engine back on a task queue. Its work is split by role: cloudserver.cpp (serving,
// the engine's client, stopping), cloudrescan.cpp (the cloud's changes told to the engine),
// cloudevents.cpp (the engine's events applied to the cloud), clouddownloads.cpp (downloads),
// cloudpackages.cpp (packages zipped and unzipped).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SyncToTarnel.h"
#include "TarnelToSync.h"
#include "shared/IPC/ipclimits.h"
#include "shared/IPC/ipctransport.h"
#include "testing/syncpeer/cloudcontrol.h"
#include "testing/syncpeer/cloudmodel.h"
#include "testing/syncpeer/cloudoptions.h"
#include "testing/syncpeer/taskqueue.h"
#include "testing/syncpeer/uisearch.h"
#include "testing/syncpeer/uisession.h"
#include "testing/syncpeer/uiside.h"
#include "testing/thriftjson/eventfd.h"

namespace kiv::thriftjson {
class Codec;
class InProcessServer;
class PeerLog;
}  // namespace kiv::thriftjson

namespace kiv::peers::cloud {

// The stand-in itself, in this process, until `ctl quit` or a stop signal; `readyFd` as in
// CloudPeer::run. Returns the exit status.
int serveCloud(const CloudOptions& options, int readyFd);

// Few enough calls that their cost is small beside the bytes, and a quarter of the largest field the
// engine reads (kiv::ipc::kMaxStringBytes).
constexpr size_t kChunkBytes = 4 * 1024 * 1024;
static_assert(kChunkBytes <= static_cast<size_t>(kiv::ipc::kMaxStringBytes));

// A width × height grey PNG image of one shade.
std::string greyPng(uint32_t width, uint32_t height, unsigned char shade);

// The engine's error code by name, for the records.
std::string describe(const kiv::FSOperationException& e);

class CloudPeer : public CloudControlCommands, public UiHiddenStates {
 public:
  CloudPeer(const CloudOptions& options, const thriftjson::Codec& codec, thriftjson::PeerLog& log);
  ~CloudPeer() override;
  CloudPeer(const CloudPeer&) = delete;
  CloudPeer& operator=(const CloudPeer&) = delete;

  // Serves until asked to stop; `readyFd`, when not -1, gets one byte once the stand-in listens.
  int run(int signalFd, int readyFd);

  // --- called by the handler on the server thread ---

  void post(std::function<void()> task);
  void rootKnown(int64_t inode) { rootInode_ = inode; }
  std::optional<Entry> entryByInode(int64_t inode);
  void cancel(int64_t requestId);
  // The engine's verdict on the oldest chunk of `requestId` not yet acknowledged; chunks of a
  // download given up are no longer counted.
  void chunkStatus(int64_t requestId, const kiv::SendFileDataAsyncStatus& status);
  std::string checksumOf(int64_t inode);
  ::SyncIconOverlay::type overlayOf(const kiv::NodeMetadata& node);

  // --- tasks, on the task queue's thread: the only writer of the index ---

  void engineReadyAndRescan();
  nlohmann::json rescan();
  void fetchFolder(int64_t folderInode);
  // Every request ends with reportDownloadComplete or reportDownloadError, so that the engine
  // never waits for one that the stand-in gave up.
  void download(int64_t requestId, int64_t inode, int64_t size, int64_t offset,
                std::optional<int64_t> length);
  // Any thread: the event waits with those before it for the task queue, which applies them in
  // order and acknowledges each run of them together, as a sync application uploading several
  // at once reports them.
  void queueEvent(const kiv::FileLevelEvent& event);
  void applyQueuedEvents();
  // Whether the event was taken over (applied, refused or failed), and so is to be acknowledged.
  bool applyEvent(const kiv::FileLevelEvent& event);
  // Package requests (cloudpackages.cpp): answered at once with a request id; the archive is made or
  // opened on the task queue and the outcome reported with that id.
  int64_t zipFolderContents(const std::string& contentPath, const std::string& pathToZip);
  int64_t unzipPackage(const std::string& contentPath, const std::string& pathToUnzip);

  // One call given as JSON, on the connection of the engine's client and between its calls; the
  // decoded reply, or null for a one-way call. A call that does not fit the interface is refused
  // before anything is written.
  nlohmann::json callEngine(const std::string& method, const nlohmann::json& args);

  // The engine's client, connected on first use; a call that broke the connection drops it (see
  // post()), so the next call connects anew.
  kiv::SyncToTarnelClient& engine();

  // --- the extension's requests the cloud answers itself (cloudshell.cpp) ---

  // The result record of a ShellToSync call the cloud answers (its answer follows later over
  // SyncToShell), or none for a call it leaves to the scripted answers. On the server thread.
  std::optional<nlohmann::json> answerShell(const std::string& method, const nlohmann::json& args);
  // On the task queue: the answers themselves.
  void answerSearch(int32_t id, const std::string& query, int64_t maxResults);
  void answerThumbnail(const std::string& requestID, const nlohmann::json& fileInfo, int64_t size);
  void ensureItem(int64_t id, const std::string& kivId);

  // --- the menu-bar application's requests the cloud answers itself (uirecents.cpp) ---

  // On the task queue: the most recently changed files of the cloud folder (at most 20), as
  // recentsResponse calls of at most 5 items each under the request's id.
  void answerRecents(int32_t requestId);
  // On the task queue: a generated PNG of the asked size for a file of the cloud folder, or a
  // failure code, as the thumbnailResponse call under the request's id.
  void answerUiThumbnail(int32_t requestId, const nlohmann::json& args);
  // One answer to the menu-bar application; false, recorded, when it could not be given.
  bool callUiAnswer(int32_t requestId, const std::string& method, const nlohmann::json& args);

  // --- the menu-bar application's item questions the cloud answers itself (uiitems.cpp) ---

  // On the task queue: a local path in the drive's folder, or the children of a folder, as the
  // answer under the request's id. Items are known by their cloud ids, the drive's root as "0".
  void answerSysPath(int32_t requestId, const nlohmann::json& args);
  void answerFolderChildren(int32_t requestId, const nlohmann::json& args);
  // The hidden states the menu-bar application wrote (0 until then), for the ids the cloud knows.
  std::map<std::string, int32_t> hiddenStates(const std::vector<kiv::ItemIdentifier>& ids) override;
  void writeHiddenStates(const std::vector<kiv::ItemIdentifier>& itemsToHide,
                         const std::vector<kiv::ItemIdentifier>& newMixedItems,
                         const std::vector<kiv::ItemIdentifier>& itemsToUnhide) override;

  // --- the control commands, on the control thread ---

  nlohmann::json rescanNow() override;
  void failNextDownload() override { failNextDownload_ = true; }
  void overrunNextDownload() override { overrunNextDownload_ = true; }
  void holdEvents() override { holdEvents_ = true; }
  void holdDownloads(bool hold) override { holdDownloads_ = hold; }
  void holdUiSearch(bool hold) override;
  nlohmann::json dump() override;
  nlohmann::json callEngineNow(const std::string& method, const nlohmann::json& args) override;
  nlohmann::json callShellNow(const std::string& method, const nlohmann::json& args) override;
  nlohmann::json callUiNow(const std::string& method, const nlohmann::json& args) override;
  void failUiCall(const std::string& method) override;
  void requestFeedback(int32_t reason) override;
  void requestStop(int status) override;
  bool stopping() const override { return stopping_; }

 private:
  struct ChunkAcks {
    int64_t acknowledged = 0;
    std::optional<int> refused;  // the engine's error code, -1 without one
  };
  class AckTracking;
  enum class ChunkWait { Ready, Cancelled, Refused, TimedOut };

  static std::optional<std::pair<dev_t, ino_t>> identityOf(const std::string& path);

  void serveDownload(int64_t requestId, int64_t inode, int64_t size, int64_t offset,
                     std::optional<int64_t> length);
  // The one-way sendFileDataAsync call for the `length` bytes of the file `fd` at `at`, its bytes
  // going from the file to the connection in the kernel (sendfile) rather than through a buffer of
  // ours. False, the message still completed (zeros for what was missing), when the file ended
  // early; throws as the engine's client does when the connection fails.
  bool sendChunk(int64_t requestId, int fd, int64_t at, int64_t length);
  // Waits until no more than `outstanding` of the `sent` chunks of `requestId` lack the engine's
  // acknowledgement. Throws when the stand-in stops, as a call to the engine would.
  ChunkWait awaitChunks(int64_t requestId, int64_t sent, int64_t outstanding);
  // The end of a faulty delivery whose last chunk ran past the file's end: reported complete
  // whatever the engine answered to the chunks, as a broken sync application would.
  template <typename Ended>
  void serveOverrun(int64_t requestId, int64_t sent, const std::string& checksum, const AckTracking& tracking,
                    nlohmann::json& rec, Ended& ended);
  bool isCancelled(int64_t requestId);

  void record(nlohmann::json line);
  // Writes the index file. A large index is written only now and then (and whatever its size at
  // the stop, `always`), so that writing it after each folder or event does not grow with the
  // square of the cloud.
  void saveIndex(bool always = false);
  template <typename Change>
  void changeIndex(Change&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(index_);
  }

  int64_t folderInode(const std::string& folder);
  // The engine's inode of the entry, reserved under its cloud id when the engine does not hold it.
  int64_t searchInode(const Entry& e);
  kiv::NodeMetadata metadataOf(const Entry& e, int64_t parentInode);
  // Tells the engine of an indexed item in a folder it has; learns the item's inode.
  void announce(const std::string& path);
  // One change found by a rescan, made known to the engine.
  // The index follows only what the engine took, so that a refused change is tried again by
  // the next rescan.
  void applyRemote(const Change& change);
  std::optional<DiskItem> scanOne(const std::string& path);

  std::string pathOfEvent(const kiv::NodeMetadata& node) const;
  // The path with each step spelled as the cloud holds it, where it holds a name that differs
  // from the step only in its Unicode normalization.
  std::string cloudSpelling(const std::string& path) const;
  std::filesystem::path diskPathOfEvent(const std::string& path);
  // Takes the engine's contents of `inode` into `target`: a file, or the folder a package's archive
  // opens to, replacing the one there; reported to the engine as an upload.
  void uploadInto(int64_t inode, const std::filesystem::path& target, bool package);
  // Last writer wins: what the cloud holds at `path` moves aside as a conflict copy, a cloud
  // item of its own that the engine is told of.
  void keepConflictCopy(const std::string& path);
  // Whether the cloud's file at `path` was changed since the index last saw it.
  bool changedOutside(const std::string& path);
  void writeFile(const std::string& path, const kiv::NodeMetadata& node);
  void applyLocalCreate(const kiv::NodeMetadata& node);
  void applyLocalEdit(const kiv::NodeMetadata& node);
  void applyLocalMove(const kiv::NodeMetadata& oldNode, const kiv::NodeMetadata& newNode);
  void applyLocalDelete(const kiv::NodeMetadata& node);
  // Tells the engine that the item the event left at `node` could not be put in the cloud
  // (`problem`), or, when it had been told so before, that it is in the cloud now.
  void reportItemState(const kiv::NodeMetadata& node, std::optional<::ProblemItemReason::type> problem);

  nlohmann::json onTaskQueue(std::function<nlohmann::json()> work);
  void stop() noexcept;

  const CloudOptions& options_;
  const thriftjson::Codec& codec_;
  thriftjson::PeerLog& log_;
  const std::filesystem::path cloudRoot_;
  const std::filesystem::path indexFile_;
  const std::filesystem::path stagingFolder_;
  const std::filesystem::path drive_;

  std::mutex mutex_;  // guards the index for readers other than the task queue, and what follows
  std::chrono::steady_clock::time_point indexSaved_{};
  std::chrono::steady_clock::duration indexSaveTook_{};
  CloudIndex index_;
  std::atomic<int64_t> rootInode_{0};  // written by the server thread, read by the tasks
  std::deque<nlohmann::json> recent_;
  std::set<int64_t> cancelled_;
  std::map<int64_t, ChunkAcks> chunkAcks_;  // the downloads being served, by request
  std::condition_variable chunksAcknowledged_;
  std::condition_variable stopChanged_;

  std::atomic<bool> failNextDownload_{false};
  std::atomic<bool> holdDownloads_{false};
  std::atomic<bool> overrunNextDownload_{false};
  std::atomic<bool> holdEvents_{false};
  std::mutex eventsMutex_;  // guards queuedEvents_
  std::vector<kiv::FileLevelEvent> queuedEvents_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> status_{-1};
  thriftjson::EventFd stopRequested_;
  bool stopped_ = false;
  int64_t uploadRequests_ = 0;
  std::set<int64_t> problemItems_;  // the engine's inodes it was told could not be put in the cloud
  std::atomic<int64_t> packageRequests_{0};
  std::atomic<int32_t> searchRequests_{0};
  std::atomic<int64_t> ensureRequests_{0};

  std::string engineSocket_;
  kiv::ipc::ClientChannel engineChannel_;
  std::unique_ptr<kiv::SyncToTarnelClient> engineClient_;

  std::unique_ptr<thriftjson::InProcessServer> server_;
  std::unique_ptr<thriftjson::InProcessServer> shellServer_;
  std::unique_ptr<UiSide> ui_;
  std::shared_ptr<UiSearch> uiSearch_;
  std::shared_ptr<UiSession> uiSession_;
  CloudControlServer control_;
  std::vector<std::pair<std::string, std::optional<std::pair<dev_t, ino_t>>>> ownSockets_;
  TaskQueue tasks_;  // last: stopped first on destruction, before what its tasks use
};

}  // namespace kiv::peers::cloud
