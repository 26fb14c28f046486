// The cloud stand-in's serving: the TarnelToSync handler, the engine's client, the control
// commands and the orderly stop.
#include "testing/syncpeer/cloudserver.h"
#include "testing/syncpeer/uitransfers.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <boost/core/null_deleter.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <optional>

#include "platform/foundation/paths.h"
#include "shared/IPC/groupsocketpath.h"
#include "shared/IPC/socketpath.h"
#include "shared/logging/logsink.h"
#include "sync_constants.h"
#include "tarnel_constants.h"
#include "testing/syncpeer/cloudpeer.h"
#include "testing/syncpeer/shellserver.h"
#include "testing/syncpeer/uiknownfolders.h"
#include "testing/syncpeer/uiproblems.h"
#include "testing/thriftjson/codec.h"
#include "testing/thriftjson/inprocessserver.h"
#include "testing/thriftjson/loggingprocessor.h"
#include "testing/thriftjson/peerclient.h"
#include "testing/thriftjson/peerlog.h"
#include "testing/thriftjson/peerrunner.h"
#include "testing/thriftjson/schema.h"

namespace kiv::peers::cloud {

namespace fs = std::filesystem;
using apache::thrift::transport::TTransportException;
using nlohmann::json;

namespace {

constexpr size_t kRecentRecords = 100;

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
  int64_t zipFolderContents(const std::string& contentPath, const std::string& pathToZip) override {
    return peer_.zipFolderContents(contentPath, pathToZip);
  }
  int64_t unzipPackage(const std::string& contentPath, const std::string& pathToUnzip) override {
    return peer_.unzipPackage(contentPath, pathToUnzip);
  }

 private:
  CloudPeer& peer_;
};

}  // namespace

// Falls back to the bare number when the code is not in Thrift's table of names.
std::string describe(const kiv::FSOperationException& e) {
  const auto it = kiv::_FSErrorCode_VALUES_TO_NAMES.find(e.errorCode);
  return "FSOperationException " + (it == kiv::_FSErrorCode_VALUES_TO_NAMES.end()
                                        ? std::to_string(e.errorCode)
                                        : std::string(it->second));
}

// Only works out paths and wires up members; the sockets are opened in run(). With the base
// "/tmp/p" the cloud lies in "/tmp/p/cloud" and the index in "/tmp/p/cloud.index.json", and the
// drive is the cloud folder unless one is given.
CloudPeer::CloudPeer(const CloudOptions& options, const thriftjson::Codec& codec, thriftjson::PeerLog& log)
    : options_(options),
      codec_(codec),
      log_(log),
      cloudRoot_(options.base / "cloud"),
      indexFile_(options.base / "cloud.index.json"),
      stagingFolder_(options.base / "staging"),
      drive_(options.drive.empty() ? options.base / "cloud" : options.drive),
      control_(cloudControlSocket(options.base), *this, log),
      tasks_([this](const std::string& what) {
        record({{"op", "task"}, {"result", "failed"}, {"error", what}});
      }) {}

// Covers a run() that ended by exception; after a normal run, stop() returns at once.
CloudPeer::~CloudPeer() {
  stop();
}

