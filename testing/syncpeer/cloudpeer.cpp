#include "testing/syncpeer/cloudpeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <boost/core/null_deleter.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "SyncToTarnel.h"
#include "TarnelToSync.h"
#include "platform/foundation/paths.h"
#include "shared/IPC/ipclimits.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/socketpath.h"
#include "shared/logging/logsink.h"
#include "sync_constants.h"
#include "tarnel_constants.h"
#include "testing/syncpeer/cloudmodel.h"
#include "testing/thriftjson/codec.h"
#include "testing/thriftjson/eventfd.h"
#include "testing/thriftjson/inprocessserver.h"
#include "testing/thriftjson/loggingprocessor.h"
#include "testing/thriftjson/peerlog.h"
#include "testing/thriftjson/schema.h"

extern char** environ;

namespace kiv::peers {

namespace fs = std::filesystem;
using apache::thrift::transport::TTransportException;
using nlohmann::json;
using namespace kiv::peers::cloud;

namespace {

// Few enough calls that their cost is small beside the bytes, and a quarter of the largest field the
// engine reads (kiv::ipc::kMaxStringBytes).
constexpr size_t kChunkBytes = 4 * 1024 * 1024;
static_assert(kChunkBytes <= static_cast<size_t>(kiv::ipc::kMaxStringBytes));
// Chunks go one-way, at most this many ahead of the engine's acknowledgements: the next chunk is
// read while the previous ones travel and are written, and a refused chunk ends the download
// within one window.
constexpr int64_t kChunksInFlight = 8;
// A download whose chunks the engine stops acknowledging for this long is given up, so that a lost
// acknowledgement cannot hold the task queue for good.
constexpr auto kChunkAckTimeout = std::chrono::seconds(60);
// How far the faulty delivery of `ctl overrun-next-download` runs past a file's end.
constexpr size_t kOverrunBytes = 16;
constexpr size_t kMaxControlLine = 64 * 1024;
constexpr size_t kRecentRecords = 100;
constexpr int kControlReadTimeoutMs = 5000;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A path an event named that does not lie inside the cloud folder.
class RefusedPath : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CloudOptions {
  std::string product;
  fs::path base;
  std::string user;
  fs::path engine;
  std::vector<std::string> engineArgs;
  std::chrono::milliseconds connectTimeout{20000};
  fs::path schemaJson = KIV_THRIFTJSON_SCHEMA_JSON_DIR;
  fs::path schemaXml = KIV_THRIFTJSON_SCHEMA_XML_DIR;
};

void printCloudUsage(std::ostream& out) {
  out << "usage: kiv-syncpeer cloud --product NAME --cloud DIR [options] [-- ENGINE ARGS...]\n"
      << "Stands in for the main sync application with DIR/cloud as the cloud and\n"
      << "DIR/cloud.index.json as its index (cloud ids, versions, checksums).\n\n"
      << "  --product NAME             product name in the socket file names (required)\n"
      << "  --cloud DIR                folder of the cloud, its index and the control socket (required)\n"
      << "  --user NAME                user name sent with engineReady (default: $USER)\n"
      << "  --engine PATH              start this engine with the arguments after --; the stand-in\n"
      << "                             then exits with the engine's exit status\n"
      << "  --connect-timeout SECONDS  how long to wait for the engine's socket (20)\n"
      << "  --schema DIR --schema-xml DIR  descriptions of the interface files\n\n"
      << "usage: kiv-syncpeer ctl --cloud DIR "
         "rescan|fail-next-download|overrun-next-download|hold-events|dump|quit\n"
      << "       kiv-syncpeer ctl --cloud DIR call METHOD [ARGS-JSON]\n"
      << "  call sends one SyncToTarnel call over the engine connection and prints its reply\n";
}

CloudOptions parseCloudOptions(int argc, char** argv) {
  CloudOptions o;
  if (const char* user = std::getenv("USER")) {
    o.user = user;
  }
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) {
      throw UsageError(std::string(argv[i]) + " needs a value");
    }
    return argv[++i];
  };
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) {
        o.engineArgs.emplace_back(argv[i]);
      }
    } else if (arg == "--product") {
      o.product = value(i);
    } else if (arg == "--cloud") {
      o.base = value(i);
    } else if (arg == "--user") {
      o.user = value(i);
    } else if (arg == "--engine") {
      o.engine = value(i);
    } else if (arg == "--connect-timeout") {
      try {
        o.connectTimeout = std::chrono::milliseconds(static_cast<int64_t>(std::stod(value(i)) * 1000));
      } catch (const std::invalid_argument&) {
        throw UsageError("--connect-timeout needs a number of seconds");
      }
    } else if (arg == "--schema") {
      o.schemaJson = value(i);
    } else if (arg == "--schema-xml") {
      o.schemaXml = value(i);
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  if (o.product.empty() || o.base.empty()) {
    throw UsageError("--product and --cloud are required");
  }
  if (!o.engineArgs.empty() && o.engine.empty()) {
    throw UsageError("engine arguments need --engine");
  }
  if (o.user.empty()) {
    o.user = "user";
  }
  return o;
}

// Runs tasks one after another on its own thread, in the order they were queued. A task's
// failure is reported through `onFailure` and the next task runs.
class TaskQueue {
 public:
  explicit TaskQueue(std::function<void(const std::string&)> onFailure) : onFailure_(std::move(onFailure)) {
    thread_ = std::thread([this] { run(); });
  }
  ~TaskQueue() { stop(); }
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_) {
      tasks_.push_back(std::move(task));
      changed_.notify_one();
    }
  }

  // Lets the running task finish; tasks still queued are dropped.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      changed_.notify_one();
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    tasks_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
        if (stopped_) {
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (const std::exception& e) {
        onFailure_(e.what());
      } catch (...) {
        onFailure_("unknown exception");
      }
    }
  }

  std::function<void(const std::string&)> onFailure_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  std::thread thread_;
};

