/*
 * Plays the service that the menu-bar application talks to, and calls that application in turn.
 * ServerSocket accepts connections; Processor reads each message whole, logs and records it as
 * JSON, and then either fails it or lets the generated code call UiHandler, whose reply is caught
 * in memory, sent and logged. Requests with an id are afterwards passed to the answerer, if one is
 * set. The other direction goes through call(), one at a time, or callAlone(), in parallel. mutex_
 * guards the records and clientMutex_ the clients; the setters must come before start(), where the
 * handler takes its copies.
 */
#include "testing/syncpeer/uiside.h"

#include <sys/socket.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "UIToSync.h"
#include "platform/foundation/paths.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/limitedbinaryprotocol.h"
#include "shared/IPC/serverthread.h"
#include "shared/IPC/socketpath.h"
#include "sync_ui_constants.h"
#include "testing/syncpeer/uiftux.h"
#include "testing/syncpeer/uiknownfolders.h"
#include "testing/syncpeer/uiproblems.h"
#include "testing/syncpeer/uisearch.h"
#include "testing/syncpeer/uisession.h"
#include "testing/syncpeer/uishare.h"
#include "testing/syncpeer/uitransfers.h"
#include "testing/thriftjson/codec.h"
#include "testing/thriftjson/peerclient.h"
#include "testing/thriftjson/peerlog.h"
#include "testing/thriftjson/peerserver.h"
#include "testing/thriftjson/schema.h"

namespace kiv::peers::cloud {

namespace fs = std::filesystem;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TServerTransport;
using apache::thrift::transport::TTransport;
using nlohmann::json;

namespace {

constexpr const char* kService = "UIToSync";
// Enough for any scenario; the oldest calls are dropped beyond it.
constexpr size_t kKeptCalls = 10000;

// Answers every two-way call with defaults, except the one the menu-bar application relies on.
class UiHandler : public uiipc::UIToSyncNull {
 public:
  using ProblemItemsSource = std::function<std::vector<uiipc::ProblemItem>()>;
  UiHandler(std::shared_ptr<UiSearch> search, ProblemItemsSource problemItems, UiHiddenStates* hiddenStates,
            std::shared_ptr<UiKnownFolders> knownFolders, std::shared_ptr<UiSession> session)
      : problemItems_(std::move(problemItems)),
        search_(std::move(search)),
        hiddenStates_(hiddenStates),
        knownFolders_(std::move(knownFolders)),
        session_(std::move(session)) {}

  // The menu-bar application watches this process and ends when it does.
  int32_t processId() override { return static_cast<int32_t>(::getpid()); }
  // The service's web application, as the sync application is configured with it.
  void getWebappUrl(std::string& url) override { url = "https://www.kiv.com/"; }

  // Each asynchronous request gets an id of its own (from 1); a test answers it with the SyncToUI
  // call of its kind under that id (`ctl ui searchResponse {"requestId": N, ...}`). Searches and
  // item information are the cloud's to answer when it is there.
  int32_t search(const std::string& terms, const kiv::ItemIdentifier& folder,
                 const int32_t maxResults) override {
    const int32_t id = next();
    if (search_) {
      search_->search(id, terms, folder, maxResults);
    }
    return id;
  }
  bool searchMore(const int32_t requestId, const int32_t maxResults) override {
    return !search_ || search_->searchMore(requestId, maxResults);
  }
  void itemInfo(uiipc::ItemInfoResult& result, const std::string& sysPath) override {
    if (search_) {
      result = search_->itemInfo(sysPath);
    }
  }
  int32_t getFolderChildren(const kiv::ItemIdentifier&) override { return next(); }
  int32_t recents() override { return next(); }
  int32_t sysPath(const kiv::ItemIdentifier&) override { return next(); }
  int32_t thumbnail(const kiv::ItemIdentifier&, const int32_t) override { return next(); }
  // Answered, when the scenario says so, after the id went out (UiSession).
  int32_t openFiles() override { return next(); }
  bool fuseKextIsLoadable() override { return session_ && session_->fuseKextIsLoadable(); }
  // The older product's clean-up and the silent update's questions, as the scenario answers them.
  void syncSysPath(std::string& path) override { path = session_ ? session_->syncSysPath() : std::string(); }
  // The two forms of test give the same result without a session as with one whose scenario lacks
  // the key: "no session, or" where the default is true, "a session, and" where it is false.
  bool startSyncCleanup() override { return !session_ || session_->answer("startSyncCleanup", true); }
  bool cleanSyncSupportFiles() override {
    return !session_ || session_->answer("cleanSyncSupportFiles", true);
  }
  bool hasActiveOnDemandDownloads() override {
    return session_ && session_->answer("hasActiveOnDemandDownloads", false);
  }
  bool hasOpenIWorkSessions() override { return session_ && session_->answer("hasOpenIWorkSessions", false); }
  // The cloud's hidden states, as the menu-bar application wrote them.
  void getHiddenStates(std::map<std::string, int32_t>& states,
                       const std::vector<kiv::ItemIdentifier>& itemIds) override {
    if (hiddenStates_ != nullptr) {
      states = hiddenStates_->hiddenStates(itemIds);
    }
  }
  void writeHiddenStates(const std::vector<kiv::ItemIdentifier>& itemsToHide,
                         const std::vector<kiv::ItemIdentifier>& newMixedItems,
                         const std::vector<kiv::ItemIdentifier>& itemsToUnhide) override {
    // Both writes store the same way; only the recorded method name tells them apart, since
    // Processor records the call before it gets here.
    writeHiddenStatesSyncNoMetrics(itemsToHide, newMixedItems, itemsToUnhide);
  }
  void writeHiddenStatesSyncNoMetrics(const std::vector<kiv::ItemIdentifier>& itemsToHide,
                                      const std::vector<kiv::ItemIdentifier>& newMixedItems,
                                      const std::vector<kiv::ItemIdentifier>& itemsToUnhide) override {
    if (hiddenStates_ != nullptr) {
      hiddenStates_->writeHiddenStates(itemsToHide, newMixedItems, itemsToUnhide);
    }
  }

