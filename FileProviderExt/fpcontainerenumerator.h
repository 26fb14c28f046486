// The framework's enumerator of one folder (or of an iWork document shown as one item): it
// registers with the engine under an identifier of its own, turns each page, change or anchor
// call into one engine request, and leaves the answer to the enumerator manager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FileProviderExt/basefileproviderenumerator.h"
#include "platform/fileprovider/extension.h"

namespace kiv::extension {

class EnumeratorManager;

// Called by the framework on its threads; it keeps no state that changes.
class FPContainerEnumerator : public kp::fileprovider::Enumerator {
 public:
  // Registered with the engine when returned. Throws FpeError: -1005 for an identifier that names
  // no inode the engine can know (after one "INVALID_ITEM_IDENTIFIER" metric), or the error of
  // getting the engine client or of the registration, which then leaves nothing registered.
  static std::shared_ptr<FPContainerEnumerator> make(
      std::shared_ptr<EnumeratorManager> enumeratorManager,
      const kp::fileprovider::ItemIdentifier& enumeratedItemIdentifier,
      std::shared_ptr<IPCManager> ipcManager,
      std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory, bool enumeratedItemIsIWorkFile);
  FPContainerEnumerator(const FPContainerEnumerator&) = delete;
  FPContainerEnumerator& operator=(const FPContainerEnumerator&) = delete;

  void invalidate() override;
  void enumerateItems(std::shared_ptr<kp::fileprovider::EnumerationObserver> observer,
                      const kp::fileprovider::Page& page) override;
  void enumerateChanges(std::shared_ptr<kp::fileprovider::ChangeObserver> observer,
                        const kp::fileprovider::SyncAnchor& anchor) override;
  void currentSyncAnchor(
      std::function<void(std::optional<kp::fileprovider::SyncAnchor>)> completion) override;
  std::string description() const override;

  const std::string& enumeratorIdentifier() const { return enumeratorIdentifier_; }
  std::int64_t folderInodeId() const { return folderInodeId_; }
  const std::shared_ptr<BaseFileProviderEnumerator>& base() const { return base_; }

  // The no-such-item metric of a failed construction; a failure to send it is logged.
  static void sendNoSuchItemMetricWithFailureReason(IPCManager& ipcManager, const std::string& failureReason,
                                                    const std::string& moduleName);

 private:
  FPContainerEnumerator(std::shared_ptr<BaseFileProviderEnumerator> base, std::int64_t folderInodeId,
                        std::shared_ptr<EnumeratorManager> enumeratorManager);

  const std::shared_ptr<BaseFileProviderEnumerator> base_;
  // Below 2^63: the engine's records carry it signed.
  const std::int64_t folderInodeId_;
  const std::string enumeratorIdentifier_;
  const std::shared_ptr<EnumeratorManager> enumeratorManager_;
};

// A fresh random UUID in upper-case text, 36 characters.
std::string makeEnumeratorIdentifier();

}  // namespace kiv::extension