std::string describe(const kiv::FSOperationException& e) {
  const auto it = kiv::_FSErrorCode_VALUES_TO_NAMES.find(e.errorCode);
  return "FSOperationException " + (it == kiv::_FSErrorCode_VALUES_TO_NAMES.end()
                                        ? std::to_string(e.errorCode)
                                        : std::string(it->second));
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isEmptyNode(const kiv::NodeMetadata& node) {
  return node.inodeId == 0 && node.vpath.empty();
}

// Copies `from` over `to` through a temporary file beside `to`, so that a reader never sees half
// of it.
void copyInto(const fs::path& from, const fs::path& to) {
  const fs::path temporary = to.parent_path() / ("." + to.filename().string() + ".syncpeer-tmp");
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
  fs::rename(temporary, to);
}

class CloudPeer;

// TarnelToSync: answers the engine's two-way calls at once from the index and hands everything
// that calls the engine back to the peer's task queue.
class CloudSyncHandler : public kiv::TarnelToSyncNull {
 public:
  explicit CloudSyncHandler(CloudPeer& peer) : peer_(peer) {}

  int32_t getSyncPid() override { return static_cast<int32_t>(::getpid()); }
  void initFileSystemInfo(const kiv::NodeMetadata& rootNode, const std::vector<int64_t>&,
                          const std::vector<kiv::MfoTreeItem>&, const std::vector<kiv::MfoTreeItem>&,
                          const std::vector<int64_t>&) override;
  void fetchFolder(const kiv::FolderFetchParams& params) override;
  void requestFileDownload(int64_t requestId, int64_t itemInodeId, int64_t size, ::ItemType::type,
                           ::DownloadReason::type, const std::string&, bool) override;
  void requestFileDownloadWithCookie(int64_t requestId, int64_t itemInodeId, int64_t size, ::ItemType::type,
                                     ::DownloadReason::type, const std::string&, const std::string&,
                                     bool) override;
  void requestFileBytes(int64_t requestId, int64_t itemInodeId, int64_t offset, int64_t length, int64_t size,
                        ::ItemType::type, ::DownloadReason::type, const std::string&, bool) override;
  void cancelFileDownload(int64_t requestId, bool) override;
  void reportSendFileDataAsyncStatus(int64_t requestId, const kiv::SendFileDataAsyncStatus& status) override;
  void newEvent(const kiv::FileLevelEvent& event) override;
  void getKivId(std::string& result, int64_t inodeId, ::ItemType::type) override;
  void getKivItemChecksum(std::string& result, int64_t inodeId, ::ItemType::type) override;
  void getNormalizedPackageChecksumAsync(int64_t inodeId, int64_t requestId) override;
  void iconAndMenuForNodeMetadata(kiv::CloudProviderIconAndMenu& result, const kiv::NodeMetadata& node,
                                  bool) override;
  void getContextMenuForNodeMetadataAsync(const std::vector<kiv::NodeMetadata>&, int64_t requestId,
                                          bool) override;
  void getItemStateForNodeMetadataAsync(const kiv::NodeMetadata& node) override;
  void requestApprovalToDeleteFolderAsync(int64_t inodeId, const std::string&) override;

 private:
  CloudPeer& peer_;
};

class CloudPeer {
 public:
  CloudPeer(const CloudOptions& options, const thriftjson::Codec& codec, thriftjson::PeerLog& log)
      : options_(options),
        codec_(codec),
        log_(log),
        cloudRoot_(options.base / "cloud"),
        indexFile_(options.base / "cloud.index.json"),
        stagingFolder_(options.base / "staging"),
        tasks_([this](const std::string& what) {
          record({{"op", "task"}, {"result", "failed"}, {"error", what}});
        }) {}

  ~CloudPeer() { stop(); }

  // Serves until asked to stop; `readyFd`, when not -1, gets one byte once the stand-in listens.
  int run(int signalFd, int readyFd) {
    fs::create_directories(cloudRoot_);
    fs::create_directories(stagingFolder_);
    index_ = CloudIndex::load(indexFile_);

    const auto home = kp::homeFolder();
    const auto served =
        kiv::ipc::socketPath(home.string(), options_.product, g_sync_constants.TarnelToSyncPipeName);
    engineSocket_ =
        kiv::ipc::socketPath(home.string(), options_.product, g_tarnel_constants.SyncToTarnelPipeName)
            .string();
    auto handler = std::make_shared<CloudSyncHandler>(*this);
    server_ = std::make_unique<thriftjson::InProcessServer>(
        std::make_shared<thriftjson::LoggingProcessor>(std::make_shared<kiv::TarnelToSyncProcessor>(handler),
                                                       codec_, "TarnelToSync", log_),
        served.string());
    ownSockets_.emplace_back(served.string(), identityOf(served.string()));
    log_.emit({{"event", "listening"}, {"service", "TarnelToSync"}, {"socket", served.string()}});

    control_ = kiv::ipc::createServerTransport(cloudControlSocket(options_.base).string());
    control_->listen();
    ownSockets_.emplace_back(cloudControlSocket(options_.base).string(),
                             identityOf(cloudControlSocket(options_.base).string()));
    controlThread_ = std::thread([this] { serveControl(); });
    log_.emit({{"event", "listening"},
               {"service", "control"},
               {"socket", cloudControlSocket(options_.base).string()}});

    if (readyFd >= 0) {
      const char byte = 1;
      [[maybe_unused]] auto n = ::write(readyFd, &byte, 1);
      ::close(readyFd);
    }

    pollfd fds[2] = {{signalFd, POLLIN, 0}, {stopRequested_.fd(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(signalFd, &info, sizeof info) == sizeof info) {
        log_.emit({{"event", "stopping"}, {"signal", strsignal(static_cast<int>(info.ssi_signo))}});
      }
    }
    stop();
    return status_ < 0 ? 0 : status_.load();
  }

  // --- called by the handler on the server thread ---

  void post(std::function<void()> task) {
    tasks_.post([this, task = std::move(task)] {
      try {
        task();
      } catch (const TTransportException&) {
        engineClient_.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        engineChannel_ = {};
        throw;
      }
    });
  }

  void rootKnown(int64_t inode) { rootInode_ = inode; }

  std::optional<Entry> entryByInode(int64_t inode) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* e = index_.byInode(inode);
    return e ? std::optional<Entry>(*e) : std::nullopt;
  }

  void cancel(int64_t requestId) {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_.insert(requestId);
    chunksAcknowledged_.notify_all();
  }

  // The engine's verdict on the oldest chunk of `requestId` not yet acknowledged; chunks of a
  // download given up are no longer counted.
  void chunkStatus(int64_t requestId, const kiv::SendFileDataAsyncStatus& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = chunkAcks_.find(requestId);
    if (it == chunkAcks_.end() || it->second.refused) {
      return;
    }
    if (status.statusCode == kiv::SendFileDataAsyncStatusCode::CHUNK_ACK) {
      ++it->second.acknowledged;
    } else {
      it->second.refused = status.__isset.errorCode ? static_cast<int>(status.errorCode) : -1;
    }
    chunksAcknowledged_.notify_all();
  }

  // --- tasks, on the task queue's thread: the only writer of the index ---

  void engineReadyAndRescan() {
    kiv::AppInfo info;
    info.userName = options_.user;
    engine().engineReady(info);
    record({{"op", "engineReady"}, {"userName", options_.user}});
    rescan();  // changes made while no engine listened
  }

  json rescan() {
    const auto changes = diffCloud(index_, scanCloud(cloudRoot_));
    json applied = json::array();
    for (const auto& change : changes) {
      json item = {{"op", nameOf(change.kind)}, {"path", change.path}};
      if (change.kind == ChangeKind::Move) {
        item["from"] = change.oldPath;
      }
      try {
        applyRemote(change);
        item["result"] = "applied";
      } catch (const kiv::FSOperationException& e) {
        item["result"] = "failed";
        item["error"] = describe(e);
      } catch (const TTransportException&) {
        saveIndex();
        throw;  // no engine to tell the rest
      } catch (const std::exception& e) {
        item["result"] = "failed";
        item["error"] = e.what();
      }
      record({{"op", "rescan"}, {"change", item}});
      applied.push_back(std::move(item));
    }
    saveIndex();
    return applied;
  }

  void fetchFolder(int64_t folderInode) {
    std::string folder;
    bool known = folderInode != 0 && folderInode == rootInode_;
    if (!known) {
      if (const auto* e = index_.byInode(folderInode); e && e->folder) {
        folder = e->path;
        known = true;
      }
    }
    if (!known) {
      kiv::FolderFetchError error;
      error.folderInodeId = folderInode;
      error.__set_reason(kiv::FolderFetchErrorReason::NOT_FOUND);
      engine().reportFolderFetchError(error);
      record(
          {{"op", "fetchFolder"}, {"inode", folderInode}, {"result", "failed"}, {"error", "unknown folder"}});
      return;
    }
    std::vector<std::string> children;
    for (const auto* child : index_.children(folder)) {
      children.push_back(child->path);
    }
    for (const auto& child : children) {
      try {
        announce(child);
      } catch (const kiv::FSOperationException& e) {
        record({{"op", "createItem"}, {"path", child}, {"result", "failed"}, {"error", describe(e)}});
      }
    }
    saveIndex();
    engine().reportFolderFetched(folderInode);
    record({{"op", "fetchFolder"}, {"inode", folderInode}, {"path", folder}, {"children", children.size()}});
  }

  // Every request ends with reportDownloadComplete or reportDownloadError, so that the engine
  // never waits for one that the stand-in gave up.
  void download(int64_t requestId, int64_t inode, int64_t size, int64_t offset,
                std::optional<int64_t> length) {
    try {
      serveDownload(requestId, inode, size, offset, length);
    } catch (const TTransportException&) {
      throw;
    } catch (const std::exception& e) {
      const auto what = dynamic_cast<const kiv::FSOperationException*>(&e)
                            ? describe(static_cast<const kiv::FSOperationException&>(e))
                            : std::string(e.what());
      record({{"op", "download"},
              {"requestId", requestId},
              {"inode", inode},
              {"result", "failed"},
              {"error", what}});
      kiv::DownloadError error;
      error.requestId = requestId;
      error.reason = kiv::DownloadErrorReason::UNKNOWN;
      error.shouldRemoveRequestId = true;
      try {
        engine().reportDownloadError(error);
      } catch (const kiv::FSOperationException&) {
        // The engine no longer knows the request.
      }
    }
  }

  void serveDownload(int64_t requestId, int64_t inode, int64_t size, int64_t offset,
                     std::optional<int64_t> length) {
    json rec = {{"op", "download"}, {"requestId", requestId}, {"inode", inode}};
    const auto fail = [&](kiv::DownloadErrorReason::type reason, const std::string& why) {
      kiv::DownloadError error;
      error.requestId = requestId;
      error.reason = reason;
      error.shouldRemoveRequestId = true;
      engine().reportDownloadError(error);
      rec["result"] = "failed";
      rec["error"] = why;
      record(rec);
    };
    if (isCancelled(requestId)) {
      rec["result"] = "cancelled";
      record(rec);
      return;
    }
    if (failNextDownload_.exchange(false)) {
      fail(kiv::DownloadErrorReason::CONNECTION_ERROR, "failed on request");
      return;
    }
    const bool overrun = overrunNextDownload_.exchange(false);
    const auto* e = index_.byInode(inode);
    if (!e || e->folder) {
      fail(kiv::DownloadErrorReason::UNKNOWN, "no such file in the cloud");
      return;
    }
    const auto entry = *e;
    rec["path"] = entry.path;
    std::ifstream in(onDisk(cloudRoot_, entry.path), std::ios::binary);
    if (!in) {
      fail(kiv::DownloadErrorReason::UNKNOWN, "cannot read the cloud's file");
      return;
    }
    in.seekg(0, std::ios::end);
    const auto onDiskSize = static_cast<int64_t>(in.tellg());
    if (onDiskSize != size || onDiskSize != entry.size) {
      // The cloud holds other content than the engine was told of: rescan first.
      fail(kiv::DownloadErrorReason::VERSION_MISMATCH,
           "the cloud's file has " + std::to_string(onDiskSize) + " bytes, not " + std::to_string(size));
      return;
    }
    const int64_t begin = std::clamp<int64_t>(offset, 0, size);
    const int64_t end = length ? begin + std::clamp<int64_t>(*length, 0, size - begin) : size;
    engine().reportDownloadStarting(requestId);
    in.seekg(begin);
    AckTracking tracking(*this, requestId);
    // Whatever stopped the wait for acknowledgements, as the download's end; false to go on.
    const auto ended = [&](ChunkWait wait) {
      switch (wait) {
        case ChunkWait::Ready:
          return false;
        case ChunkWait::Cancelled:
          rec["result"] = "cancelled";
          record(rec);
          return true;
        case ChunkWait::Refused: {
          const auto [acknowledged, code] = tracking.state();
          fail(kiv::DownloadErrorReason::UNKNOWN,
               "the engine refused the chunk at " +
                   std::to_string(begin + acknowledged * static_cast<int64_t>(kChunkBytes)) +
                   " (error code " + std::to_string(code) + ")");
          return true;
        }
        case ChunkWait::TimedOut:
          fail(kiv::DownloadErrorReason::TIMEOUT, "the engine stopped acknowledging chunks");
          return true;
      }
      return true;
    };
    // One buffer for every chunk: a one-way call has written it out by the time it returns.
    std::string chunk;
    int64_t sent = 0;
    bool overran = false;
    for (int64_t at = begin; at < end;) {
      if (ended(awaitChunks(requestId, sent, kChunksInFlight - 1))) {
        return;
      }
      chunk.resize(static_cast<size_t>(std::min<int64_t>(kChunkBytes, end - at)));
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (in.gcount() != static_cast<std::streamsize>(chunk.size())) {
        fail(kiv::DownloadErrorReason::UNEXPECTED_SIZE, "the cloud's file shrank while it was read");
        return;
      }
      const int64_t chunkAt = at;
      at += static_cast<int64_t>(chunk.size());
      if (overrun && at == size) {
        chunk.append(kOverrunBytes, '!');
        overran = true;
      }
      engine().sendFileDataAsync(requestId, chunk, chunkAt);
      ++sent;
    }
    if (overrun) {
      if (!overran) {
        engine().sendFileDataAsync(requestId, std::string(kOverrunBytes, '!'), size);
        ++sent;
      }
      serveOverrun(requestId, sent, entry.checksum, tracking, rec, ended);
      return;
    }
    // Complete only once the engine holds every chunk.
    if (ended(awaitChunks(requestId, sent, 0))) {
      return;
    }
    engine().reportDownloadComplete(requestId, entry.checksum);
    rec["result"] = "complete";
    rec["bytes"] = end - begin;
    record(rec);
  }

  void applyEvent(const kiv::FileLevelEvent& event) {
    const bool hasId = event.__isset.eventId;
    json rec = {{"op", "event"}};
    if (hasId) {
      rec["eventId"] = event.eventId;
    }
    // A sync application that stops before it takes events over: neither applied nor acknowledged,
    // so the engine keeps them for its next start.
    if (holdEvents_) {
      rec["result"] = "held";
      record(rec);
      return;
    }
    const bool hasOld = event.__isset.oldNode && !isEmptyNode(event.oldNode);
    const bool hasNew = event.__isset.newNode && !isEmptyNode(event.newNode);
    try {
      if (!hasOld && hasNew) {
        rec["kind"] = "create";
        rec["path"] = event.newNode.vpath;
        applyLocalCreate(event.newNode);
      } else if (hasOld && !hasNew) {
        rec["kind"] = "delete";
        rec["path"] = event.oldNode.vpath;
        applyLocalDelete(event.oldNode);
      } else if (hasOld && hasNew && event.oldNode.vpath != event.newNode.vpath) {
        rec["kind"] = "move";
        rec["path"] = event.newNode.vpath;
        rec["from"] = event.oldNode.vpath;
        applyLocalMove(event.oldNode, event.newNode);
      } else if (hasOld && hasNew) {
        rec["kind"] = "edit";
        rec["path"] = event.newNode.vpath;
        applyLocalEdit(event.newNode);
      } else {
        throw std::runtime_error("an event without nodes");
      }
      rec["result"] = "applied";
    } catch (const RefusedPath& e) {
      rec["result"] = "refused";
      rec["error"] = e.what();
    } catch (const kiv::FSOperationException& e) {
      rec["result"] = "failed";
      rec["error"] = describe(e);
    } catch (const TTransportException&) {
      throw;  // the engine is gone: nothing to acknowledge to
    } catch (const std::exception& e) {
      rec["result"] = "failed";
      rec["error"] = e.what();
    }
    saveIndex();
    record(rec);
    // Taken over either way: a refused or failed event is not retried, and the extension's
    // operation must not wait for it forever.
    if (hasId) {
      engine().reportFileLevelEventsCompleted({event.eventId});
      engine().reportFlesProcessed(event.eventId);
    }
  }

  json dump() {
    std::lock_guard<std::mutex> lock(mutex_);
    json items = json::array();
    for (const auto& [path, e] : index_.entries()) {
      json item = {{"kivId", e.kivId},     {"path", e.path}, {"type", e.folder ? "folder" : "file"},
                   {"version", e.version}, {"size", e.size}, {"inode", e.inode}};
      if (!e.folder) {
        item["checksum"] = e.checksum;
      }
      items.push_back(std::move(item));
    }
    return {{"index", std::move(items)}, {"events", json(std::vector<json>(recent_.begin(), recent_.end()))}};
  }

  std::string checksumOf(int64_t inode) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* e = index_.byInode(inode);
    return e ? e->checksum : std::string();
  }

  ::SyncIconOverlay::type overlayOf(const kiv::NodeMetadata& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (node.inodeId != 0 && node.inodeId == rootInode_) {
      return ::SyncIconOverlay::Synced;
    }
    if (index_.byInode(node.inodeId)) {
      return ::SyncIconOverlay::Synced;
    }
    const auto path = cloudPathOfVpath(node.vpath);
    return path && index_.byPath(*path) ? ::SyncIconOverlay::Synced : ::SyncIconOverlay::NoOverlay;
  }

  // One call given as JSON, on the connection of the engine's client and between its calls; the
  // decoded reply, or null for a one-way call. A call that does not fit the interface is refused
  // before anything is written.
  json callEngine(const std::string& method, const json& args) {
    static constexpr const char* kService = "SyncToTarnel";
    const std::string message = codec_.encodeCall(kService, method, args, 0);
    json sent = codec_.decode(message, kService);
    engine();
    auto& transport = *engineChannel_.transport;
    transport.write(reinterpret_cast<const uint8_t*>(message.data()), static_cast<uint32_t>(message.size()));
    transport.writeEnd();
    transport.flush();
    sent["event"] = "out";
    sent["service"] = kService;
    log_.emit(sent);
    if (sent["type"] == "oneway") {
      return nullptr;
    }
    json reply = codec_.readMessage(*engineChannel_.protocol, kService);
    transport.readEnd();
    reply["event"] = "in";
    reply["service"] = kService;
    log_.emit(reply);
    return reply;
  }

  // The engine's client, connected on first use; a call that broke the connection drops it (see
  // post()), so the next call connects anew.
  kiv::SyncToTarnelClient& engine() {
    if (engineClient_) {
      return *engineClient_;
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.connectTimeout;
    for (;;) {
      auto channel = kiv::ipc::createClient(engineSocket_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
          throw TTransportException(TTransportException::INTERRUPTED, "stopping");
        }
        engineChannel_ = channel;
      }
      try {
        channel.transport->open();
        // Room for a whole chunk in the socket: the engine takes it in a few reads, not in one
        // read per default-sized buffer-full. The kernel caps the size; a refusal costs only speed.
        const int sendBuffer = static_cast<int>(kChunkBytes);
        ::setsockopt(channel.socket->getSocketFD(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        if (stopping_) {
          throw TTransportException(TTransportException::INTERRUPTED, "stopping");
        }
        engineClient_ = std::make_unique<kiv::SyncToTarnelClient>(channel.protocol);
        return *engineClient_;
      } catch (const TTransportException&) {
        if (std::chrono::steady_clock::now() >= deadline) {
          throw;
        }
      }
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopChanged_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_.load(); })) {
        throw TTransportException(TTransportException::INTERRUPTED, "stopping");
      }
    }
  }

  void requestStop(int status) {
    int expected = -1;
    status_.compare_exchange_strong(expected, status);
    stopRequested_.raise();
  }

  void failNextDownload() { failNextDownload_ = true; }
  void overrunNextDownload() { overrunNextDownload_ = true; }

 private:
  static std::optional<std::pair<dev_t, ino_t>> identityOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      return std::nullopt;
    }
    return std::make_pair(st.st_dev, st.st_ino);
  }

  struct ChunkAcks {
    int64_t acknowledged = 0;
    std::optional<int> refused;  // the engine's error code, -1 without one
  };

  // Counts the engine's acknowledgements of one download's chunks while it is served.
  class AckTracking {
   public:
    AckTracking(CloudPeer& peer, int64_t requestId) : peer_(peer), requestId_(requestId) {
      std::lock_guard<std::mutex> lock(peer_.mutex_);
      peer_.chunkAcks_[requestId_] = {};
    }
    ~AckTracking() {
      std::lock_guard<std::mutex> lock(peer_.mutex_);
      peer_.chunkAcks_.erase(requestId_);
    }
    AckTracking(const AckTracking&) = delete;
    AckTracking& operator=(const AckTracking&) = delete;

    std::pair<int64_t, int> state() const {
      std::lock_guard<std::mutex> lock(peer_.mutex_);
      const auto& acks = peer_.chunkAcks_.at(requestId_);
      return {acks.acknowledged, acks.refused.value_or(0)};
    }

   private:
    CloudPeer& peer_;
    const int64_t requestId_;
  };

  enum class ChunkWait { Ready, Cancelled, Refused, TimedOut };

  // Waits until no more than `outstanding` of the `sent` chunks of `requestId` lack the engine's
  // acknowledgement. Throws when the stand-in stops, as a call to the engine would.
  ChunkWait awaitChunks(int64_t requestId, int64_t sent, int64_t outstanding) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto& acks = chunkAcks_.at(requestId);
    for (;;) {
      if (stopping_) {
        throw TTransportException(TTransportException::INTERRUPTED, "stopping");
      }
      if (cancelled_.count(requestId) != 0) {
        return ChunkWait::Cancelled;
      }
      if (acks.refused) {
        return ChunkWait::Refused;
      }
      if (sent - acks.acknowledged <= outstanding) {
        return ChunkWait::Ready;
      }
      const int64_t before = acks.acknowledged;
      if (chunksAcknowledged_.wait_for(lock, kChunkAckTimeout) == std::cv_status::timeout &&
          acks.acknowledged == before && !acks.refused) {
        return ChunkWait::TimedOut;
      }
    }
  }

  // The end of a faulty delivery whose last chunk ran past the file's end: reported complete
  // whatever the engine answered to the chunks, as a broken sync application would.
  template <typename Ended>
  void serveOverrun(int64_t requestId, int64_t sent, const std::string& checksum, const AckTracking& tracking,
                    json& rec, Ended& ended) {
    const ChunkWait wait = awaitChunks(requestId, sent, 0);
    if (wait != ChunkWait::Refused && ended(wait)) {
      return;
    }
    const auto [acknowledged, code] = tracking.state();
    engine().reportDownloadComplete(requestId, checksum);
    rec["result"] = "complete";
    rec["overrun"] = kOverrunBytes;
    rec["chunkRefused"] = wait == ChunkWait::Refused;
    if (wait == ChunkWait::Refused) {
      rec["errorCode"] = code;
    }
    rec["acknowledged"] = acknowledged;
    record(rec);
  }

  bool isCancelled(int64_t requestId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_.count(requestId) != 0;
  }

  void record(json line) {
    line["event"] = "cloud";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      recent_.push_back(line);
      if (recent_.size() > kRecentRecords) {
        recent_.pop_front();
      }
    }
    log_.emit(line);
  }

  void saveIndex() {
    std::lock_guard<std::mutex> lock(mutex_);
    index_.save(indexFile_);
  }

  template <typename Change>
  void changeIndex(Change&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(index_);
  }

  int64_t folderInode(const std::string& folder) {
    if (folder.empty()) {
      return rootInode_;
    }
    const auto* e = index_.byPath(folder);
    return e && e->folder ? e->inode : 0;
  }

  kiv::NodeMetadata metadataOf(const Entry& e, int64_t parentInode) {
    kiv::NodeMetadata m;
    m.name = nameOf(e.path);
    m.vpath = "/" + e.path;
    m.type = e.folder ? ::ItemType::FOLDER : ::ItemType::FILE;
    m.inodeId = e.inode;
    m.parentId = parentInode;
    m.size = e.folder ? 0 : e.size;
    m.createdAtTimestamp = e.modified;
    m.modifiedAtTimestamp = e.modified;
    m.isLocked = false;
    if (!e.folder) {
      m.__set_checksum(e.checksum);
    }
    m.__set_kivId(e.kivId);
    return m;
  }

  // Tells the engine of an indexed item in a folder it has; learns the item's inode.
  void announce(const std::string& path) {
    const Entry e = *index_.byPath(path);
    const int64_t parent = folderInode(parentOf(path));
    if (parent == 0) {
      return;  // the engine learns of it when it fetches the folder
    }
    kiv::NodeMetadata result;
    bool created = true;
    try {
      engine().createItem(result, metadataOf(e, parent), parent);
    } catch (const kiv::FSOperationException& x) {
      if (x.errorCode != kiv::FSErrorCode::ITEM_NAME_IN_USE) {
        throw;
      }
      engine().getItemMetadataByParentInodeAndName(result, parent, nameOf(path));
      created = false;
    }
    changeIndex([&](CloudIndex& index) { index.byPath(path)->inode = result.inodeId; });
    if (created) {
      engine().createItemCommitted(result.inodeId);
    }
    record({{"op", created ? "createItem" : "known"}, {"path", path}, {"inode", result.inodeId}});
  }

  // One change found by a rescan, made known to the engine.
  // The index follows only what the engine took, so that a refused change is tried again by
  // the next rescan.
  void applyRemote(const Change& change) {
    const auto disk = [&](const std::string& path) {
      const auto items = scanOne(path);
      if (!items) {
        throw std::runtime_error("gone while rescanning: " + path);
      }
      return *items;
    };
    switch (change.kind) {
      case ChangeKind::Create: {
        const auto item = disk(change.path);
        Entry e;
        e.path = change.path;
        e.folder = item.folder;
        e.checksum = item.checksum;
        e.size = item.size;
        e.modified = item.modified;
        changeIndex([&](CloudIndex& index) { index.put(e); });
        try {
          announce(change.path);
        } catch (const kiv::FSOperationException&) {
          changeIndex([&](CloudIndex& index) { index.remove(change.path); });
          throw;
        }
        return;
      }
      case ChangeKind::Move: {
        const auto item = disk(change.path);
        const Entry before = *index_.byPath(change.oldPath);
        const int64_t oldParent = folderInode(parentOf(change.oldPath));
        const int64_t newParent = folderInode(parentOf(change.path));
        const auto moveInIndex = [&] {
          changeIndex([&](CloudIndex& index) {
            index.move(change.oldPath, change.path);
            index.byPath(change.path)->modified = item.modified;
          });
        };
        if (before.inode == 0) {
          moveInIndex();
          announce(change.path);
        } else if (newParent == 0 || oldParent == 0) {
          // Out of what the engine has: it loses the item, and learns the new place on a fetch.
          engine().deleteItem(before.inode);
          moveInIndex();
          changeIndex([&](CloudIndex& index) { index.byPath(change.path)->inode = 0; });
        } else {
          kiv::NodeMetadata result;
          engine().moveItem(result, before.inode, newParent, oldParent, nameOf(change.path),
                            nameOf(change.oldPath));
          moveInIndex();
        }
        return;
      }
      case ChangeKind::Edit: {
        const auto item = disk(change.path);
        Entry e = *index_.byPath(change.path);
        e.checksum = item.checksum;
        e.size = item.size;
        e.modified = item.modified;
        e.version += 1;
        if (e.inode != 0) {
          kiv::NodeMetadata result;
          engine().editItem(result, e.inode, metadataOf(e, folderInode(parentOf(change.path))));
        }
        changeIndex([&](CloudIndex& index) { index.put(e); });
        return;
      }
      case ChangeKind::Delete: {
        const Entry e = *index_.byPath(change.path);
        if (e.inode != 0) {
          try {
            engine().deleteItem(e.inode);
          } catch (const kiv::FSOperationException& x) {
            if (x.errorCode != kiv::FSErrorCode::ITEM_DOESNT_EXIST) {
              throw;
            }
          }
        }
        changeIndex([&](CloudIndex& index) { index.remove(change.path); });
        return;
      }
    }
  }

  std::optional<DiskItem> scanOne(const std::string& path) { return diskItemAt(onDisk(cloudRoot_, path)); }

  static std::string pathOfEvent(const kiv::NodeMetadata& node) {
    const auto path = cloudPathOfVpath(node.vpath);
    if (!path) {
      throw RefusedPath("the path " + json(node.vpath).dump() + " is not inside the cloud");
    }
    return *path;
  }

  fs::path diskPathOfEvent(const std::string& path) {
    try {
      return onDisk(cloudRoot_, path);
    } catch (const std::runtime_error& e) {
      throw RefusedPath(e.what());
    }
  }

  // The engine's content of a file, copied over `target`, reported to the engine as an upload.
  void uploadInto(int64_t inode, const fs::path& target) {
    const int64_t requestId = ++uploadRequests_;
    engine().reportUploadStarting(requestId, inode);
    kiv::FileCopyResult copy;
    engine().copyFileToTempStorage(copy, inode, (stagingFolder_ / std::to_string(requestId)).string());
    copyInto(copy.destSysPath, target);
    std::error_code ignored;
    fs::remove(copy.destSysPath, ignored);
    engine().reportUploadSucceeded(requestId, inode);
  }

  // Last writer wins: what the cloud holds at `path` moves aside as a conflict copy, a cloud
  // item of its own that the engine is told of.
  void keepConflictCopy(const std::string& path) {
    const auto copyPath = conflictCopyPath(path, [&](const std::string& p) {
      return index_.byPath(p) != nullptr ||
             fs::symlink_status(cloudRoot_ / p).type() != fs::file_type::not_found;
    });
    const auto from = diskPathOfEvent(path);
    const auto to = diskPathOfEvent(copyPath);
    fs::rename(from, to);
    const auto item = scanOne(copyPath);
    Entry e;
    e.path = copyPath;
    e.folder = item && item->folder;
    e.checksum = item ? item->checksum : std::string();
    e.size = item ? item->size : 0;
    e.modified = item ? item->modified : nowSeconds();
    changeIndex([&](CloudIndex& index) {
      if (index.byPath(path) && index.byPath(path)->folder) {
        index.move(path, copyPath);  // a folder keeps its cloud id and those of its contents
      } else {
        index.put(e);
      }
    });
    record({{"op", "conflictCopy"}, {"path", path}, {"copy", copyPath}});
    announce(copyPath);
  }

  // Whether the cloud's file at `path` was changed since the index last saw it.
  bool changedOutside(const std::string& path) {
    const auto item = scanOne(path);
    if (!item) {
      return false;
    }
    const auto* e = index_.byPath(path);
    return !e || e->folder != item->folder || (!item->folder && e->checksum != item->checksum);
  }

  void writeFile(const std::string& path, const kiv::NodeMetadata& node) {
    const auto target = diskPathOfEvent(path);
    fs::create_directories(target.parent_path());
    diskPathOfEvent(path);  // the folders just made hold no links, but check the whole way again
    if (changedOutside(path)) {
      keepConflictCopy(path);
    }
    uploadInto(node.inodeId, target);
    const auto item = scanOne(path);
    Entry e;
    if (const auto* old = index_.byPath(path); old && !old->folder) {
      e = *old;
      e.version += 1;
    }
    e.path = path;
    e.folder = false;
    e.checksum = item ? item->checksum : std::string();
    e.size = item ? item->size : 0;
    e.modified = node.modifiedAtTimestamp != 0 ? node.modifiedAtTimestamp : nowSeconds();
    e.inode = node.inodeId;
    changeIndex([&](CloudIndex& index) { index.put(e); });
  }

  void applyLocalCreate(const kiv::NodeMetadata& node) {
    const auto path = pathOfEvent(node);
    if (node.type != ::ItemType::FOLDER) {
      writeFile(path, node);
      return;
    }
    const auto target = diskPathOfEvent(path);
    if (fs::symlink_status(target).type() != fs::file_type::directory &&
        fs::exists(fs::symlink_status(target))) {
      keepConflictCopy(path);
    }
    fs::create_directories(target);
    Entry e;
    if (const auto* old = index_.byPath(path); old && old->folder) {
      e = *old;
    }
    e.path = path;
    e.folder = true;
    e.modified = node.modifiedAtTimestamp != 0 ? node.modifiedAtTimestamp : nowSeconds();
    e.inode = node.inodeId;
    changeIndex([&](CloudIndex& index) { index.put(e); });
  }

  void applyLocalEdit(const kiv::NodeMetadata& node) {
    const auto path = pathOfEvent(node);
    if (node.type == ::ItemType::FOLDER) {
      return;  // nothing of a folder's own is kept in the cloud
    }
    writeFile(path, node);
  }

  void applyLocalMove(const kiv::NodeMetadata& oldNode, const kiv::NodeMetadata& newNode) {
    const auto from = pathOfEvent(oldNode);
    const auto to = pathOfEvent(newNode);
    const auto source = diskPathOfEvent(from);
    const auto target = diskPathOfEvent(to);
    if (fs::symlink_status(source).type() == fs::file_type::not_found) {
      applyLocalCreate(newNode);  // the cloud lost it meanwhile: the engine's copy comes back
      return;
    }
    if (fs::symlink_status(target).type() != fs::file_type::not_found) {
      keepConflictCopy(to);
    }
    fs::create_directories(target.parent_path());
    diskPathOfEvent(to);
    fs::rename(source, target);
    changeIndex([&](CloudIndex& index) {
      if (!index.byPath(from)) {
        Entry e;
        e.path = from;
        e.folder = newNode.type == ::ItemType::FOLDER;
        index.put(e);
      }
      index.move(from, to);
      index.byPath(to)->inode = newNode.inodeId;
    });
    if (newNode.type != ::ItemType::FOLDER) {
      const auto item = scanOne(to);
      changeIndex([&](CloudIndex& index) {
        auto* e = index.byPath(to);
        if (item && e->checksum != item->checksum) {
          e->checksum = item->checksum;
          e->size = item->size;
        }
      });
    }
  }

  void applyLocalDelete(const kiv::NodeMetadata& node) {
    const auto path = pathOfEvent(node);
    const auto target = diskPathOfEvent(path);
    fs::remove_all(target);
    changeIndex([&](CloudIndex& index) { index.remove(path); });
  }

  void serveControl() {
    for (;;) {
      std::shared_ptr<apache::thrift::transport::TTransport> connection;
      try {
        connection = control_->accept();
      } catch (const TTransportException& e) {
        if (stopping_) {
          return;
        }
        if (e.getType() == TTransportException::TIMED_OUT ||
            e.getType() == TTransportException::CLIENT_DISCONNECT) {
          continue;
        }
        log_.emit({{"event", "error"}, {"service", "control"}, {"error", e.what()}});
        requestStop(1);
        return;
      }
      try {
        handleControl(*connection);
      } catch (const std::exception& e) {
        log_.emit({{"event", "error"}, {"service", "control"}, {"error", e.what()}});
      }
      connection->close();
    }
  }

  void handleControl(apache::thrift::transport::TTransport& connection) {
    if (auto* socket = dynamic_cast<apache::thrift::transport::TSocket*>(&connection)) {
      socket->setRecvTimeout(kControlReadTimeoutMs);
    }
    std::string line;
    char buffer[4096];
    while (line.find('\n') == std::string::npos) {
      const auto n = connection.read(reinterpret_cast<uint8_t*>(buffer), sizeof buffer);
      if (n == 0) {
        break;
      }
      line.append(buffer, n);
      if (line.size() > kMaxControlLine) {
        throw std::runtime_error("a control request longer than " + std::to_string(kMaxControlLine) +
                                 " bytes");
      }
    }
    line = line.substr(0, line.find('\n'));
    json answer;
    json request;
    std::string command;
    try {
      request = json::parse(line);
      command = request.at("command").get<std::string>();
    } catch (const json::exception&) {
      command.clear();
    }
    log_.emit({{"event", "control"}, {"command", command}});
    bool quit = false;
    if (command == "rescan") {
      try {
        answer = {{"ok", true}, {"changes", onTaskQueue([this] { return rescan(); })}};
      } catch (const std::exception& e) {
        answer = {{"ok", false}, {"error", e.what()}};
      }
    } else if (command == "fail-next-download") {
      failNextDownload();
      answer = {{"ok", true}};
    } else if (command == "overrun-next-download") {
      overrunNextDownload();
      answer = {{"ok", true}};
    } else if (command == "hold-events") {
      holdEvents_ = true;
      answer = {{"ok", true}};
    } else if (command == "dump") {
      answer = {{"ok", true}, {"dump", dump()}};
    } else if (command == "quit") {
      answer = {{"ok", true}};
      quit = true;
    } else if (command == "call") {
      try {
        const auto method = request.at("method").get<std::string>();
        const json args = request.value("args", json::object());
        answer = {{"ok", true}, {"reply", onTaskQueue([&] { return callEngine(method, args); })}};
      } catch (const std::exception& e) {
        answer = {{"ok", false}, {"error", e.what()}};
      }
    } else {
      answer = {{"ok", false}, {"error", "unknown command " + json(command).dump()}};
    }
    const auto text = answer.dump() + "\n";
    connection.write(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    connection.flush();
    if (quit) {
      requestStop(0);
    }
  }

  json onTaskQueue(std::function<json()> work) {
    auto done = std::make_shared<std::promise<json>>();
    auto result = done->get_future();
    post([done, work = std::move(work)] {
      try {
        done->set_value(work());
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    try {
      return result.get();
    } catch (const std::future_error&) {
      throw std::runtime_error("stopped before the work was done");
    }
  }

  void stop() noexcept {
    if (stopped_) {
      return;
    }
    stopped_ = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    stopChanged_.notify_all();
    chunksAcknowledged_.notify_all();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (engineChannel_.socket && engineChannel_.socket->isOpen()) {
        ::shutdown(engineChannel_.socket->getSocketFD(), SHUT_RDWR);  // wakes a call waiting for its answer
      }
    }
    if (control_) {
      control_->interrupt();
    }
    if (controlThread_.joinable()) {
      controlThread_.join();
    }
    server_.reset();
    tasks_.stop();
    if (control_) {
      control_->close();
    }
    // Only the files we bound: a later server's socket at the same path is left alone.
    for (const auto& [path, identity] : ownSockets_) {
      if (identity && identityOf(path) == identity) {
        ::unlink(path.c_str());
      }
    }
    try {
      saveIndex();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kiv-syncpeer: %s\n", e.what());
    }
    log_.stop();
  }

 private:
  const CloudOptions& options_;
  const thriftjson::Codec& codec_;
  thriftjson::PeerLog& log_;
  const fs::path cloudRoot_;
  const fs::path indexFile_;
  const fs::path stagingFolder_;

  std::mutex mutex_;  // guards the index for readers other than the task queue, and what follows
  CloudIndex index_;
  std::atomic<int64_t> rootInode_{0};  // written by the server thread, read by the tasks
  std::deque<json> recent_;
  std::set<int64_t> cancelled_;
  std::map<int64_t, ChunkAcks> chunkAcks_;  // the downloads being served, by request
  std::condition_variable chunksAcknowledged_;
  std::condition_variable stopChanged_;

  std::atomic<bool> failNextDownload_{false};
  std::atomic<bool> overrunNextDownload_{false};
  std::atomic<bool> holdEvents_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> status_{-1};
  thriftjson::EventFd stopRequested_;
  bool stopped_ = false;
  int64_t uploadRequests_ = 0;

  std::string engineSocket_;
  kiv::ipc::ClientChannel engineChannel_;
  std::unique_ptr<kiv::SyncToTarnelClient> engineClient_;

  std::unique_ptr<thriftjson::InProcessServer> server_;
  std::shared_ptr<apache::thrift::transport::TServerTransport> control_;
  std::thread controlThread_;
  std::vector<std::pair<std::string, std::optional<std::pair<dev_t, ino_t>>>> ownSockets_;
  TaskQueue tasks_;  // last: stopped first on destruction, before what its tasks use
};

void CloudSyncHandler::initFileSystemInfo(const kiv::NodeMetadata& rootNode, const std::vector<int64_t>&,
                                          const std::vector<kiv::MfoTreeItem>&,
                                          const std::vector<kiv::MfoTreeItem>&, const std::vector<int64_t>&) {
  peer_.rootKnown(rootNode.inodeId);
  peer_.post([this] { peer_.engineReadyAndRescan(); });
}

void CloudSyncHandler::fetchFolder(const kiv::FolderFetchParams& params) {
  const int64_t folder = params.folderInodeId;
  peer_.post([this, folder] { peer_.fetchFolder(folder); });
}

void CloudSyncHandler::requestFileDownload(int64_t requestId, int64_t itemInodeId, int64_t size,
                                           ::ItemType::type, ::DownloadReason::type, const std::string&,
                                           bool) {
  peer_.post([=, this] { peer_.download(requestId, itemInodeId, size, 0, std::nullopt); });
}

void CloudSyncHandler::requestFileDownloadWithCookie(int64_t requestId, int64_t itemInodeId, int64_t size,
                                                     ::ItemType::type, ::DownloadReason::type,
                                                     const std::string&, const std::string&, bool) {
  peer_.post([=, this] { peer_.download(requestId, itemInodeId, size, 0, std::nullopt); });
}

void CloudSyncHandler::requestFileBytes(int64_t requestId, int64_t itemInodeId, int64_t offset,
                                        int64_t length, int64_t size, ::ItemType::type,
                                        ::DownloadReason::type, const std::string&, bool) {
  peer_.post([=, this] { peer_.download(requestId, itemInodeId, size, offset, length); });
}

void CloudSyncHandler::cancelFileDownload(int64_t requestId, bool) {
  peer_.cancel(requestId);
}

void CloudSyncHandler::reportSendFileDataAsyncStatus(int64_t requestId,
                                                     const kiv::SendFileDataAsyncStatus& status) {
  peer_.chunkStatus(requestId, status);
}

void CloudSyncHandler::newEvent(const kiv::FileLevelEvent& event) {
  peer_.post([this, event] { peer_.applyEvent(event); });
}

void CloudSyncHandler::getKivId(std::string& result, int64_t inodeId, ::ItemType::type) {
  const auto e = peer_.entryByInode(inodeId);
  result = e ? e->kivId : std::string();
}

void CloudSyncHandler::getKivItemChecksum(std::string& result, int64_t inodeId, ::ItemType::type) {
  result = peer_.checksumOf(inodeId);
}

void CloudSyncHandler::getNormalizedPackageChecksumAsync(int64_t inodeId, int64_t requestId) {
  const auto checksum = peer_.checksumOf(inodeId);
  peer_.post(
      [this, requestId, checksum] { peer_.engine().sendNormalizedPackageChecksum(requestId, checksum); });
}

void CloudSyncHandler::iconAndMenuForNodeMetadata(kiv::CloudProviderIconAndMenu& result,
                                                  const kiv::NodeMetadata& node, bool) {
  result.iconOverlay = peer_.overlayOf(node);
  result.contextMenuItems.clear();
}

void CloudSyncHandler::getContextMenuForNodeMetadataAsync(const std::vector<kiv::NodeMetadata>&,
                                                          int64_t requestId, bool) {
  peer_.post([this, requestId] { peer_.engine().sendContextMenu(requestId, {}); });
}

void CloudSyncHandler::getItemStateForNodeMetadataAsync(const kiv::NodeMetadata& node) {
  const auto overlay = peer_.overlayOf(node);
  const int64_t inode = node.inodeId;
  peer_.post([this, inode, overlay] { peer_.engine().sendItemState(inode, {overlay}); });
}

void CloudSyncHandler::requestApprovalToDeleteFolderAsync(int64_t inodeId, const std::string&) {
  peer_.post([this, inodeId] {
    peer_.engine().sendDeleteApprovalResponse(inodeId, ::DeleteFolderApproval::APPROVED);
  });
}

// Our log records and Thrift's own messages go to standard error: standard output carries
// nothing but the JSON lines.
void logToStandardError() {
  using Backend = boost::log::sinks::text_ostream_backend;
  auto backend = boost::make_shared<Backend>();
  backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
  backend->auto_flush(true);
  boost::log::add_common_attributes();
  kiv::logging::LogSink<Backend> sink(backend);
  kiv::ipc::routeThriftOutputToLog();
}

// The stand-in itself; `readyFd` as in CloudPeer::run.
int serveCloud(const CloudOptions& options, int readyFd) {
  logToStandardError();
  std::optional<thriftjson::Schema> schema;
  try {
    schema = thriftjson::Schema::load(options.schemaJson, options.schemaXml);
  } catch (const std::exception& e) {
    std::cerr << "kiv-syncpeer: " << e.what() << "\n";
    return 2;
  }
  const int signalFd = thriftjson::openStopSignalFd();
  if (signalFd < 0) {
    std::cerr << "kiv-syncpeer: signalfd: " << std::strerror(errno) << "\n";
    return 1;
  }
  thriftjson::Codec codec(*schema);
  thriftjson::PeerLog log(std::cout);
  int status = 1;
  try {
    CloudPeer peer(options, codec, log);
    status = peer.run(signalFd, readyFd);
  } catch (const std::exception& e) {
    log.emit({{"event", "error"}, {"error", e.what()}});
    status = 1;
  }
  ::close(signalFd);
  return status;
}

int exitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    return WEXITSTATUS(waitStatus);
  }
  return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : 1;
}

