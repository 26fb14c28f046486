// Owns every link of the extension (the engine's and the sync application's server and client)
// and is the one place where the other managers obtain a connected client.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FileProviderExt/answermatching.h"
#include "FileProviderExt/clientipc.h"
#include "FileProviderExt/domainmanager.h"
#include "FileProviderExt/engineipc.h"
#include "FileProviderExt/enginetofpeservice.h"
#include "FileProviderExt/knownfoldermanager.h"
#include "FileProviderExt/marmoipchandler.h"
#include "FileProviderExt/tarnelipc.h"
#include "FileProviderExt/tarneltofpeservice.h"
#include "shared/threads/mutex.h"

namespace kiv::extension {

// The extension instance's identity, sent in fpeReady; replaced by every reset.
class FpeIdentifier {
 public:
  explicit FpeIdentifier(std::string id) : id_(std::move(id)) {}
  std::string id() const {
    MutexLock lock(mutex_);
    return id_;
  }
  void setId(std::string id) {
    MutexLock lock(mutex_);
    id_ = std::move(id);
  }

 private:
  mutable Mutex mutex_;
  std::string id_ KIV_GUARDED_BY(mutex_);
};

// The set-up, accessor and shutdown operations run on queue(): callers wrap them in a
// synchronous dispatch onto it. The feature switches and the answer matching may be used from
// any thread.
class IPCManager : public std::enable_shared_from_this<IPCManager> {
 public:
  IPCManager(std::shared_ptr<DomainManager> domainManager, std::shared_ptr<FpeIdentifier> fpeIdentifier);
  IPCManager(const IPCManager&) = delete;
  IPCManager& operator=(const IPCManager&) = delete;

  kp::dispatch::Queue& queue() { return *queue_; }
  const kp::fileprovider::Domain& domain() const { return domainManager_->domain(); }

  // The delegate slots, filled by the extension right after creation. The engine delegate is also
  // kept strongly, so that a slot emptied meanwhile is restored at the next engine set-up.
  void setTarnelToFpeServerDelegate(const std::shared_ptr<TarnelToFpeDelegate>& delegate);
  void setEngineToFpeServerDelegate(std::weak_ptr<EngineToFpeDelegate> delegate);
  void setClientIPCDelegate(std::weak_ptr<ClientIPCDelegate> delegate);
  void setMarmoToFpeServerDelegate(std::weak_ptr<MarmoToFpeDelegate> delegate);
  void setFileProviderItemFactory(std::weak_ptr<SearchResultItemFactory> factory);

  // On queue().
  void setupConnections();
  void setupTarnelConnectionsInternal();
  void setupEngineConnectionInternal();
  // Creates the Marmo handler and starts it listening.
  void setupMarmoConnection();
  std::shared_ptr<MarmoIPCHandler> marmoIPCHandler() const { return marmoIPCHandler_; }
  // The connected client, set up again first when it is down; -1004 when none can be had.
  std::shared_ptr<TarnelIPC> getFpeToTarnelClient();
  std::shared_ptr<EngineIPC> getFpeToEngineClient();
  // Drops both clients (and stops the servers too when asked), and stops the Marmo channel: one
  // operation for every reset.
  void shutdownConnections(bool shutdownServers);

  // Any thread.
  bool isSpotlightSearchIntegrationEnabled();
  void setSpotlightSearchIntegrationEnabled(bool enabled);
  bool isMacKnownFolderRedirectionEnabled();
  void setMacKnownFolderRedirectionEnabled(bool enabled);
  // The engine's requests, passed to the known-folder manager (made on first use).
  void claimKnownFolders(int64_t parentInodeId);
  void releaseKnownFolders();
  std::shared_ptr<KnownFolderManager> knownFolderManager();

  // Spotlight search and ensure-item answers (any thread but queue()). performSearch returns the
  // sync application's request id; a caller that stops waiting (a time-out) abandons its request,
  // so that nothing stays parked for an answer that may never come.
  int32_t performSearch(const std::string& query, int64_t maxResults,
                        AnswerMatching::SearchCompletion completion);
  void handleSearchResponse(int32_t requestId, const ResolvedSearchResults& searchResults);
  bool abandonSearch(int32_t requestId);
  bool abandonEnsureItem(int64_t requestId);
  std::optional<int32_t> awaitEnsureItemExistsForSearchResponse(
      int64_t requestId, AnswerMatching::EnsureItemCompletion completion);
  void handleEnsureItemExistsForSearchResponse(int64_t requestId, int32_t code);
  void cancelPendingSearchAndEnsureRequests(const FpeError& error);

  // The "EnableMarmoIPC" override of config.plist, read on every call.
  static bool isMarmoIPCEnabled();

  // Tells the system that "server unreachable" is over for the domain.
  void signalServerUnreachableErrorResolved();

 private:
  bool cachedPreference(std::optional<bool>& cache, const char* key);
  void sendEngineMetric(const std::string& name, const std::map<std::string, std::string>& parameters);
  void handleTarnelIPCError(const std::exception_ptr& error, const std::string& methodName);

  const std::shared_ptr<DomainManager> domainManager_;
  const std::shared_ptr<FpeIdentifier> fpeIdentifier_;
  const std::shared_ptr<kp::dispatch::Queue> queue_;
  // On queue_ only, below.
  std::weak_ptr<TarnelToFpeDelegate> tarnelToFpeServerDelegate_;
  std::shared_ptr<TarnelToFpeDelegate> storedFPE_;
  std::weak_ptr<EngineToFpeDelegate> engineToFpeServerDelegate_;
  std::weak_ptr<ClientIPCDelegate> clientIPCDelegate_;
  std::weak_ptr<MarmoToFpeDelegate> marmoToFpeServerDelegate_;
  std::shared_ptr<MarmoIPCHandler> marmoIPCHandler_;
  std::unique_ptr<TarnelToFpeService> tarnelToFpeServer_;
  std::unique_ptr<EngineToFpeService> engineToFpeServer_;
  std::shared_ptr<TarnelIPC> fpeToTarnelClient_;
  std::shared_ptr<EngineIPC> fpeToEngineClient_;
  std::optional<bool> spotlightSearchEnabledCached_;
  std::optional<bool> macKnownFolderRedirectionEnabledCached_;
  std::weak_ptr<SearchResultItemFactory> itemFactory_;
  std::unique_ptr<AnswerMatching> answers_;
  std::once_flag knownFolderManagerMade_;
  std::shared_ptr<KnownFolderManager> knownFolderManager_;  // set once, by whichever thread asks first
};

}  // namespace kiv::extension
