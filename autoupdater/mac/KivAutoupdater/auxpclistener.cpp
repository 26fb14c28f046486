/*
 * Serves requests from the other Kiv programs to the auto-updater over XPC. The listener puts each
 * new connection to the authorizer and gives an admitted one its own service object, which keeps
 * the peer's identity. That object checks every request again, then sends cleanups to a serial
 * queue and update requests to the main loop, and replies when the work is done. The prompt
 * manager and the uninstaller are held by reference throughout, so they must outlive the listener,
 * the services and any queued work.
 */
#include "autoupdater/mac/KivAutoupdater/auxpclistener.h"

#include <utility>

#include "shared/logging/lumlog.h"

namespace kiv::au {

namespace {

// Builds text for the refusal log: the identifiers a and b become ["a", "b"], and an empty list
// becomes [].
std::string quotedList(const std::vector<std::string>& identifiers) {
  std::string text = "[";
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    text += (i == 0 ? "\"" : ", \"") + identifiers[i] + "\"";
  }
  return text + "]";
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The helper is left out, so although the authorizer admits it, it cannot ask for a cleanup.
const std::vector<std::string>& AUXPCService::uiIdentifiers() {
  static const std::vector<std::string> identifiers{ipc::AUServiceKivAppBundleIdentifier,
                                                    ipc::AUServiceKivUIBundleIdentifier};
  return identifiers;
}

const std::vector<std::string>& AUXPCService::helperIdentifiers() {
  static const std::vector<std::string> identifiers{ipc::AUServiceKivHelperBundleIdentifier};
  return identifiers;
}

// The queue is serial and shared by all service objects, so a detection for one connection never
// overlaps a removal asked for by another.
kp::dispatch::Queue& AUXPCService::cleanupQueue() {
  static const std::shared_ptr<kp::dispatch::Queue> queue =
      kp::dispatch::Queue::serial("com.kiv.desktop.autoupdater.cleanup");
  return *queue;
}

AUXPCService::AUXPCService(AUXPCPeer peer, AUPromptManager& promptManager,
                           const KivSyncUninstaller& uninstaller,
                           std::shared_ptr<kp::dispatch::RunLoop> mainLoop)
    : peer_(std::move(peer)),
      promptManager_(promptManager),
      uninstaller_(uninstaller),
      mainLoop_(std::move(mainLoop)) {}

bool AUXPCService::authorized(const std::string& method, const std::vector<std::string>& identifiers) const {
  // The comparison is exact, and the peer's identifier is the one whose signature requirement the
  // authorizer found satisfied, not a name sent with the request.
  bool allowed = false;
  for (const auto& identifier : identifiers) {
    allowed = allowed || identifier == peer_.bundleIdentifier;
  }
  if (!allowed) {
    LUM_LOG_ERROR << "AUXPCService - refusing " << method << " from " << peer_.bundleIdentifier << " (pid "
                  << peer_.processIdentifier << "): "
                  << "not one of " << quotedList(identifiers);
    return false;
  }
  // The process admitted may have been taken over since: asked again before each request.
  if (const auto process =
          peer_.code ? kp::security::checkGuestProcess(*peer_.code)
                     : kp::security::CodeStatus{kp::security::errSecCSGuestInvalid, "no checked program"};
      !process.ok()) {
    // A peer without a code object ends up here as well, since the missing object is given the
    // status errSecCSGuestInvalid.
    LUM_LOG_ERROR << "AUXPCService - refusing " << method << " from " << peer_.bundleIdentifier << " (pid "
                  << peer_.processIdentifier << "): " << process.description;
    return false;
  }
  LUM_LOG_INFO << "AUXPCService - " << method << " from " << peer_.bundleIdentifier << " (pid "
               << peer_.processIdentifier << ")";
  return true;
}

void AUXPCService::detectCleanupForTarget(ipc::AUCleanupTarget target, std::vector<std::string> hints,
                                          DetectionReply reply) {
  if (!authorized("detectCleanup", uiIdentifiers())) {
    reply({}, false);
    return;
  }
  // The task captures the uninstaller's address instead of this, so it can still run after the
  // connection and its service object have gone.
  const KivSyncUninstaller* uninstaller = &uninstaller_;
  cleanupQueue().async([uninstaller, target, hints = std::move(hints), reply = std::move(reply)] {
    auto detection = uninstaller->detect(target, hints);
    reply(std::move(detection.appBundlePaths), detection.userDataPresent);
  });
}

void AUXPCService::performCleanupForTarget(ipc::AUCleanupTarget target, std::vector<std::string> hints,
                                           CleanupReply reply) {
  if (!authorized("performCleanup", uiIdentifiers())) {
    reply(false, 0);
    return;
  }
  // Nothing is carried over from an earlier detection: the uninstaller gets the target and hints
  // exactly as this request brings them.
  const KivSyncUninstaller* uninstaller = &uninstaller_;
  cleanupQueue().async([uninstaller, target, hints = std::move(hints), reply = std::move(reply)] {
    const auto result = uninstaller->performCleanup(target, hints);
    reply(result.succeeded, result.itemsRemoved);
  });
}

// The common path of the four update requests. They differ only in the name used for logging, the
// allow list and the prompt manager's handler, passed as a member pointer.
void AUXPCService::updateRequest(const char* method, const std::vector<std::string>& identifiers,
                                 void (AUPromptManager::*handler)(), Reply reply) {
  if (!authorized(method, identifiers)) {
    reply();
    return;
  }
  // The reply tells the caller that the handler has run.
  AUPromptManager* manager = &promptManager_;
  // The task holds the manager's address and the reply but not the service, so it does not depend
  // on the connection staying open.
  mainLoop_->perform([manager, handler, reply = std::move(reply)] {
    (manager->*handler)();
    reply();
  });
}

void AUXPCService::updateOnQuitWithReply(Reply reply) {
  updateRequest("updateOnQuit", uiIdentifiers(), &AUPromptManager::handleUpdateOnQuitRequest,
                std::move(reply));
}

void AUXPCService::clearUpdateInfoWithReply(Reply reply) {
  updateRequest("clearUpdateInfo", uiIdentifiers(), &AUPromptManager::handleClearUpdateInfoRequest,
                std::move(reply));
}

void AUXPCService::expectSilentUpdateWithReply(Reply reply) {
  updateRequest("expectSilentUpdate", uiIdentifiers(), &AUPromptManager::handleExpectSilentUpdateRequest,
                std::move(reply));
}

void AUXPCService::clearIsKivUIRunningWithReply(Reply reply) {
  // The one request that takes the helper list; the main application and Kiv_UI are refused here.
  updateRequest("clearIsKivUIRunning", helperIdentifiers(),
                &AUPromptManager::handleClearIsKivUIRunningRequest, std::move(reply));
}

AUXPCListener::AUXPCListener(AUPromptManager& promptManager, const KivSyncUninstaller& uninstaller,
                             std::shared_ptr<kp::dispatch::RunLoop> mainLoop, std::string serviceName)
    : promptManager_(promptManager),
      uninstaller_(uninstaller),
      mainLoop_(std::move(mainLoop)),
      serviceName_(std::move(serviceName)) {}

AUXPCListener::~AUXPCListener() {
  // The delegate set in start() holds a bare pointer to this object, so the listener has to be
  // invalidated before the members are destroyed.
  if (listener_) {
    listener_->invalidate();
  }
}

void AUXPCListener::start() {
  if (listener_) {
    return;
  }
  LUM_LOG_INFO << "AUXPCListener - listening on " << serviceName_;
  // If this throws, listener_ stays empty, so a later start() tries again instead of returning
  // early.
  listener_ = kp::xpc::Listener::machService(serviceName_);
  // The delegate and the refusal handler are set before resume(), because connections may arrive
  // from then on and would otherwise find no one to decide on them.
  listener_->setDelegate(
      [this](const kp::xpc::ConnectionPtr& connection) { return shouldAcceptNewConnection(connection); });
  listener_->setRefusalHandler([](const kp::xpc::PeerInfo& peer, const std::string& why) {
    LUM_LOG_ERROR << "AUXPCListener - refused a connection from pid " << peer.pid << " unchecked: " << why;
  });
  listener_->resume();
}

bool AUXPCListener::shouldAcceptNewConnection(const kp::xpc::ConnectionPtr& connection) {
  auto peer = authorizer_.authorize(*connection);
  if (!peer) {
    return false;
  }
  // The connection layer ends a connection whose bytes are not all the admitted program's.
  const std::weak_ptr<kp::xpc::Connection> weak = connection;
  // The connection stores this handler, so a strong pointer in it would keep the connection alive
  // through itself. The identifier and pid are copied because the peer is moved into the service
  // below.
  connection->setInvalidationHandler(
      [weak, identifier = peer->bundleIdentifier, pid = peer->processIdentifier] {
        const auto ended = weak.lock();
        // An ordinary close leaves the refusal text empty and logs nothing; only a connection
        // ended for a stated reason is reported.
        if (const std::string why = ended ? ended->refusal() : std::string(); !why.empty()) {
          LUM_LOG_ERROR << "AUXPCListener - closed the connection of " << identifier << " (pid " << pid
                        << "): " << why;
        }
      });
  connection->setExportedInterface(ipc::AUServiceProtocol::interface());
  // Each connection gets its own service, bound to this one peer. It takes the peer by move, so
  // this has to come after the handler above has copied what it needs.
  connection->setExportedObject(ipc::exportAUService(
      std::make_shared<AUXPCService>(std::move(*peer), promptManager_, uninstaller_, mainLoop_)));
  // Resuming comes last, as requests can be delivered from here on and need the interface and the
  // object in place.
  connection->resume();
  return true;
}

}  // namespace kiv::au
