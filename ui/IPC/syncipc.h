// The menu-bar application's one link with the sync application: the client of its UIToSync
// service and the server of our SyncToUI service, each on a socket in the home folder, with the
// handler of the sync application's calls. The link ends the application when its connection
// ends: it never reconnects.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/IPC/domainsocketipc.h"
#include "ui/IPC/asyncrequestmanager.h"
#include "ui/IPC/syncrequesthandler.h"
#include "ui/IPC/uitosyncclient.h"

namespace kiv::ui {

// The socket files of the two channels.
struct SyncPipePaths {
  std::filesystem::path client;  // the sync application's UIToSync server
  std::filesystem::path server;  // our SyncToUI server
};

// Normal: ~/.<product>_EngineServer and ~/.<product>_UIServer. Under "UI_Testing": .<product>_ES and
// .<product>_UI in the test runner's container data folder
// (~/Library/Containers/com.kiv.KivForDesktopUITests.xctrunner/Data). Throws std::invalid_argument
// for a product name that cannot be one plain file-name part or holds a ".", and
// std::length_error for paths too long for a socket address.
SyncPipePaths syncPipePaths(const std::string& productName, bool testing);

// Sends the Thrift runtime's own messages into the product log. The runtime gives them no level:
// they are written at info, as the log does for a level it has no mapping for.
void installKivThriftLogger();

class SyncIPC : public kiv::ipc::DomainSocketIPCDelegate, public std::enable_shared_from_this<SyncIPC> {
 public:
  using Transport = kiv::ipc::DomainSocketIPC<UIToSyncConnection>;

  // How the end of the connection ends the application: exit with a code (an error), or terminate
  // normally (the peer closed the stream).
  struct Endings {
    std::function<void(int code)> exitWithCode;
    std::function<void()> terminate;
  };

  // Makes the link and connects the client; nullptr when the link cannot be made (the product
  // name, the server, the processor). A client that cannot connect ends the application through
  // `endings` before this returns.
  static std::shared_ptr<SyncIPC> create(const std::string& productName, bool testing, Endings endings);

  // The connected client; nullptr when the connection could not be made (the application is ending).
  std::shared_ptr<UIToSyncConnection> client();
  void addStatusDelegate(std::shared_ptr<SyncIPCStatusDelegate> delegate);
  // The handler of the sync application's calls, for setting its single delegates.
  const std::shared_ptr<SyncRequestHandler>& requestHandler() const { return handler_; }
  // Sends an asynchronous request (see AsyncRequestManager) once the sync application has called
  // engineReady; before, it is refused: logged, nothing sent, no id.
  std::optional<std::int32_t> performRequest(std::shared_ptr<AsyncRequest> request, double waitSeconds);
  const std::shared_ptr<AsyncRequestManager>& asyncRequestManager() const { return asyncRequestManager_; }
  // Whether the sync application has called engineReady (never reset).
  bool engineIsReady() const { return ready_->load(); }
  // True when the last online status the sync application reported is offline.
  bool engineReportsOffline();
  const SyncPipePaths& paths() const { return paths_; }

  void domainSocketIPC(kiv::ipc::DomainSocketIPCCore& ipc,
                       const std::optional<kiv::ipc::IPCError>& error) override;

 private:
  SyncIPC(SyncPipePaths paths, Endings endings);

  const SyncPipePaths paths_;
  const Endings endings_;
  std::shared_ptr<AsyncRequestManager> asyncRequestManager_;
  std::shared_ptr<SyncRequestHandler> handler_;
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Transport> transport_;
};

}  // namespace kiv::ui