void emitLine(const json& line) {
  std::cout << line.dump() << std::endl;
}

// Runs the stand-in in a child process and, once it listens, the engine in another. The engine
// watches the stand-in's process (getSyncPid) and ends when it does; this process outlives
// both, so that it can reap the engine and hand on its exit status.
int superviseEngine(const CloudOptions& options) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    std::cerr << "kiv-syncpeer: pipe: " << std::strerror(errno) << "\n";
    return 1;
  }
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGCHLD);
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &watched, &previous);

  std::cout.flush();
  const pid_t peer = ::fork();
  if (peer < 0) {
    std::cerr << "kiv-syncpeer: fork: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (peer == 0) {
    ::close(ready[0]);
    const int status = serveCloud(options, ready[1]);
    std::cout.flush();
    std::cerr.flush();
    ::_exit(status);
  }
  ::close(ready[1]);
  char byte = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  int waitStatus = 0;
  if (n != 1) {
    ::waitpid(peer, &waitStatus, 0);
    return exitStatusOf(waitStatus);
  }

  std::vector<std::string> args{options.engine.string()};
  args.insert(args.end(), options.engineArgs.begin(), options.engineArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t engine = -1;
  const int spawned = ::posix_spawn(&engine, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    emitLine({{"event", "error"},
              {"error", "cannot start " + options.engine.string() + ": " + std::strerror(spawned)}});
    ::kill(peer, SIGTERM);
    ::waitpid(peer, &waitStatus, 0);
    return 1;
  }
  emitLine({{"event", "engine"}, {"pid", engine}, {"program", options.engine.string()}});

  std::optional<int> engineStatus;
  bool peerDone = false;
  while (!engineStatus || !peerDone) {
    siginfo_t info;
    if (::sigwaitinfo(&watched, &info) < 0) {
      continue;
    }
    if (info.si_signo == SIGINT || info.si_signo == SIGTERM) {
      if (!peerDone) {
        ::kill(peer, SIGTERM);  // the engine follows the stand-in
      }
      continue;
    }
    pid_t child;
    while ((child = ::waitpid(-1, &waitStatus, WNOHANG)) > 0) {
      if (child == peer) {
        peerDone = true;
      } else if (child == engine) {
        engineStatus = exitStatusOf(waitStatus);
        if (!peerDone) {
          ::kill(peer, SIGTERM);
        }
      }
    }
  }
  emitLine({{"event", "engine-exit"}, {"pid", engine}, {"status", *engineStatus}});
  return *engineStatus;
}

}  // namespace