// Returns the status given to requestStop(), or 0 after a signal.
int CloudPeer::run(int signalFd, int readyFd) {
  fs::create_directories(cloudRoot_);
  fs::create_directories(stagingFolder_);
  // Loaded before the server exists, because the handler answers from it as soon as a call comes
  // in.
  index_ = CloudIndex::load(indexFile_);

  const auto home = kp::homeFolder();
  // Two paths are in play: this one is served here, while engineSocket_ is the engine's own, to
  // which engine() connects.
  const auto served =
      kiv::ipc::socketPath(home.string(), options_.product, g_sync_constants.TarnelToSyncPipeName);
  engineSocket_ =
      kiv::ipc::socketPath(home.string(), options_.product, g_tarnel_constants.SyncToTarnelPipeName).string();
  auto handler = std::make_shared<CloudSyncHandler>(*this);
  server_ = std::make_unique<thriftjson::InProcessServer>(
      std::make_shared<thriftjson::LoggingProcessor>(std::make_shared<kiv::TarnelToSyncProcessor>(handler),
                                                     codec_, "TarnelToSync", log_),
      served.string());
  // The identity is read right after binding, so that stop() can later tell this socket from
  // another one at the same path.
  ownSockets_.emplace_back(served.string(), identityOf(served.string()));
  log_.emit({{"event", "listening"}, {"service", "TarnelToSync"}, {"socket", served.string()}});
  ui_ =
      std::make_unique<UiSide>(options_.product, log_, options_.uiFailing, uiProblemItemsFile(options_.base));
  ui_->setHiddenStates(this);
  // The callbacks below keep this bare pointer, so ui_ has to stay alive for as long as they can
  // be called.
  UiSide* side = ui_.get();
  uiSearch_ = std::make_shared<UiSearch>(
      drive_,
      [this] {
        // The lock covers the lambda's own use of the index, and the result is returned by value.
        std::lock_guard<std::mutex> lock(mutex_);
        return index_.entries();
      },
      [side](const std::string& method, const json& args) { return side->call(method, args); });
  ui_->setSearch(uiSearch_);
  ui_->setKnownFolders(std::make_shared<UiKnownFolders>(
      UiKnownFolders::scenarioFile(options_.base),
      [side](const std::string& method, const json& args) { return side->call(method, args); }));
  uiSearch_->setHiddenStates([this](const std::string& kivId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* e = index_.byKivId(kivId);
    // An id without an entry gives 0, the same as an item that is shown.
    return e == nullptr ? 0 : e->hiddenState;
  });
  uiSession_ = std::make_shared<UiSession>(
      UiSession::scenarioFile(options_.base),
      [side](const std::string& method, const json& args) { return side->call(method, args); },
      [side](const std::string& method, const json& args) { return side->callAlone(method, args); });
  ui_->setSession(uiSession_);
  UiTransfers::shared().setScenarioFile(options_.base / "ui-transfers.json");
  // Four of the requests become tasks, so their answers are made on the queue and not inside the
  // caller's request; openFiles goes straight to the session. Other method names are ignored here.
  ui_->setRequestAnswerer([this](const std::string& method, int32_t id, const json& args) {
    if (method == "recents") {
      post([this, id] { answerRecents(id); });
    } else if (method == "thumbnail") {
      post([this, id, args] { answerUiThumbnail(id, args); });
    } else if (method == "sysPath") {
      post([this, id, args] { answerSysPath(id, args); });
    } else if (method == "getFolderChildren") {
      post([this, id, args] { answerFolderChildren(id, args); });
    } else if (method == "openFiles") {
      uiSession_->openFilesRequested(id);
    }
  });
  // Started only after the search, known folders, session and answerer are set, so that the first
  // request finds them in place.
  const auto uiSocket = ui_->start();
  ownSockets_.emplace_back(uiSocket.string(), identityOf(uiSocket.string()));
  if (!options_.shellAnswers.empty()) {
    const auto shell = shellSocketPath(options_.product);
    shellServer_ = std::make_unique<thriftjson::InProcessServer>(
        std::make_shared<thriftjson::LoggingProcessor>(
            std::make_shared<ScriptedProcessor>(
                codec_, "ShellToSync", loadShellAnswers(options_.shellAnswers),
                [this](const std::string& method, const json& args) { return answerShell(method, args); }),
            codec_, "ShellToSync", log_),
        shell.string());
    ownSockets_.emplace_back(shell.string(), identityOf(shell.string()));
    log_.emit({{"event", "listening"}, {"service", "ShellToSync"}, {"socket", shell.string()}});
  }

  // The control socket comes last: a command that arrives at once already finds ui_, uiSearch_ and
  // uiSession_ filled.
  control_.start();
  ownSockets_.emplace_back(cloudControlSocket(options_.base).string(),
                           identityOf(cloudControlSocket(options_.base).string()));
  log_.emit({{"event", "listening"},
             {"service", "control"},
             {"socket", cloudControlSocket(options_.base).string()}});

  // One byte tells whoever holds the other end that the sockets are listening. A negative
  // descriptor, as in plain serving, means that nobody waits for it.
  if (readyFd >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(readyFd, &byte, 1);
    ::close(readyFd);
  }

  // Sleeps without a time limit until a signal or requestStop() arrives. An interrupted poll is
  // simply repeated.
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {stopRequested_.fd(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  if (fds[0].revents & POLLIN) {
    signalfd_siginfo info;
    // Reading the signal only serves to name it in the log; the stop follows whether or not the
    // read succeeds.
    if (::read(signalFd, &info, sizeof info) == sizeof info) {
      log_.emit({{"event", "stopping"}, {"signal", strsignal(static_cast<int>(info.ssi_signo))}});
    }
  }
  stop();
  // A negative status_ means that no requestStop() has set one.
  return status_ < 0 ? 0 : status_.load();
}

// Wraps the task so that a transport failure which leaves it drops the client, and the next
// engine() call connects anew. The exception is passed on, so the queue's failure callback still
// records it.
void CloudPeer::post(std::function<void()> task) {
  tasks_.post([this, task = std::move(task)] {
    try {
      task();
    } catch (const TTransportException&) {
      engineClient_.reset();
      // The channel is cleared under the lock because stop() looks at it from another thread.
      std::lock_guard<std::mutex> lock(mutex_);
      engineChannel_ = {};
      throw;
    }
  });
}

// Hands out a copy, since a pointer into the index would be unprotected once the lock is released.
std::optional<Entry> CloudPeer::entryByInode(int64_t inode) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto* e = index_.byInode(inode);
  return e ? std::optional<Entry>(*e) : std::nullopt;
}

// An unknown inode gives an empty string and no error.
std::string CloudPeer::checksumOf(int64_t inode) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto* e = index_.byInode(inode);
  return e ? e->checksum : std::string();
}

