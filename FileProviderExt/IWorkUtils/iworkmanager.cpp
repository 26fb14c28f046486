/*
 * Answers two questions about an item of the drive: what its collaboration service is made from,
 * and which document holds its sharing. An identifier leads to a FileInfo and on to a service
 * source; a FileInfo leads to a document, found in a map or built from the engine proxy's answer
 * and then stored there. A second map ties each listener to the document it serves. The document
 * lookup enters the serial queue by itself, while the listener methods do not and expect their
 * caller to have done so.
 */
#include "FileProviderExt/IWorkUtils/iworkmanager.h"

#include <cstdint>

#include "FileProviderExt/IWorkUtils/collablogtext.h"
#include "FileProviderExt/IWorkUtils/iworkservicesource.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/ipcmanager.h"

namespace kiv::extension {

namespace {

constexpr char kCollabFileErrorDomain[] = "KivCollabFileErrorDomain";

}  // namespace

// The base class gets a copy of ipcManager because bases are initialized before members and the
// proxy takes the pointer by move afterwards. The proxy is given the member networkReachability_,
// since the parameter of that name is already moved from; this relies on the member being declared
// before the proxy.
IWorkManager::IWorkManager(std::weak_ptr<IPCManager> ipcManager, CollabClock clock,
                           std::shared_ptr<const kp::net::Reachability> networkReachability)
    : IWorkItems(ipcManager),
      queue_(kp::dispatch::Queue::serial("iwork_manager")),
      networkReachability_(std::move(networkReachability)),
      iWorkEngineProxy_(std::make_shared<IWorkEngineProxy>(std::move(ipcManager), networkReachability_,
                                                           std::move(clock))) {}

std::optional<FileInfo> IWorkManager::serviceFileInfo(const std::string& itemIdentifier) {
  const auto answer = isIWorkFile(itemIdentifier);
  // An empty answer and an answer whose first part is false both mean that the item gets no
  // service.
  if (!answer || !answer->first) {
    return std::nullopt;
  }
  const auto inode = FpeUtils::convertItemIdtoInodeId(itemIdentifier);
  // The inode id is unsigned but FileInfo stores it signed, so anything above INT64_MAX would turn
  // negative in the cast below: 2^63 would become -2^63.
  if (!inode || *inode > static_cast<std::uint64_t>(INT64_MAX)) {
    KIVFP_LOG_ERROR << "Internal inconsistency error: known iWork file lacks valid inode id, system id: "
                    << itemIdentifier;
    throw FpeError::serverUnreachable();
  }
  FileInfo fileInfo;
  fileInfo.__set_type(answer->second);
  fileInfo.__set_inodeId(static_cast<std::int64_t>(*inode));
  return fileInfo;
}

std::shared_ptr<kp::fileprovider::ServiceSource> IWorkManager::serviceSource(
    const std::string& itemIdentifier) {
  auto fileInfo = serviceFileInfo(itemIdentifier);
  if (!fileInfo) {
    return nullptr;
  }
  // shared_from_this() needs a manager owned by a shared_ptr; on one that is not, it throws
  // std::bad_weak_ptr.
  return std::make_shared<IWorkServiceSource>(std::move(*fileInfo), shared_from_this());
}

std::shared_ptr<IWorkFile> IWorkManager::iWorkFileForFileInfo(const CollabFileInfo& fileInfo,
                                                              bool canConnectToKiv,
                                                              bool onlyWithCompleteSharingState) {
  const std::string key = describeCollabFileInfo(fileInfo);
  KIVFP_LOG_INFO << "fileInfo=" << key << ", canConnectToKiv=" << describeFlag(canConnectToKiv)
                 << ", onlyWithCompleteSharingState=" << describeFlag(onlyWithCompleteSharingState);
  auto cached = queue_->syncValue([&]() -> std::shared_ptr<IWorkFile> {
    const auto found = iWorkFiles_.find(key);
    if (found == iWorkFiles_.end()) {
      return nullptr;
    }
    // An incomplete entry counts as a miss for a caller that demands completeness, so the engine
    // is asked again and may know more by now.
    if (onlyWithCompleteSharingState && !found->second->hasCompleteFileInfo()) {
      KIVFP_LOG_WARNING << "Cached collab file found with incomplete info for " << key;
      return nullptr;
    }
    return found->second;
  });
  if (cached) {
    return cached;
  }
  const auto info = iWorkEngineProxy_->getFileInfo(fileInfo, canConnectToKiv);
  KIVFP_LOG_INFO << "calling IWorkFile.init";
  auto file = std::make_shared<IWorkFile>(fileInfo, info, iWorkEngineProxy_);
  // Thrown before the store below, so a demanding call never puts an incomplete document in the
  // cache, nor does it disturb one that a less strict call left there.
  if (onlyWithCompleteSharingState && !file->hasCompleteFileInfo()) {
    KIVFP_LOG_INFO << "Collab file returned from engine with incomplete info for " << key;
    throw FpeError(kCollabFileErrorDomain, 1);
  }
  // Assignment replaces an incomplete entry that was passed over above. An insertion would keep
  // the old one, and each later demanding call would go to the engine again.
  queue_->sync([&] { iWorkFiles_[key] = file; });
  KIVFP_LOG_INFO << "created iWorkFile " << file->description();
  return file;
}

std::shared_ptr<const IWorkFile> IWorkManager::getIWorkFile(const FileInfo& fileInfo, bool canConnectToKiv) {
  CollabFileInfo collab;
  collab.__set_fileInfo(fileInfo);
  try {
    return iWorkFileForFileInfo(collab, canConnectToKiv, true);
  } catch (const FpeError& error) {
    // The branches differ only in what they log; each FpeError ends as a null document. Exceptions
    // of other types pass through to the caller.
    if (error.code() == kURLErrorNotConnectedToInternet) {
      KIVFP_LOG_ERROR << "Did not connect to internet: " << error.what();
    } else if (error.code() == 1) {
      KIVFP_LOG_DEBUG << "Incomplete info: " << error.what();
    } else {
      KIVFP_LOG_ERROR << "Did not successfully get iWork file: " << error.what();
    }
    return nullptr;
  }
}

std::optional<IWorkSharing> IWorkManager::sharing(const FileInfo& fileInfo, bool canConnectToKiv) {
  const auto file = getIWorkFile(fileInfo, canConnectToKiv);
  return file ? std::optional(file->sharing()) : std::nullopt;
}

void IWorkManager::mapListener(const std::shared_ptr<void>& listener, std::shared_ptr<IWorkFile> file) {
  // Entries of listeners that are gone go first, so that a new listener at a reused address
  // never meets an old entry.
  std::erase_if(proxyObjectForListener_, [](const auto& entry) { return entry.second.first.expired(); });
  // The address serves only as a key and is not dereferenced; the weak pointer beside it tells
  // whether the listener still lives. The document is held strongly, so it lasts at least as long
  // as its entry.
  proxyObjectForListener_[listener.get()] = {listener, std::move(file)};
}

std::shared_ptr<IWorkFile> IWorkManager::proxyObjectForListener(const void* listener) {
  const auto found = proxyObjectForListener_.find(listener);
  // Expired entries are swept only when a listener is mapped or counted, so one may still be here
  // and has to be treated as absent.
  if (found == proxyObjectForListener_.end() || found->second.first.expired()) {
    return nullptr;
  }
  return found->second.second;
}

void IWorkManager::unmapListener(const void* listener) {
  // Erasing a key that is not there does nothing, so unmapping the same listener twice is
  // harmless.
  proxyObjectForListener_.erase(listener);
}

std::size_t IWorkManager::mappedListenerCount() {
  // Sweeping first keeps listeners that are gone out of the count, which is why counting changes
  // the map and needs the queue too.
  std::erase_if(proxyObjectForListener_, [](const auto& entry) { return entry.second.first.expired(); });
  return proxyObjectForListener_.size();
}

}  // namespace kiv::extension
