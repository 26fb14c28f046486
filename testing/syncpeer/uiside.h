// The stand-in's side of the menu-bar application's channels: UIToSync served on
// ~/.<product>_EngineServer, SyncToUI called on ~/.<product>_UIServer. Every call that arrives is
// logged and kept for `ctl dump`; a test names the calls that fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace kiv::thriftjson {
class Codec;
class PeerClient;
class PeerLog;
class Schema;
}  // namespace kiv::thriftjson

namespace kiv {
class ItemIdentifier;
}

namespace kiv::ipc {
class ServerThread;
}

namespace kiv::peers::cloud {

class UiKnownFolders;
class UiSearch;
class UiSession;

// The descriptions of the menu-bar application's interface files, as built.
std::filesystem::path uiSchemaJsonFolder();

// The hidden states of the cloud's items, kept by the cloud; called on the server's threads.
class UiHiddenStates {
 public:
  virtual ~UiHiddenStates() = default;
  virtual std::map<std::string, int32_t> hiddenStates(const std::vector<kiv::ItemIdentifier>& ids) = 0;
  virtual void writeHiddenStates(const std::vector<kiv::ItemIdentifier>& itemsToHide,
                                 const std::vector<kiv::ItemIdentifier>& newMixedItems,
                                 const std::vector<kiv::ItemIdentifier>& itemsToUnhide) = 0;
};

class UiSide {
 public:
  // `log` must outlive the side. `failing`: methods whose calls fail from the start (see fail()).
  // `problemItems`: the scenario file that problemItems answers from (uiproblems.h).
  UiSide(std::string product, thriftjson::PeerLog& log, const std::set<std::string>& failing,
         std::filesystem::path problemItems = {});
  // stop()
  ~UiSide();
  UiSide(const UiSide&) = delete;
  UiSide& operator=(const UiSide&) = delete;

  // Searches and item information answered from the cloud; set before start().
  void setSearch(std::shared_ptr<UiSearch> search) { search_ = std::move(search); }
  // The known-folder and copy-shared-link answers; without them the calls get defaults. Set
  // before start().
  void setKnownFolders(std::shared_ptr<UiKnownFolders> knownFolders) {
    knownFolders_ = std::move(knownFolders);
  }
  // The session dialogs' answers (uisession.h); without them open files are never answered and the
  // extension is never loadable. Set before start().
  void setSession(std::shared_ptr<UiSession> session) { session_ = std::move(session); }
  // The hidden states read and written; without them reads answer nothing and writes are only
  // recorded. Must outlive the side; set before start().
  void setHiddenStates(UiHiddenStates* states) { hiddenStates_ = states; }
  // Listens on the UIToSync socket; throws when it cannot. The socket path, for the owner's
  // clean-up.
  std::filesystem::path start();
  // Stops serving, ends the connections and closes the SyncToUI client, after interrupt().
  void stop();
  // Makes a SyncToUI call in progress, and every later one, fail at once instead of waiting for
  // the menu-bar application to connect or answer: for a stop that waits for those callers.
  void interrupt();

  // Makes every later call of `method` fail: a two-way call gets an exception reply
  // (INTERNAL_ERROR); for "uiReady", a one-way call, the next connection is taken but never read,
  // so that the menu-bar application cannot send on it (unless it sent before the connection was
  // taken: the log line {"event": "ui-connection-held"} then has "late": true).
  void fail(const std::string& method);
  // Every call received so far: {"method", "type", "seqid", "args"}, and whether it was failed;
  // the prompts' answers also as "promptResponses": [{"requestId", "response"}] in order; the
  // metrics as "metrics" (the arguments of each sendMetric); the asynchronous requests as
  // "requests": [{"method", "requestId"}] with the id each was given; the share dialog's reports
  // as "share" (shareReports()); the onboarding's reports as "ftux" (ftuxReports()); the replies
  // to requestFeedback as "feedback" (UiSession::feedbackReplies()).
  nlohmann::json dump();
  // Told after the reply to each asynchronous request (see dump()) went out: its method, the id it
  // was given and its arguments; on the connection's thread, so it must hand real work on.
  using RequestAnswerer =
      std::function<void(const std::string& method, int32_t requestId, const nlohmann::json& args)>;
  void setRequestAnswerer(RequestAnswerer answerer);
  // One SyncToUI call given as JSON, on the connection to the menu-bar application's server (made
  // on first use); its decoded reply, or null for a one-way call.
  nlohmann::json call(const std::string& method, const nlohmann::json& args);
  // The same on a connection of its own, made for this call: for a call that waits for the user,
  // which would hold up every other call. stop() ends it.
  nlohmann::json callAlone(const std::string& method, const nlohmann::json& args);

 private:
  class Processor;
  class ServerSocket;

  bool failing(const std::string& method);
  void record(nlohmann::json call);
  void refuseIfStopped() const;
  std::shared_ptr<thriftjson::PeerClient> newClient() const;

  const std::string product_;
  const std::filesystem::path problemItems_;
  thriftjson::PeerLog& log_;
  std::unique_ptr<thriftjson::Schema> schema_;
  std::unique_ptr<thriftjson::Codec> codec_;

  std::mutex mutex_;  // guards the four below
  std::set<std::string> failing_;
  std::vector<nlohmann::json> calls_;
  std::vector<nlohmann::json> requests_;
  RequestAnswerer answerer_;

  std::mutex callMutex_;    // one SyncToUI call at a time
  std::mutex clientMutex_;  // guards client_, alone_ and stopped_; stop() interrupts a call
  std::shared_ptr<thriftjson::PeerClient> client_;
  std::set<std::shared_ptr<thriftjson::PeerClient>> alone_;
  bool stopped_ = false;  // no client is made any more

  std::shared_ptr<UiSearch> search_;
  std::shared_ptr<UiKnownFolders> knownFolders_;
  std::shared_ptr<UiSession> session_;
  UiHiddenStates* hiddenStates_ = nullptr;
  std::shared_ptr<ServerSocket> socket_;
  std::unique_ptr<ipc::ServerThread> serving_;
};

}  // namespace kiv::peers::cloud
