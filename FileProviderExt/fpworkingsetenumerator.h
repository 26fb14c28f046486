// The framework's enumerator of the domain's working set: the folder enumerator's requests for
// the engine's folder -1, without a registration with the engine, its pending requests in the
// enumerator manager's two working-set slots.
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
class FPWorkingSetEnumerator : public kp::fileprovider::Enumerator {
 public:
  // The engine's folder inode of the working set.
  static constexpr std::int64_t kWorkingSetFolderInodeId = -1;

  // Makes no engine call and cannot fail.
  FPWorkingSetEnumerator(std::shared_ptr<EnumeratorManager> enumeratorManager,
                         std::shared_ptr<IPCManager> ipcManager,
                         std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory);
  FPWorkingSetEnumerator(const FPWorkingSetEnumerator&) = delete;
  FPWorkingSetEnumerator& operator=(const FPWorkingSetEnumerator&) = delete;

  void invalidate() override;
  void enumerateItems(std::shared_ptr<kp::fileprovider::EnumerationObserver> observer,
                      const kp::fileprovider::Page& page) override;
  void enumerateChanges(std::shared_ptr<kp::fileprovider::ChangeObserver> observer,
                        const kp::fileprovider::SyncAnchor& anchor) override;
  void currentSyncAnchor(
      std::function<void(std::optional<kp::fileprovider::SyncAnchor>)> completion) override;
  std::string description() const override;

  const std::string& enumeratorIdentifier() const { return enumeratorIdentifier_; }

 private:
  const std::shared_ptr<BaseFileProviderEnumerator> base_;
  const std::string enumeratorIdentifier_;
  const std::shared_ptr<EnumeratorManager> enumeratorManager_;
};

}  // namespace kiv::extension
