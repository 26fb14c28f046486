// iWork documents (Keynote, Numbers, Pages) of the drive: one IWorkFile of collaboration data per
// document, obtained from the sync application through the request proxy and kept for the life of
// the extension, and from it the sharing that the document's item shows.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "FileProviderExt/IWorkUtils/iworkengineproxy.h"
#include "FileProviderExt/IWorkUtils/iworkfile.h"
#include "FileProviderExt/iworkitems.h"
#include "fpenodemetadata_types.h"
#include "platform/dispatch/queue.h"
#include "platform/fileprovider/extension.h"
#include "shell_types.h"

namespace kiv::extension {

class IPCManager;

// Thread-safe; made with std::make_shared (its service sources hold it). queue() guards the document cache
// and is held only for short map operations, never across a call to a peer.
class IWorkManager : public IWorkItems, public std::enable_shared_from_this<IWorkManager> {
 public:
  // Without an IPC manager every lookup fails as when the peers cannot be reached.
  IWorkManager() : IWorkManager(std::weak_ptr<IPCManager>()) {}
  // Without a clock, the system clock (the token cache's and the polling bound's time).
  explicit IWorkManager(std::weak_ptr<IPCManager> ipcManager, CollabClock clock = nullptr,
                        std::shared_ptr<const kp::net::Reachability> networkReachability =
                            kp::net::Reachability::forInternetConnection());

  // The collaboration service's source for the item, or none when it is no iWork document.
  // Throws FpeError when that cannot be told.
  virtual std::shared_ptr<kp::fileprovider::ServiceSource> serviceSource(const std::string& itemIdentifier);

  // What the collaboration service's source of an item is made from: the document's FileInfo;
  // none for an item that is no iWork document. Throws FpeError (-1004) for an iWork document
  // without a usable inode id.
  std::optional<FileInfo> serviceFileInfo(const std::string& itemIdentifier);

  // The cached document, or a new one from the sync application's file information (cached unless
  // complete information was demanded and is missing). Throws FpeError: the proxy's, or
  // "KivCollabFileErrorDomain" 1 for incomplete information that was demanded.
  std::shared_ptr<IWorkFile> iWorkFileForFileInfo(const CollabFileInfo& fileInfo, bool canConnectToKiv,
                                                  bool onlyWithCompleteSharingState);

  // The document of an item for the item factory, with complete information only; none when it
  // cannot be had (logged).
  virtual std::shared_ptr<const IWorkFile> getIWorkFile(const FileInfo& fileInfo, bool canConnectToKiv);
  // The sharing of that document; none without it.
  std::optional<IWorkSharing> sharing(const FileInfo& fileInfo, bool canConnectToKiv) override;

  const std::shared_ptr<IWorkEngineProxy>& iWorkEngineProxy() const { return iWorkEngineProxy_; }
  kp::dispatch::Queue& queue() { return *queue_; }

  // The documents the collaboration service's listeners serve, by listener (held weakly: a
  // listener that is gone drops its entry). On queue() only.
  void mapListener(const std::shared_ptr<void>& listener, std::shared_ptr<IWorkFile> file);
  std::shared_ptr<IWorkFile> proxyObjectForListener(const void* listener);
  void unmapListener(const void* listener);
  std::size_t mappedListenerCount();

 private:
  const std::shared_ptr<kp::dispatch::Queue> queue_;
  const std::shared_ptr<const kp::net::Reachability> networkReachability_;
  const std::shared_ptr<IWorkEngineProxy> iWorkEngineProxy_;
  // On queue_ only.
  std::map<std::string, std::shared_ptr<IWorkFile>> iWorkFiles_;
  std::map<const void*, std::pair<std::weak_ptr<void>, std::shared_ptr<IWorkFile>>> proxyObjectForListener_;
};

}  // namespace kiv::extension