::SyncIconOverlay::type CloudPeer::overlayOf(const kiv::NodeMetadata& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The root is known by its inode alone, and 0 must not match it.
  if (node.inodeId != 0 && node.inodeId == rootInode_) {
    return ::SyncIconOverlay::Synced;
  }
  if (index_.byInode(node.inodeId)) {
    return ::SyncIconOverlay::Synced;
  }
  // An item whose inode is not in the index can still be found by its path, for example one that
  // has not been announced yet.
  const auto path = cloudPathOfVpath(node.vpath);
  return path && index_.byPath(*path) ? ::SyncIconOverlay::Synced : ::SyncIconOverlay::NoOverlay;
}

// Sends a call given by name and JSON arguments, without the generated client's methods, and logs
// both directions. Returns the decoded reply, or null for a one-way call.
json CloudPeer::callEngine(const std::string& method, const json& args) {
  static constexpr const char* kService = "SyncToTarnel";
  // Encoded before engine() is asked for, so arguments the codec rejects fail without a connection
  // being opened.
  const std::string message = codec_.encodeCall(kService, method, args, 0);
  json sent = codec_.decode(message, kService);
  // Called for its effect: it makes sure that engineChannel_ holds an open transport, which the
  // next line dereferences.
  engine();
  auto& transport = *engineChannel_.transport;
  transport.write(reinterpret_cast<const uint8_t*>(message.data()), static_cast<uint32_t>(message.size()));
  transport.writeEnd();
  transport.flush();
  sent["event"] = "out";
  sent["service"] = kService;
  log_.emit(sent);
  // Thrift sends no reply to a one-way call, so reading here would block for an answer that does
  // not come.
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

// Returns the kept client or connects, trying again about every 50 ms until connectTimeout has
// passed, then rethrows the last failure. With a limit of 200 ms and instant refusals, the tries
// fall at roughly 0, 50, 100, 150 and 200 ms. The deadline is checked after a failed try, so at
// least one is made. A stop ends the wait early.
kiv::SyncToTarnelClient& CloudPeer::engine() {
  if (engineClient_) {
    return *engineClient_;
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.connectTimeout;
  for (;;) {
    // The engine is trusted here (its uid is checked): its answers are read within the engine's
    // limits, so that a folder of any size the engine can list arrives whole.
    auto channel =
        kiv::ipc::createClient(engineSocket_, kiv::ipc::kConnectTimeoutMs, kiv::ipc::kEngineReadLimits);
    {
      // Checking stopping_ and publishing the channel happen under one lock: either this thread
      // sees the stop, or stop() sees the channel and can shut its socket down.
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
      // Checked again because stop() may have run while the socket was not open yet and so had
      // nothing to shut down. The exception lands in the catch below; before the deadline, the
      // wait after it sees stopping_ and throws again.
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
    // Waits on the condition instead of sleeping, so that stop() wakes it at once.
    if (stopChanged_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_.load(); })) {
      throw TTransportException(TTransportException::INTERRUPTED, "stopping");
    }
  }
}

// Blocks the caller until the queue has done the rescan. A task must not call it, as it would wait
// for its own queue.
json CloudPeer::rescanNow() {
  return onTaskQueue([this] { return rescan(); });
}

// Goes to the menu-bar side directly, not through the task queue. It throws while ui_ is not set
// up, that is, before run() has got that far.
json CloudPeer::callUiNow(const std::string& method, const json& args) {
  if (!ui_) {
    throw std::runtime_error("the menu-bar application's side is not served");
  }
  return ui_->call(method, args);
}

// Without a search this does nothing, unlike the neighbouring calls, which throw.
void CloudPeer::holdUiSearch(bool hold) {
  if (!uiSearch_) {
    return;
  }
  if (hold) {
    uiSearch_->hold();
  } else {
    uiSearch_->release();
  }
}

void CloudPeer::requestFeedback(int32_t reason) {
  if (!uiSession_) {
    throw std::runtime_error("the menu-bar application's side is not served");
  }
  uiSession_->requestFeedback(reason);
}

void CloudPeer::failUiCall(const std::string& method) {
  if (!ui_) {
    throw std::runtime_error("the menu-bar application's side is not served");
  }
  ui_->fail(method);
}

json CloudPeer::callEngineNow(const std::string& method, const json& args) {
  // Capturing by reference holds because onTaskQueue() returns only when the work is done or its
  // task has been dropped.
  return onTaskQueue([&] { return callEngine(method, args); });
}

json CloudPeer::callShellNow(const std::string& method, const json& args) {
  // The extension's server by the extension's own rule: the display name (this stand-in's product
  // name) when the group defaults name the product, the default product word otherwise.
  const auto socket = kiv::ipc::groupSocketPath("EngineToFpe", options_.product, true);
  // A client of its own for each call, with a limit of five seconds; neither the engine's
  // connection nor the task queue is involved.
  thriftjson::PeerClient shell(codec_, "SyncToShell", socket.string(), log_, std::chrono::seconds(5));
  return shell.call(method, args);
}

// The whole picture is taken under one lock, so items, hidden states and events belong to the same
// moment.
json CloudPeer::dump() {
  std::lock_guard<std::mutex> lock(mutex_);
  json items = json::array();
  // By cloud id, as the menu-bar application wrote them; shown items are left out.
  json hiddenStates = json::object();
  // The root's hidden state is kept apart from the entries, so it is added under the key "0".
  if (index_.rootHiddenState() != 0) {
    hiddenStates["0"] = index_.rootHiddenState();
  }
  for (const auto& [path, e] : index_.entries()) {
    // Only folders are told apart here: a package is listed as "file".
    json item = {{"kivId", e.kivId},     {"path", e.path}, {"type", e.folder ? "folder" : "file"},
                 {"version", e.version}, {"size", e.size}, {"inode", e.inode}};
    if (!e.folder) {
      item["checksum"] = e.checksum;
    }
    if (e.hiddenState != 0) {
      hiddenStates[e.kivId] = e.hiddenState;
    }
    items.push_back(std::move(item));
  }
  return {{"index", std::move(items)},
          {"hiddenStates", std::move(hiddenStates)},
          {"events", json(std::vector<json>(recent_.begin(), recent_.end()))},
          {"ui", ui_ ? ui_->dump() : json::object()}};
}

// The first status wins: after requestStop(3), a requestStop(0) leaves 3 as the result of run().
// This only wakes run(), which does the stopping on its own thread.
void CloudPeer::requestStop(int status) {
  int expected = -1;
  status_.compare_exchange_strong(expected, status);
  stopRequested_.raise();
}

// The device and inode number together identify a file whatever its path. lstat looks at the path
// itself and does not follow a symbolic link; a missing file gives no identity.
std::optional<std::pair<dev_t, ino_t>> CloudPeer::identityOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return std::make_pair(st.st_dev, st.st_ino);
}