  // The stand-in's own transfers, or the scenario file's (UiTransfers).
  void fileTransfers(uiipc::TransferSnapshot& snapshot) override {
    snapshot = UiTransfers::shared().snapshot();
  }
  void networkActivity(uiipc::NetworkActivityInfo& activity) override {
    activity = UiTransfers::shared().activity();
  }
  // The scenario's items; a scenario that does not fit fails the call.
  void problemItems(std::vector<uiipc::ProblemItem>& items, const bool, const bool) override {
    items = problemItems_();
  }
  // Known-folder redirection and the copy-shared-link setting (UiKnownFolders).
  void setFolderSyncEnabled(uiipc::KnownFolderRedirectionResult& result, const bool enabled) override {
    if (knownFolders_) {
      result = knownFolders_->setFolderSyncEnabled(enabled);
    }
  }
  bool getSkipShareDialogOnCopySharedLink() override {
    return knownFolders_ && knownFolders_->skipShareDialog();
  }
  void setSkipShareDialogOnCopySharedLink(const bool enabled) override {
    if (knownFolders_) {
      knownFolders_->setSkipShareDialog(enabled);
    }
  }

 private:
  // Atomic because one handler object is shared by the connections; the post-increment hands out 1
  // first.
  int32_t next() { return nextRequestId_++; }
  ProblemItemsSource problemItems_;
  std::atomic<int32_t> nextRequestId_{1};
  const std::shared_ptr<UiSearch> search_;
  UiHiddenStates* const hiddenStates_;
  const std::shared_ptr<UiKnownFolders> knownFolders_;
  const std::shared_ptr<UiSession> session_;
};

// The calls whose answer is the id of an asynchronous request, and searchMore, whose id is its
// argument.
bool isRequest(const std::string& method) {
  static const std::set<std::string> requests{"search",  "searchMore", "getFolderChildren", "recents",
                                              "sysPath", "thumbnail",  "openFiles"};
  return requests.count(method) != 0;
}

}  // namespace

fs::path uiSchemaJsonFolder() {
  return KIV_SYNCPEER_UI_SCHEMA_JSON_DIR;
}

// The listening socket: our trusted one, except that while "uiReady" fails a connection is taken,
// its reading side shut and it is kept open unserved, so that the peer's sending fails while the
// connection stands. A peer that sent at once, before the shutdown, has sent its first message;
// the log line says so ("late").
class UiSide::ServerSocket : public TServerTransport {
 public:
  ServerSocket(UiSide& side, std::shared_ptr<TServerTransport> socket)
      : side_(side), socket_(std::move(socket)) {}

  bool isOpen() const override { return socket_->isOpen(); }
  void listen() override { socket_->listen(); }
  void interrupt() override { socket_->interrupt(); }
  void interruptChildren() override { socket_->interruptChildren(); }
  THRIFT_SOCKET getSocketFD() override { return socket_->getSocketFD(); }
  // Held connections were never given to the server, so nobody else would close them.
  void close() override {
    socket_->close();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& held : held_) {
      held->close();
    }
    held_.clear();
  }

