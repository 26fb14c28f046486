// What the folder and working-set enumerators share: the container they enumerate, their links,
// the page and batch sizes they suggest to the engine, and the errors they hand the framework.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FileProviderExt/fperror.h"
#include "fpe_tarnel_types.h"
#include "platform/fileprovider/extension.h"

namespace kiv::extension {

class EnumeratorManager;
class FileProviderItemFactory;
class IPCManager;
class TarnelIPC;

// Set at construction and never changed: safe from any thread.
class BaseFileProviderEnumerator {
 public:
  static constexpr std::int64_t kDefaultPageSize = 200;
  static constexpr std::int64_t kDefaultBatchSize = 200;

  BaseFileProviderEnumerator(kp::fileprovider::ItemIdentifier enumeratedItemIdentifier,
                             std::shared_ptr<IPCManager> ipcManager, std::int64_t defaultPageSize,
                             std::int64_t defaultBatchSize,
                             std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory,
                             bool enumeratedItemIsIWorkFile);
  BaseFileProviderEnumerator(const BaseFileProviderEnumerator&) = delete;
  BaseFileProviderEnumerator& operator=(const BaseFileProviderEnumerator&) = delete;

  const kp::fileprovider::ItemIdentifier& enumeratedItemIdentifier() const {
    return enumeratedItemIdentifier_;
  }
  const std::shared_ptr<IPCManager>& ipcManager() const { return ipcManager_; }
  std::int64_t defaultPageSize() const { return defaultPageSize_; }
  std::int64_t defaultBatchSize() const { return defaultBatchSize_; }
  const std::shared_ptr<FileProviderItemFactory>& fileProviderItemFactory() const {
    return fileProviderItemFactory_;
  }
  bool enumeratedItemIsIWorkFile() const { return enumeratedItemIsIWorkFile_; }

  // The "FpeEnumerationPageSizeOverride" (or "...BatchSizeOverride") of config.plist when it is
  // at least 1, read on every call; else the observer's wish; else the default.
  std::int64_t getPageSize(const kp::fileprovider::EnumerationObserver& observer) const;
  std::int64_t getBatchSize(const kp::fileprovider::ChangeObserver& observer) const;

  // The engine's request of one page, or of the changes since `syncAnchor`, of the folder (the
  // working set: -1) for the enumerator, with the size those give.
  EnumerationRequest pageRequest(std::int64_t folderInodeId, std::int64_t pageMarker,
                                 const std::string& enumeratorIdentifier,
                                 const kp::fileprovider::EnumerationObserver& observer) const;
  ChangeEnumerationRequest changesRequest(std::int64_t folderInodeId, std::int64_t syncAnchor,
                                          const std::string& enumeratorIdentifier,
                                          const kp::fileprovider::ChangeObserver& observer) const;

  // The connected engine client, fetched on the IPC manager's queue; throws FpeError (-1004).
  std::shared_ptr<TarnelIPC> engineClient() const;
  // The same, or none once the observer has been ended with the error that kept the client away.
  std::shared_ptr<TarnelIPC> engineClientOrFinish(kp::fileprovider::EnumerationObserver& observer) const;
  std::shared_ptr<TarnelIPC> engineClientOrFinish(kp::fileprovider::ChangeObserver& observer) const;

  std::string description() const;

 private:
  const kp::fileprovider::ItemIdentifier enumeratedItemIdentifier_;
  const std::shared_ptr<IPCManager> ipcManager_;
  const std::int64_t defaultPageSize_;
  const std::int64_t defaultBatchSize_;
  const std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory_;
  const bool enumeratedItemIsIWorkFile_;
};

// The framework's form of an error the enumerators caught: a File Provider error as it is, any
// other failure as -1004 so that the system tries again later.
kp::fileprovider::Error frameworkErrorOf(const std::exception_ptr& error);
kp::fileprovider::Error frameworkErrorOf(const FpeError& error);

// Registers a request and sends it. `registered`, run on the enumerator manager's queue, tells
// whether the manager took the request: one it refuses (another of its kind is pending) is not
// sent, and the observer is ended with EnumeratorManager::overlappingRequestError(). When the
// engine cannot take a sent request, `failed` sees the error first, and the observer is ended with
// it unless `withdraw` (on the queue too) finds that an answer came first and took the
// registration.
void registerAndSend(EnumeratorManager& manager, kp::fileprovider::EnumerationObserver& observer,
                     const std::function<bool()>& registered, const std::function<void()>& send,
                     const std::function<bool()>& withdraw,
                     const std::function<void(const std::exception_ptr&)>& failed = {});
void registerAndSend(EnumeratorManager& manager, kp::fileprovider::ChangeObserver& observer,
                     const std::function<bool()>& registered, const std::function<void()>& send,
                     const std::function<bool()>& withdraw,
                     const std::function<void(const std::exception_ptr&)>& failed = {});

// Calls `completion` with the anchor that `ask` gets from the engine, or with none when asking
// fails or the anchor is negative; `of` names the container in the log.
void completeWithSyncAnchor(
    const std::function<std::int64_t()>& ask,
    const std::function<void(std::optional<kp::fileprovider::SyncAnchor>)>& completion,
    const std::string& of);

// A 64-bit page marker or sync anchor as the framework's 8 little-endian bytes, and back (the
// first 8 bytes; missing ones are 0).
kp::fileprovider::SyncAnchor anchorData(std::int64_t anchor);
std::int64_t anchorValue(const kp::fileprovider::SyncAnchor& anchor);

}  // namespace kiv::extension