// Keeps the line for dump() and writes it to the log. Past 100 lines the oldest one drops out; the
// lock is released before the log is written.
void CloudPeer::record(json line) {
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

// Writes the index, but may skip the write for a large one. After a write of 0.2 s the pause is 4
// s; after one of 10 ms, 20 times that is 200 ms, so the floor of 1 s holds. An index of up to
// 2000 entries is written at each call. A skipped write is not scheduled for later: it waits for a
// later call or for stop().
void CloudPeer::saveIndex(bool always) {
  constexpr std::size_t kAlwaysWrittenUpTo = 2000;
  std::lock_guard<std::mutex> lock(mutex_);
  // Between two writes of a large index lies at least a second, and twenty times what the last
  // write took, so that writing stays a small share of the work however large the cloud.
  const auto now = std::chrono::steady_clock::now();
  const auto pause =
      std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), 20 * indexSaveTook_);
  if (!always && index_.entries().size() > kAlwaysWrittenUpTo && now - indexSaved_ < pause) {
    return;
  }
  index_.save(indexFile_);
  indexSaved_ = std::chrono::steady_clock::now();
  indexSaveTook_ = indexSaved_ - now;
}

std::optional<DiskItem> CloudPeer::scanOne(const std::string& path) {
  return diskItemAt(onDisk(cloudRoot_, path));
}