 protected:
  std::shared_ptr<TTransport> acceptImpl() override {
    for (;;) {
      auto connection = socket_->accept();
      auto* socket = dynamic_cast<apache::thrift::transport::TSocket*>(connection.get());
      // Asked after accept() returns, so a fail() made while the server waits already holds the
      // next connection. Connections accepted earlier stay served; a uiReady on them is failed in
      // Processor, without a reply if it is one-way.
      if (socket == nullptr || !side_.failing("uiReady")) {
        return connection;
      }
      const int fd = socket->getSocketFD();
      ::shutdown(fd, SHUT_RD);
      // The peer may have sent before the shutdown: its call then went through, and only its
      // next one fails.
      char byte = 0;
      // Data queued before the shutdown can still be read, and afterwards recv gives 0, so a
      // positive result means an early message. MSG_PEEK leaves the byte in place and MSG_DONTWAIT
      // keeps the accept loop from blocking.
      const bool late = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
      side_.log_.emit({{"event", "ui-connection-held"}, {"service", kService}, {"late", late}});
      std::lock_guard<std::mutex> lock(mutex_);
      // Keeping the pointer keeps the connection open; dropped here, the transport would be
      // destroyed and the peer would see the connection end.
      held_.push_back(std::move(connection));
    }
  }

 private:
  UiSide& side_;
  std::shared_ptr<TServerTransport> socket_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<TTransport>> held_;
};

// Copies each message off the connection, records and logs it, and fails it or hands it to the
// generated processor.
class UiSide::Processor : public apache::thrift::TProcessor {
 public:
  // Runs in start(). The handler copies the search, hidden-state, known-folder and session
  // pointers here, so a setter called later does not reach it. The problem items are read anew at
  // each call through the lambda, which needs the side alive.
  explicit Processor(UiSide& side)
      : side_(side),
        generated_(std::make_shared<uiipc::UIToSyncProcessor>(std::make_shared<UiHandler>(
            side.search_, [&side] { return readUiProblemItems(side.problemItems_, *side.codec_); },
            side.hiddenStates_, side.knownFolders_, side.session_))) {}

  bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out,
               void* connectionContext) override {
    // The bytes are kept because they are read twice: by the codec for the log, and by the
    // generated processor for the call itself.
    const std::string request = thriftjson::readRawMessage(*in);
    json line;
    try {
      line = side_.codec_->decode(request, kService);
    } catch (const apache::thrift::protocol::TProtocolException& e) {
      side_.log_.emit({{"event", "error"}, {"service", kService}, {"error", e.what()}});
      throw;
    } catch (const std::exception& e) {
      // Any other decoding error does not stop the call: it is recorded with the error alone, its
      // method name is empty, so it cannot be failed by name, and the generated processor still
      // gets the bytes.
      line = {{"error", std::string("cannot decode: ") + e.what()}};
    }
    const std::string method = line.value("method", "");
    const bool failed = !method.empty() && side_.failing(method);
    line["event"] = "in";
    line["service"] = kService;
    if (failed) {
      line["failed"] = true;
    }
    side_.log_.emit(line);
    // Recorded before the reply goes out, so the call is already in dump() when the peer gets its
    // reply.
    side_.record(line);

    std::string reply;
    if (failed) {
      // One-way messages expect no reply: the string stays empty and nothing is written.
      if (line.value("type", "") == "call") {
        auto buffer = std::make_shared<TMemoryBuffer>();
        TBinaryProtocol protocol(buffer);
        protocol.writeMessageBegin(method, apache::thrift::protocol::T_EXCEPTION, line.value("seqid", 0));
        TApplicationException(TApplicationException::INTERNAL_ERROR, method + " fails on request")
            .write(&protocol);
        protocol.writeMessageEnd();
        reply = buffer->getBufferAsString();
      }
    } else {
      // OBSERVE wraps the bytes without copying, so request must stay unchanged until process()
      // returns. The constructor takes a non-const pointer, hence the cast.
      auto requestBuffer = std::make_shared<TMemoryBuffer>(
          reinterpret_cast<uint8_t*>(const_cast<char*>(request.data())),
          static_cast<uint32_t>(request.size()), TMemoryBuffer::OBSERVE, kiv::ipc::createConfiguration());
      // Written to memory first, so that the reply can be decoded for the log and an empty one,
      // from a one-way call, recognised.
      auto replyBuffer = std::make_shared<TMemoryBuffer>();
      generated_->process(std::make_shared<kiv::ipc::LimitedBinaryProtocol>(requestBuffer),
                          std::make_shared<TBinaryProtocol>(replyBuffer), connectionContext);
      reply = replyBuffer->getBufferAsString();
    }
    if (!reply.empty()) {
      json sent;
      try {
        sent = side_.codec_->decode(reply, kService);
      } catch (const std::exception& e) {
        sent = {{"error", std::string("cannot decode: ") + e.what()}};
      }
      // The saved bytes go to the transport directly, past the out protocol, as they are a
      // finished message. The log line follows the flush, so a write that throws leaves none.
      auto transport = out->getTransport();
      transport->write(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()));
      transport->writeEnd();
      transport->flush();
      sent["event"] = "out";
      sent["service"] = kService;
      side_.log_.emit(sent);
      if (isRequest(method)) {
        // searchMore answers with a Bool, so its id comes from the arguments; the others return
        // the id itself. For a search whose reply is {"result": {"success": 7}} the id is 7. A
        // reply without a result gives null, which is kept in the list but not passed to the
        // answerer.
        const json id = method == "searchMore"
                            ? line["args"].value("requestId", json())
                            : sent.value("result", json::object()).value("success", json());
        RequestAnswerer answerer;
        {
          std::lock_guard<std::mutex> lock(side_.mutex_);
          if (side_.requests_.size() >= kKeptCalls) {
            side_.requests_.erase(side_.requests_.begin());
          }
          side_.requests_.push_back({{"method", method}, {"requestId", id}});
          answerer = side_.answerer_;
        }
        // Called on a copy and without mutex_, so the answerer may itself use fail(), dump() or
        // setRequestAnswerer(), which lock it. The reply is flushed by now, so the id has gone out
        // before an answer names it.
        if (answerer && id.is_number_integer()) {
          answerer(method, id.get<int32_t>(), line.value("args", json::object()));
        }
      }
    }
    if (!method.empty()) {
      side_.log_.noteReceived(kService, method);
    }
    return true;
  }

 private:
  UiSide& side_;
  std::shared_ptr<apache::thrift::TProcessor> generated_;
};