fs::path cloudControlSocket(const fs::path& base) {
  return base / "syncpeer.ctl";
}

int runCloudPeer(int argc, char** argv) {
  for (int i = 2; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      printCloudUsage(std::cout);
      return 0;
    }
  }
  CloudOptions options;
  try {
    options = parseCloudOptions(argc, argv);
    kiv::ipc::socketPath(kp::homeFolder().string(), options.product, g_sync_constants.TarnelToSyncPipeName);
    fs::create_directories(options.base);
  } catch (const std::exception& e) {
    std::cerr << "kiv-syncpeer: " << e.what() << " (see cloud --help)\n";
    return 2;
  }
  return options.engine.empty() ? serveCloud(options, -1) : superviseEngine(options);
}

int runCloudControl(int argc, char** argv) {
  fs::path base;
  std::string command;
  std::vector<std::string> operands;  // of `call`: the method and its arguments
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cloud" && i + 1 < argc) {
      base = argv[++i];
    } else if (command.empty() && arg.rfind("--", 0) != 0) {
      command = arg;
    } else if (command == "call" && operands.size() < 2) {
      operands.push_back(arg);
    } else {
      std::cerr << "kiv-syncpeer ctl: unexpected " << arg << "\n";
      return 2;
    }
  }
  if (base.empty() || command.empty() || (command == "call" && operands.empty())) {
    std::cerr << "usage: kiv-syncpeer ctl --cloud DIR "
                 "rescan|fail-next-download|overrun-next-download|hold-events|dump|quit\n"
              << "       kiv-syncpeer ctl --cloud DIR call METHOD [ARGS-JSON]\n";
    return 2;
  }
  json message{{"command", command}};
  if (command == "call") {
    message["method"] = operands[0];
    message["args"] = operands.size() > 1 ? json::parse(operands[1], nullptr, false) : json::object();
    if (!message["args"].is_object()) {
      std::cerr << "kiv-syncpeer ctl: the arguments of a call are one JSON object\n";
      return 2;
    }
  }
  try {
    auto channel = kiv::ipc::createClient(cloudControlSocket(base).string());
    channel.socket->open();  // checks that the stand-in runs as our user
    const auto request = message.dump() + "\n";
    channel.socket->write(reinterpret_cast<const uint8_t*>(request.data()),
                          static_cast<uint32_t>(request.size()));
    std::string answer;
    char buffer[65536];
    for (;;) {
      const auto n = channel.socket->read(reinterpret_cast<uint8_t*>(buffer), sizeof buffer);
      if (n == 0) {
        break;
      }
      answer.append(buffer, n);
      if (answer.size() > static_cast<size_t>(kiv::ipc::kMaxMessageBytes)) {
        throw std::runtime_error("the answer is too long");
      }
    }
    const auto reply = json::parse(answer);
    if (command == "dump" && reply.contains("dump")) {
      std::cout << reply["dump"].dump(2) << "\n";
    } else {
      std::cout << reply.dump() << "\n";
    }
    return reply.value("ok", false) ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "kiv-syncpeer ctl: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace kiv::peers