// Runs the work on the queue and blocks until its result is there. The caller gets either the
// value or a runtime_error with the text of the failure, whatever type was thrown.
json CloudPeer::onTaskQueue(std::function<json()> work) {
  // A failure crosses as its text, and this thread throws an exception of its own: the standard
  // library, not built with the thread checker, counts the references to a shared exception
  // object, so the checker would see the queue's thread free it while this one reads it.
  struct Outcome {
    json value;
    std::optional<std::string> error;
  };
  // Shared because std::function needs a callable that can be copied, and a promise can only be
  // moved.
  auto done = std::make_shared<std::promise<Outcome>>();
  auto result = done->get_future();
  post([done, work = std::move(work)] {
    Outcome outcome;
    try {
      outcome.value = work();
    } catch (const std::exception& e) {
      outcome.error = e.what();
    } catch (...) {
      outcome.error = "unknown exception";
    }
    done->set_value(std::move(outcome));
  });
  Outcome outcome;
  try {
    // If the queue drops the task, the promise is destroyed without a value and get() throws a
    // future_error, so the caller is released instead of waiting forever.
    outcome = result.get();
  } catch (const std::future_error&) {
    throw std::runtime_error("stopped before the work was done");
  }
  if (outcome.error) {
    throw std::runtime_error(*outcome.error);
  }
  return std::move(outcome.value);
}

