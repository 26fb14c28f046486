// The cloud stand-in's control socket, beside the cloud and open to its owner only: the running
// stand-in answers one command a connection; `kiv-syncpeer ctl` sends them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>

namespace apache::thrift::transport {
class TServerTransport;
class TTransport;
}  // namespace apache::thrift::transport

namespace kiv::thriftjson {
class PeerLog;
}  // namespace kiv::thriftjson

namespace kiv::peers::cloud {

// What the control commands do, done by the running stand-in.
class CloudControlCommands {
 public:
  virtual ~CloudControlCommands() = default;

  // `rescan`: the changes made known to the engine; throws when the rescan could not run.
  virtual nlohmann::json rescanNow() = 0;
  virtual void failNextDownload() = 0;
  virtual void overrunNextDownload() = 0;
  virtual void holdEvents() = 0;
  // `hold-downloads` / `release-downloads`: downloads stop after their first chunk until released
  // or cancelled, so that a test can interrupt a read while its download runs; a download that
  // stops is recorded as {"op": "downloadHeld", "requestId", "inode", "path"}.
  virtual void holdDownloads(bool hold) = 0;
  // `hold-ui-search` / `release-ui-search`: the menu-bar application's search answers wait until
  // released, then go in order.
  virtual void holdUiSearch(bool hold) = 0;
  virtual nlohmann::json dump() = 0;
  // `call`: one SyncToTarnel call given as JSON, made on the task queue; its decoded reply, or
  // null for a one-way call. Throws when the call could not be made.
  virtual nlohmann::json callEngineNow(const std::string& method, const nlohmann::json& args) = 0;
  // `shell`: one SyncToShell call given as JSON, sent to the extension's server on a connection
  // of its own; its decoded reply. Throws when the call could not be made.
  virtual nlohmann::json callShellNow(const std::string& method, const nlohmann::json& args) = 0;
  // `ui`: one SyncToUI call given as JSON, sent to the menu-bar application's server; its decoded
  // reply, or null for a one-way call. Throws when the call could not be made.
  virtual nlohmann::json callUiNow(const std::string& method, const nlohmann::json& args) = 0;
  // `fail-ui`: every later UIToSync call of `method` fails. Throws for a method UIToSync lacks.
  virtual void failUiCall(const std::string& method) = 0;
  // `request-feedback REASON`: asks the menu-bar application for the send-logs dialog of the reason
  // without waiting for the user; the reply shows in dump()'s "ui" "feedback".
  virtual void requestFeedback(int32_t reason) = 0;
  // Ends serving; the first status asked for is the stand-in's exit status.
  virtual void requestStop(int status) = 0;
  // Whether the stand-in is stopping: a failed accept then ends the control thread quietly.
  virtual bool stopping() const = 0;
};

// Serves the control socket on a thread of its own, one connection at a time. `commands` and
// `log` must outlive the server.
class CloudControlServer {
 public:
  CloudControlServer(std::filesystem::path socket, CloudControlCommands& commands, thriftjson::PeerLog& log);
  // interrupt(), then close().
  ~CloudControlServer();
  CloudControlServer(const CloudControlServer&) = delete;
  CloudControlServer& operator=(const CloudControlServer&) = delete;

  // Listens on the socket and starts the thread; throws when it cannot listen.
  void start();
  // Wakes the thread from waiting for a connection and joins it; the socket stays bound.
  void interrupt();
  void close();

 private:
  void serve();
  void handle(apache::thrift::transport::TTransport& connection);

  const std::filesystem::path socket_;
  CloudControlCommands& commands_;
  thriftjson::PeerLog& log_;
  std::shared_ptr<apache::thrift::transport::TServerTransport> transport_;
  std::thread thread_;
};

}  // namespace kiv::peers::cloud