// The codec is built from the schema, so schema_ must stay declared before codec_: members are
// built in the order of declaration and destroyed in reverse.
UiSide::UiSide(std::string product, thriftjson::PeerLog& log, const std::set<std::string>& failing,
               fs::path problemItems)
    : product_(std::move(product)),
      problemItems_(std::move(problemItems)),
      log_(log),
      schema_(std::make_unique<thriftjson::Schema>(
          thriftjson::Schema::load(uiSchemaJsonFolder(), KIV_SYNCPEER_UI_SCHEMA_XML_DIR))),
      codec_(std::make_unique<thriftjson::Codec>(*schema_)),
      failing_(failing) {}

UiSide::~UiSide() {
  stop();
}

fs::path UiSide::start() {
  const fs::path path =
      kiv::ipc::socketPath(kp::homeFolder().string(), product_, uiipc::g_sync_ui_constants.SyncPipeName)
          .string();
  socket_ = std::make_shared<ServerSocket>(*this, thriftjson::createPeerServerSocket(path.string(), nullptr));
  serving_ = std::make_unique<kiv::ipc::ServerThread>(
      thriftjson::makePeerServer(std::make_shared<Processor>(*this), socket_), "UiSide");
  log_.emit({{"event", "listening"}, {"service", kService}, {"socket", path.string()}});
  return path;
}

// Works on copies taken under the lock. The calls are interrupted after it is released, because a
// callAlone() that ends needs clientMutex_ to erase itself, and that erasing would also upset a
// loop over alone_. callMutex_ is not taken: call() holds it until its reply is in, so waiting for
// it here would mean waiting for the very call to be ended.
void UiSide::interrupt() {
  std::shared_ptr<thriftjson::PeerClient> client;
  std::set<std::shared_ptr<thriftjson::PeerClient>> alone;
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    stopped_ = true;
    client = client_;
    alone = alone_;
  }
  if (client) {
    client->interrupt();  // ends a call in progress
  }
  for (const auto& waiting : alone) {
    waiting->interrupt();
  }
}

