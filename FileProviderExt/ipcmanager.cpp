/*
 * Brings up the extension's links to two peers, one behind the tarnel client and one behind the
 * engine client, and sends feature reads, metrics and searches over them. Each set-up starts the
 * local server first, then connects the client, announces the extension with fpeReady and reports
 * the server reachable again. A failed connect or fpeReady drops the client, and the next getter
 * tries again. The serial queue guards clients, delegates and cached switches, so searches and
 * preference reads fetch their client on it and make the remote call off it. Search answers arrive
 * separately and meet their completions in answers_.
 */
#include "FileProviderExt/ipcmanager.h"

#include <utility>

#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fperror.h"
#include "platform/foundation/os.h"
#include "shared/mac/overrides.h"

namespace kiv::extension {

// The sync application files the metrics sent from here under the class's own name.
constexpr const char* kIPCManagerMetricSource = "IPCManager";

namespace fp = kiv::platform::fileprovider;

// answers_ is built from queue_, so queue_ must stay declared before it in the class. The item
// factory starts out empty and is supplied later through setFileProviderItemFactory.
IPCManager::IPCManager(std::shared_ptr<DomainManager> domainManager,
                       std::shared_ptr<FpeIdentifier> fpeIdentifier)
    : domainManager_(std::move(domainManager)),
      fpeIdentifier_(std::move(fpeIdentifier)),
      queue_(kp::dispatch::Queue::serial("com.kiv.desktop.ipc_manager")),
      answers_(std::make_unique<AnswerMatching>(queue_, std::weak_ptr<SearchResultItemFactory>())) {}

// The slot itself is weak, and the strong copy in storedFPE_ bridges the time until the next
// tarnel set-up. A null delegate empties the slot but leaves the strong copy alone, which is what
// makes the restore in setupTarnelConnectionsInternal possible. Like the other setters it
// dispatches synchronously onto the serial queue, so it must be called from outside it.
void IPCManager::setTarnelToFpeServerDelegate(const std::shared_ptr<TarnelToFpeDelegate>& delegate) {
  queue_->sync([&] {
    tarnelToFpeServerDelegate_ = delegate;
    if (delegate) {
      storedFPE_ = delegate;
    }
  });
}

void IPCManager::setEngineToFpeServerDelegate(std::weak_ptr<EngineToFpeDelegate> delegate) {
  queue_->sync([&] { engineToFpeServerDelegate_ = std::move(delegate); });
}

// Clients receive this delegate when they are constructed, so a change reaches a link only when
// its next client is made.
void IPCManager::setClientIPCDelegate(std::weak_ptr<ClientIPCDelegate> delegate) {
  queue_->sync([&] { clientIPCDelegate_ = std::move(delegate); });
}

void IPCManager::setMarmoToFpeServerDelegate(std::weak_ptr<MarmoToFpeDelegate> delegate) {
  queue_->sync([&] { marmoToFpeServerDelegate_ = std::move(delegate); });
}

void IPCManager::setFileProviderItemFactory(std::weak_ptr<SearchResultItemFactory> factory) {
  // Set once, right after creation, before any search.
  answers_ = std::make_unique<AnswerMatching>(queue_, std::move(factory));
}

// The tarnel link comes first, so during the very first set-up there is no engine client yet, and
// a metric raised by the tarnel steps is logged and dropped. A link that fails does not stop the
// next one from being tried.
void IPCManager::setupConnections() {
  setupTarnelConnectionsInternal();
  setupEngineConnectionInternal();
  if (isMarmoIPCEnabled()) {
    setupMarmoConnection();
  }
}

void IPCManager::setupMarmoConnection() {
  if (marmoToFpeServerDelegate_.expired()) {
    KIVFP_LOG_ERROR << "FPE marmo server delegate missing.";
    return;
  }
  if (marmoIPCHandler_ && marmoIPCHandler_->isListening()) {
    // Another set-up without a shutdown between: the old handler would answer every request too.
    marmoIPCHandler_->stopListening();
  }
  marmoIPCHandler_ = std::make_shared<MarmoIPCHandler>(marmoToFpeServerDelegate_);
  marmoIPCHandler_->startListening();
}

// Reads the client field directly, so it belongs on queue_. It never connects by itself: a metric
// is not worth a set-up, and one sent without a client is lost.
void IPCManager::sendEngineMetric(const std::string& name,
                                  const std::map<std::string, std::string>& parameters) {
  if (!fpeToEngineClient_) {
    KIVFP_LOG_INFO << "Can't send metric as engine IPC isn't setup";
    return;
  }
  fpeToEngineClient_->sendMetric(name, parameters, kIPCManagerMetricSource);
}

// Does the work of sendEngineMetric for callers that may be on another thread. An fpeReady that
// fails during set-up arrives here already on queue_, where a second synchronous dispatch would
// wait for itself, hence the isCurrent test. The copied pointer keeps the client alive even if a
// shutdown drops the field before the metric is sent.
void IPCManager::handleTarnelIPCError(const std::exception_ptr& error, const std::string& methodName) {
  KIVFP_LOG_INFO << "Handling IPC error in " << methodName;
  // Called on the caller's thread after the failed call; the client field is the queue's.
  auto engine =
      queue_->isCurrent() ? fpeToEngineClient_ : queue_->syncValue([this] { return fpeToEngineClient_; });
  if (!engine) {
    KIVFP_LOG_INFO << "Can't send metric as engine IPC isn't setup";
    return;
  }
  engine->sendMetric("FPE_IPC_ERROR", {{"failure_reason", errorText(error)}, {"fq_rm", methodName}},
                     kIPCManagerMetricSource);
}

void IPCManager::setupTarnelConnectionsInternal() {
  const fp::Domain& domain = domainManager_->domain();
  // Restoring needs both an expired slot and a stored instance. The metric goes out only if an
  // engine client is left from an earlier set-up.
  if (tarnelToFpeServerDelegate_.expired() && storedFPE_) {
    KIVFP_LOG_INFO << "Restoring delegate from stored FPE instance";
    tarnelToFpeServerDelegate_ = storedFPE_;
    sendEngineMetric("REASSIGNED_TARNEL_TO_FPE_SERVER_DELEGATE", {});
  }
  // Released on every set-up, whether it was needed or not. From here on the manager no longer
  // keeps the delegate alive, so a later loss is final until the setter is called again.
  storedFPE_.reset();
  if (tarnelToFpeServerDelegate_.expired()) {
    KIVFP_LOG_ERROR << "FPE server delegate missing and could not be recovered";
    return;
  }
  // The server outlives failed clients and shutdowns that keep servers. A repeated set-up
  // therefore reuses it and only hands its handler the current delegate, which may have been
  // replaced since the start.
  if (!tarnelToFpeServer_) {
    tarnelToFpeServer_ = TarnelToFpeService::start(tarnelToFpeServerDelegate_, domain);
    if (!tarnelToFpeServer_) {
      KIVFP_LOG_ERROR << "FPE server could not be started";
      return;
    }
  } else {
    tarnelToFpeServer_->handler().setDelegate(tarnelToFpeServerDelegate_);
  }
  // The manager owns the client and the client owns this callback, so a strong capture would be a
  // cycle that keeps both alive. Once the manager is gone, errors are ignored.
  std::weak_ptr<IPCManager> weakSelf = weak_from_this();
  auto client =
      std::make_shared<TarnelIPC>(clientIPCDelegate_, domain.displayName,
                                  [weakSelf](const std::exception_ptr& error, const std::string& method) {
                                    if (auto self = weakSelf.lock()) {
                                      self->handleTarnelIPCError(error, method);
                                    }
                                  });
  if (!client->connected()) {
    KIVFP_LOG_ERROR << "Tarnel client could not be initialized";
    client->shutdown();
    fpeToTarnelClient_.reset();
    return;
  }
  fpeToTarnelClient_ = client;
  KIVFP_LOG_INFO << "Sending FPE->tarnel fpeReady";
  if (kp::os::version() >= kp::os::Version{15, 0, 0}) {
    // State directory access is arranged before the temporary directory is asked for. Both steps
    // wait on the domain manager's queue while this one is occupied, so work over there must not
    // wait on queue_ in turn.
    domainManager_->queue().sync([&] { domainManager_->accessStateDirectoryIfNecessary(); });
  }
  const auto tempDir = domainManager_->queue().syncValue([&] { return domainManager_->domainTempDir(); });
  FpeReadyParams params;
  params.identifier = fpeIdentifier_->id();
  if (tempDir) {
    // The generated Thrift setter also marks the optional field as present; a plain assignment
    // would leave it out of the message. Without a directory the field stays unset and fpeReady is
    // still sent.
    params.__set_tempStorageDir(tempDir->string());
  } else {
    KIVFP_LOG_WARNING << "Unable to get a temporary storage directory to send to Tarnel";
  }
  try {
    client->fpeReady(params);
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "FPE->tarnel fpeReady IPC error: " << e.what();
    // A peer that did not hear fpeReady does not count as connected. Dropping the client makes
    // getFpeToTarnelClient start over on its next call, while the server keeps running.
    client->shutdown();
    fpeToTarnelClient_.reset();
    return;
  }
  KIVFP_LOG_DEBUG << "Signaled to Tarnel that FPE server is ready.";
  signalServerUnreachableErrorResolved();
}

void IPCManager::setupEngineConnectionInternal() {
  const fp::Domain& domain = domainManager_->domain();
  if (engineToFpeServerDelegate_.expired()) {
    KIVFP_LOG_ERROR << "FPE engine server delegate missing.";
    return;
  }
  // The server is started before fpeReady goes out, because the peer may call back as soon as it
  // hears that the extension is ready. If the client then fails, the server stays for the next
  // attempt.
  if (!engineToFpeServer_) {
    engineToFpeServer_ = EngineToFpeService::start(engineToFpeServerDelegate_, domain.displayName);
    if (!engineToFpeServer_) {
      KIVFP_LOG_ERROR << "FPE engine server could not be started";
      return;
    }
  }
  auto client = std::make_shared<EngineIPC>(clientIPCDelegate_, domain.displayName);
  if (!client->connected()) {
    KIVFP_LOG_ERROR << "Engine client could not be initialized";
    client->shutdown();
    fpeToEngineClient_.reset();
    return;
  }
  fpeToEngineClient_ = client;
  KIVFP_LOG_INFO << "Sending FPE->engine fpeReady";
  try {
    client->fpeReady();
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "FPE->engine fpeReady IPC error: " << e.what();
    client->shutdown();
    fpeToEngineClient_.reset();
    return;
  }
  KIVFP_LOG_DEBUG << "Signaled to engine that FPE server is ready.";
  signalServerUnreachableErrorResolved();
}

// Makes at most one set-up attempt per call, so a peer that is down costs each caller one try and
// then an exception. It touches this link only. Callers dispatch it onto queue_, and the exception
// passes through that dispatch to them.
std::shared_ptr<TarnelIPC> IPCManager::getFpeToTarnelClient() {
  if (!fpeToTarnelClient_ || !fpeToTarnelClient_->initializedClient()) {
    setupTarnelConnectionsInternal();
  }
  if (!fpeToTarnelClient_) {
    throw FpeError::serverUnreachable();
  }
  return fpeToTarnelClient_;
}

std::shared_ptr<EngineIPC> IPCManager::getFpeToEngineClient() {
  if (!fpeToEngineClient_ || !fpeToEngineClient_->initializedClient()) {
    setupEngineConnectionInternal();
  }
  if (!fpeToEngineClient_) {
    throw FpeError::serverUnreachable();
  }
  return fpeToEngineClient_;
}

// Each pointer is tested first, so this also works before any set-up and twice in a row. With
// shutdownServers false the servers go on listening, and the getters only have to reconnect the
// clients. Delegates and cached switches are left as they are.
void IPCManager::shutdownConnections(bool shutdownServers) {
  if (fpeToTarnelClient_) {
    fpeToTarnelClient_->shutdown();
  }
  if (shutdownServers && tarnelToFpeServer_) {
    tarnelToFpeServer_->stop();
    tarnelToFpeServer_.reset();
  }
  fpeToTarnelClient_.reset();
  if (fpeToEngineClient_) {
    fpeToEngineClient_->shutdown();
  }
  if (shutdownServers && engineToFpeServer_) {
    engineToFpeServer_->stop();
    engineToFpeServer_.reset();
  }
  fpeToEngineClient_.reset();
  if (isMarmoIPCEnabled() && marmoIPCHandler_) {
    // The handler stays stored.
    marmoIPCHandler_->stopListening();
  }
}

bool IPCManager::isMarmoIPCEnabled() {
  KIVFP_LOG_INFO << "Checking if marmo IPC is enabled";
  bool enabled = false;
  // The callback writes to a local variable, which relies on the overrides being applied before
  // the next statement. Without an entry in the file the switch stays false.
  GenericOverrideParam<bool> param("EnableMarmoIPC", [&](const bool& value) { enabled = value; });
  applyOverridesFromSandboxedPlist({&param});
  KIVFP_LOG_INFO << "marmo IPC override is " << boolText(enabled);
  return enabled;
}

// Each link calls this after its own fpeReady, whatever the state of the other one. The completion
// captures nothing, so it may run after the manager is gone.
void IPCManager::signalServerUnreachableErrorResolved() {
  const fp::Domain& domain = domainManager_->domain();
  auto manager = fp::Manager::forDomain(domain);
  if (!manager) {
    KIVFP_LOG_ERROR << "Could not create manager for domain " << domain.identifier;
    return;
  }
  const fp::Error resolved{fp::kFileProviderErrorDomain, fp::code::kServerUnreachable, ""};
  manager->signalErrorResolved(resolved, [](const std::optional<fp::Error>& error) {
    if (error) {
      KIVFP_LOG_ERROR << "Error resolving error -1004: " << error->description;
    } else {
      KIVFP_LOG_DEBUG << "Successfully resolved error -1004";
    }
  });
}

// The cache argument refers to a field of this object and is touched only inside queue_ blocks.
// The test asks whether a value is present, so a cached false is a hit and is returned without a
// remote call. The getPreference call itself runs off the queue, so a slow peer does not block
// other users of it.
bool IPCManager::cachedPreference(std::optional<bool>& cache, const char* key) {
  if (auto cached = queue_->syncValue([&] { return cache; })) {
    return *cached;
  }
  try {
    auto client = queue_->syncValue([this] { return getFpeToTarnelClient(); });
    const bool value = client->getPreference(key, false);
    queue_->sync([&] { cache = value; });
    return value;
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Failed to read " << key << " preference: " << e.what();
    // A failure counts as off but is not cached, so the next call asks the peer again.
    return false;
  }
}

bool IPCManager::isSpotlightSearchIntegrationEnabled() {
  return cachedPreference(spotlightSearchEnabledCached_, "spotlightSearchIntegrationEnabled");
}

void IPCManager::setSpotlightSearchIntegrationEnabled(bool enabled) {
  KIVFP_LOG_INFO << "Spotlight search integration feature flip pushed from Tarnel: " << boolText(enabled);
  queue_->sync([&] { spotlightSearchEnabledCached_ = enabled; });
}

bool IPCManager::isMacKnownFolderRedirectionEnabled() {
  // Checked before the cache: on macOS 14 the answer is false even after true was pushed, and no
  // remote call is made.
  if (kp::os::version() < kp::os::Version{15, 0, 0}) {
    return false;
  }
  return cachedPreference(macKnownFolderRedirectionEnabledCached_, "macKnownFolderRedirectionEnabled");
}

void IPCManager::setMacKnownFolderRedirectionEnabled(bool enabled) {
  KIVFP_LOG_INFO << "Known Folder Redirection macOS feature flip pushed from Tarnel: " << boolText(enabled);
  queue_->sync([&] { macKnownFolderRedirectionEnabledCached_ = enabled; });
}

// call_once lets several threads ask at the same time and still get one instance. It is given a
// weak pointer, since this object owns it.
std::shared_ptr<KnownFolderManager> IPCManager::knownFolderManager() {
  std::call_once(knownFolderManagerMade_,
                 [this] { knownFolderManager_ = std::make_shared<KnownFolderManager>(weak_from_this()); });
  return knownFolderManager_;
}

void IPCManager::claimKnownFolders(int64_t parentInodeId) {
  KIVFP_LOG_INFO << "Known Folder Redirection: claimKnownFolders with parentFolderInodeId: " << parentInodeId;
  knownFolderManager()->claimKnownFolders(parentInodeId);
}

void IPCManager::releaseKnownFolders() {
  KIVFP_LOG_INFO << "Known Folder Redirection: releaseKnownFolders";
  knownFolderManager()->releaseKnownFolders();
}

// Throws serverUnreachable when no engine client can be had, in which case the completion is not
// called. The remote call is passed as a function, so that answers_ makes it and can match the
// returned id with the completion. Must not run on queue_, because it waits for that queue.
int32_t IPCManager::performSearch(const std::string& query, int64_t maxResults,
                                  AnswerMatching::SearchCompletion completion) {
  auto engine = queue_->syncValue([this] { return getFpeToEngineClient(); });
  engine->sendMetric("FPE_SPOTLIGHT_SEARCH_INITIATED", {}, kIPCManagerMetricSource);
  return answers_->performSearch([&] { return engine->performSearch(query, maxResults); },
                                 std::move(completion));
}

bool IPCManager::abandonSearch(int32_t requestId) {
  return answers_->abandonSearch(requestId);
}

bool IPCManager::abandonEnsureItem(int64_t requestId) {
  return answers_->abandonEnsureItem(requestId);
}

void IPCManager::handleSearchResponse(int32_t requestId, const ResolvedSearchResults& searchResults) {
  answers_->handleSearchResponse(requestId, searchResults);
}

std::optional<int32_t> IPCManager::awaitEnsureItemExistsForSearchResponse(
    int64_t requestId, AnswerMatching::EnsureItemCompletion completion) {
  return answers_->awaitEnsureItemExistsForSearchResponse(requestId, std::move(completion));
}

void IPCManager::handleEnsureItemExistsForSearchResponse(int64_t requestId, int32_t code) {
  answers_->handleEnsureItemExistsForSearchResponse(requestId, code);
}

void IPCManager::cancelPendingSearchAndEnsureRequests(const FpeError& error) {
  answers_->cancelPendingSearchAndEnsureRequests(error);
}

}  // namespace kiv::extension