// First wakes whatever may be waiting, then ends the callers, then the queue, and last saves and
// closes the log. Being noexcept, it must not let an exception out. A second call returns at once.
void CloudPeer::stop() noexcept {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  {
    // Set under the lock so that engine() cannot check the flag, miss the notification and then
    // sleep on.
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
  // Only interrupted here and closed after tasks_.stop(), since a command may still be waiting in
  // onTaskQueue() for its task to end or be dropped.
  control_.interrupt();
  shellServer_.reset();
  if (ui_) {
    // The search answers' queue below waits for a call it is making to the menu-bar application.
    ui_->interrupt();
  }
  if (uiSearch_) {
    uiSearch_->stop();  // drops the answers not sent yet, before their connection goes
  }
  if (ui_) {
    ui_->stop();
  }
  // The server goes before the queue, because its handlers post tasks.
  server_.reset();
  tasks_.stop();
  control_.close();
  // Only the files we bound: a later server's socket at the same path is left alone.
  for (const auto& [path, identity] : ownSockets_) {
    if (identity && identityOf(path) == identity) {
      ::unlink(path.c_str());
    }
  }
  try {
    // Forced, so that changes held back by the pause between writes still reach the disk.
    saveIndex(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kiv-syncpeer: %s\n", e.what());
  }
  // Last, as the steps before it can still write log lines.
  log_.stop();
}

void CloudSyncHandler::initFileSystemInfo(const kiv::NodeMetadata& rootNode, const std::vector<int64_t>&,
                                          const std::vector<kiv::MfoTreeItem>&,
                                          const std::vector<kiv::MfoTreeItem>&, const std::vector<int64_t>&) {
  // Stored before the task is posted: the rescan needs it as the parent of top-level items.
  // Posting lets this call return before the engine is called back.
  peer_.rootKnown(rootNode.inodeId);
  peer_.post([this] { peer_.engineReadyAndRescan(); });
}

void CloudSyncHandler::fetchFolder(const kiv::FolderFetchParams& params) {
  // Only the number is copied, because params belongs to the call and the task may run after it
  // has returned.
  const int64_t folder = params.folderInodeId;
  peer_.post([this, folder] { peer_.fetchFolder(folder); });
}

void CloudSyncHandler::requestFileDownload(int64_t requestId, int64_t itemInodeId, int64_t size,
                                           ::ItemType::type, ::DownloadReason::type, const std::string&,
                                           bool) {
  // Offset 0 with no length asks for the whole file. The values are captured by copy since the
  // task may outlive the call.
  peer_.post([=, this] { peer_.download(requestId, itemInodeId, size, 0, std::nullopt); });
}

void CloudSyncHandler::requestFileDownloadWithCookie(int64_t requestId, int64_t itemInodeId, int64_t size,
                                                     ::ItemType::type, ::DownloadReason::type,
                                                     const std::string&, const std::string&, bool) {
  // The cookie is ignored, so this is the same as a plain download.
  peer_.post([=, this] { peer_.download(requestId, itemInodeId, size, 0, std::nullopt); });
}

void CloudSyncHandler::requestFileBytes(int64_t requestId, int64_t itemInodeId, int64_t offset,
                                        int64_t length, int64_t size, ::ItemType::type,
                                        ::DownloadReason::type, const std::string&, bool) {
  // Differs from a whole download only in passing on the offset and length the engine asked for.
  peer_.post([=, this] { peer_.download(requestId, itemInodeId, size, offset, length); });
}

void CloudSyncHandler::cancelFileDownload(int64_t requestId, bool) {
  // Called directly: downloads run on the queue, and a posted cancel would have to wait behind the
  // one it is to end.
  peer_.cancel(requestId);
}

void CloudSyncHandler::reportSendFileDataAsyncStatus(int64_t requestId,
                                                     const kiv::SendFileDataAsyncStatus& status) {
  // Not posted either, for the same reason: a download in progress occupies the queue.
  peer_.chunkStatus(requestId, status);
}

void CloudSyncHandler::newEvent(const kiv::FileLevelEvent& event) {
  peer_.queueEvent(event);
}

void CloudSyncHandler::getKivId(std::string& result, int64_t inodeId, ::ItemType::type) {
  const auto e = peer_.entryByInode(inodeId);
  // An unknown inode gets an empty id, not an exception.
  result = e ? e->kivId : std::string();
}

void CloudSyncHandler::getKivItemChecksum(std::string& result, int64_t inodeId, ::ItemType::type) {
  result = peer_.checksumOf(inodeId);
}

void CloudSyncHandler::getNormalizedPackageChecksumAsync(int64_t inodeId, int64_t requestId) {
  // Looked up during the call, so the answer carries the checksum of this moment even if the item
  // changes before the task runs.
  const auto checksum = peer_.checksumOf(inodeId);
  peer_.post(
      [this, requestId, checksum] { peer_.engine().sendNormalizedPackageChecksum(requestId, checksum); });
}

void CloudSyncHandler::iconAndMenuForNodeMetadata(kiv::CloudProviderIconAndMenu& result,
                                                  const kiv::NodeMetadata& node, bool) {
  // Answered within the call from the index alone; the menu is left empty.
  result.iconOverlay = peer_.overlayOf(node);
  result.contextMenuItems.clear();
}

void CloudSyncHandler::getContextMenuForNodeMetadataAsync(const std::vector<kiv::NodeMetadata>&,
                                                          int64_t requestId, bool) {
  // The menu is empty, but it is still sent, so the request id gets its answer.
  peer_.post([this, requestId] { peer_.engine().sendContextMenu(requestId, {}); });
}

void CloudSyncHandler::getItemStateForNodeMetadataAsync(const kiv::NodeMetadata& node) {
  const auto overlay = peer_.overlayOf(node);
  const int64_t inode = node.inodeId;
  peer_.post([this, inode, overlay] { peer_.engine().sendItemState(inode, {overlay}); });
}

void CloudSyncHandler::requestApprovalToDeleteFolderAsync(int64_t inodeId, const std::string&) {
  // Approves each request, whatever the folder; the answer goes back as a separate call from the
  // queue.
  peer_.post([this, inodeId] {
    peer_.engine().sendDeleteApprovalResponse(inodeId, ::DeleteFolderApproval::APPROVED);
  });
}

namespace {

// Our log records and Thrift's own messages go to standard error: standard output carries
// nothing but the JSON lines.
void logToStandardError() {
  using Backend = boost::log::sinks::text_ostream_backend;
  auto backend = boost::make_shared<Backend>();
  // The null deleter keeps the shared pointer from destroying std::cerr, which it does not own.
  backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
  backend->auto_flush(true);
  boost::log::add_common_attributes();
  kiv::logging::LogSink<Backend> sink(backend);
  kiv::ipc::routeThriftOutputToLog();
}

}  // namespace

// Returns 2 when the schema cannot be loaded, 1 when the signal descriptor cannot be opened or the
// peer throws, and otherwise what run() returns.
int serveCloud(const CloudOptions& options, int readyFd) {
  logToStandardError();
  std::optional<thriftjson::Schema> schema;
  try {
    schema = thriftjson::Schema::load(options.schemaJson, options.schemaXml);
  } catch (const std::exception& e) {
    std::cerr << "kiv-syncpeer: " << e.what() << "\n";
    return 2;
  }
  // Signals read through a signalfd have to be blocked in the process's threads, and a thread
  // inherits the mask of the one that starts it, so this comes before the peer and its servers.
  const int signalFd = thriftjson::openStopSignalFd();
  if (signalFd < 0) {
    std::cerr << "kiv-syncpeer: signalfd: " << std::strerror(errno) << "\n";
    return 1;
  }
  thriftjson::Codec codec(*schema);
  thriftjson::PeerLog log(std::cout);
  int status = 1;
  try {
    // Holds references to codec and log, which are declared before it and so outlive it.
    CloudPeer peer(options, codec, log);
    status = peer.run(signalFd, readyFd);
  } catch (const std::exception& e) {
    log.emit({{"event", "error"}, {"error", e.what()}});
    status = 1;
  }
  ::close(signalFd);
  return status;
}

}  // namespace kiv::peers::cloud