// Interrupts first, so a caller stuck in call() cannot hold up the rest. Then the serving ends,
// and closing the socket also closes the held connections. Taking callMutex_ waits for a call in
// progress to return before client_ goes; the two locks are taken in the same order as in call(),
// which rules out a deadlock between them. callAlone() calls are interrupted but not waited for,
// so their threads must be done before the side is destroyed.
void UiSide::stop() {
  interrupt();
  if (serving_) {
    serving_->stop();
  }
  if (socket_) {
    socket_->close();
  }
  serving_.reset();
  std::lock_guard<std::mutex> calls(callMutex_);
  std::lock_guard<std::mutex> lock(clientMutex_);
  client_.reset();
}

void UiSide::setRequestAnswerer(RequestAnswerer answerer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answerer_ = std::move(answerer);
}

bool UiSide::failing(const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  return failing_.count(method) != 0;
}

void UiSide::fail(const std::string& method) {
  // The name is checked against the schema, so a misspelt one is refused here instead of never
  // matching a call.
  if (schema_->function(schema_->service(kService), method) == nullptr) {
    throw std::invalid_argument("UIToSync has no method " + method);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  failing_.insert(method);
}

void UiSide::record(json call) {
  call.erase("event");
  call.erase("service");
  std::lock_guard<std::mutex> lock(mutex_);
  if (calls_.size() >= kKeptCalls) {
    calls_.erase(calls_.begin());
  }
  calls_.push_back(std::move(call));
}

json UiSide::dump() {
  // One lock spans the whole snapshot, so its lists of calls and requests belong to the same
  // moment. The session's replies are fetched under it with the session's own mutex, so code
  // holding that one must not call into what locks mutex_.
  std::lock_guard<std::mutex> lock(mutex_);
  json promptResponses = json::array();
  for (const auto& call : calls_) {
    if (call.value("method", "") == "showPromptResponse" && call.contains("args")) {
      promptResponses.push_back({{"requestId", call["args"].value("requestId", json())},
                                 {"response", call["args"].value("response", json())}});
    }
  }
  json metrics = json::array();
  for (const auto& call : calls_) {
    if (call.value("method", "") == "sendMetric" && call.contains("args")) {
      metrics.push_back(call["args"]);
    }
  }
  return {{"calls", calls_},
          {"failing", failing_},
          {"promptResponses", promptResponses},
          {"metrics", metrics},
          {"requests", requests_},
          {"share", shareReports(calls_)},
          {"ftux", ftuxReports(calls_)},
          {"feedback", session_ ? session_->feedbackReplies() : json::array()}};
}

// Called with clientMutex_ held. A task that calls after stop() (the cloud's queue runs on until
// it stops) would otherwise wait a whole connection time-out for a menu-bar application that is
// gone or never came.
void UiSide::refuseIfStopped() const {
  // Nothing sets stopped_ back, so after interrupt() or stop() the side makes no more SyncToUI
  // calls, even if start() is called again.
  if (stopped_) {
    throw apache::thrift::transport::TTransportException(
        apache::thrift::transport::TTransportException::INTERRUPTED, "peer is stopping");
  }
}

std::shared_ptr<thriftjson::PeerClient> UiSide::newClient() const {
  const fs::path socket =
      kiv::ipc::socketPath(kp::homeFolder().string(), product_, uiipc::g_sync_ui_constants.UIPipeName)
          .string();
  return std::make_shared<thriftjson::PeerClient>(*codec_, "SyncToUI", socket, log_, std::chrono::seconds(5));
}

json UiSide::call(const std::string& method, const json& args) {
  std::lock_guard<std::mutex> calls(callMutex_);
  std::shared_ptr<thriftjson::PeerClient> client;
  {
    // Checking stopped_ and storing client_ under one lock leaves no gap: a client is either there
    // for interrupt() to find, or refused. The lock is released before the call itself, or
    // interrupt() could not get in to end it.
    std::lock_guard<std::mutex> lock(clientMutex_);
    refuseIfStopped();
    if (!client_) {
      client_ = newClient();
    }
    client = client_;
  }
  return client->call(method, args);
}

// callMutex_ is not taken, so this runs beside call() and other lone calls. Standing in alone_ is
// what lets interrupt() reach it.
json UiSide::callAlone(const std::string& method, const json& args) {
  auto client = newClient();
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    refuseIfStopped();
    alone_.insert(client);
  }
  // Erases the client on return and on an exception alike. The destructor takes clientMutex_, so
  // it must run with that lock free, hence the closed block above.
  struct Forget {
    UiSide& side;
    std::shared_ptr<thriftjson::PeerClient> client;
    ~Forget() {
      std::lock_guard<std::mutex> lock(side.clientMutex_);
      side.alone_.erase(client);
    }
  } forget{*this, client};
  return client->call(method, args);
}

}  // namespace kiv::peers::cloud
