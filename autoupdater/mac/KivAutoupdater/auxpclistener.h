// The auto-updater's service to the user-facing programs: the listener of the privileged service,
// which admits a connection only for a peer the authorizer names, and the object exported on each
// admitted connection, which checks the peer's identity against the method's allow list before
// anything else. A refused method is answered at once with the reply that looks like success (the
// caller cannot tell), and logged; the update requests run on the main run loop, the cleanup
// requests of every connection one at a time on one cleanup queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "autoupdater/mac/KivAutoupdater/aupromptmanager.h"
#include "autoupdater/mac/KivAutoupdater/auxpcpeerauthorizer.h"
#include "autoupdater/mac/KivAutoupdater/kivsyncuninstaller.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/xpc/xpc.h"
#include "shared/IPC/mac/auserviceprotocol.h"

namespace kiv::au {

class AUXPCService final : public ipc::AUServiceProtocol {
 public:
  // The main application and Kiv_UI; Kiv_Helper.
  static const std::vector<std::string>& uiIdentifiers();
  static const std::vector<std::string>& helperIdentifiers();
  // Shared by every connection.
  static kp::dispatch::Queue& cleanupQueue();

  // The prompt manager's handlers run on `mainLoop`; both it and the uninstaller outlive the service.
  AUXPCService(AUXPCPeer peer, AUPromptManager& promptManager, const KivSyncUninstaller& uninstaller,
               std::shared_ptr<kp::dispatch::RunLoop> mainLoop);

  bool authorized(const std::string& method, const std::vector<std::string>& identifiers) const;

  void detectCleanupForTarget(ipc::AUCleanupTarget target, std::vector<std::string> hints,
                              DetectionReply reply) override;
  void performCleanupForTarget(ipc::AUCleanupTarget target, std::vector<std::string> hints,
                               CleanupReply reply) override;
  void updateOnQuitWithReply(Reply reply) override;
  void clearUpdateInfoWithReply(Reply reply) override;
  void expectSilentUpdateWithReply(Reply reply) override;
  void clearIsKivUIRunningWithReply(Reply reply) override;

 private:
  void updateRequest(const char* method, const std::vector<std::string>& identifiers,
                     void (AUPromptManager::*handler)(), Reply reply);

  AUXPCPeer peer_;
  AUPromptManager& promptManager_;
  const KivSyncUninstaller& uninstaller_;
  std::shared_ptr<kp::dispatch::RunLoop> mainLoop_;
};

class AUXPCListener {
 public:
  AUXPCListener(AUPromptManager& promptManager, const KivSyncUninstaller& uninstaller,
                std::shared_ptr<kp::dispatch::RunLoop> mainLoop,
                std::string serviceName = ipc::AUServiceMachServiceName);
  ~AUXPCListener();
  AUXPCListener(const AUXPCListener&) = delete;
  AUXPCListener& operator=(const AUXPCListener&) = delete;

  // Makes the service's socket and starts accepting; once. Throws std::system_error when the
  // socket cannot be made.
  void start();
  // The delegate's decision, on the listener's queue of the peer's user.
  bool shouldAcceptNewConnection(const kp::xpc::ConnectionPtr& connection);

 private:
  AUPromptManager& promptManager_;
  const KivSyncUninstaller& uninstaller_;
  std::shared_ptr<kp::dispatch::RunLoop> mainLoop_;
  AUXPCPeerAuthorizer authorizer_;
  std::string serviceName_;
  std::shared_ptr<kp::xpc::Listener> listener_;
};

}  // namespace kiv::au
