// The bookkeeping between the framework's enumerators and the engine's answers: which observer
// waits for which page or change request, and what the framework gets when the engine answers.
#pragma once

#include <memory>
#include <string>

#include "FileProviderExt/fperror.h"
#include "fpe_enumeration_types.h"
#include "platform/dispatch/queue.h"
#include "platform/fileprovider/extension.h"
#include "tarnel_fpe_types.h"

namespace kiv::extension {

class FileProviderItemFactory;
class IPCManager;
class IWorkManager;

class EnumeratorManager : public std::enable_shared_from_this<EnumeratorManager> {
 public:
  EnumeratorManager(std::shared_ptr<IPCManager> ipcManager, std::shared_ptr<IWorkManager> iWorkManager,
                    std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory,
                    kp::fileprovider::Domain domain);
  EnumeratorManager(const EnumeratorManager&) = delete;
  EnumeratorManager& operator=(const EnumeratorManager&) = delete;

  // The serial queue "enumerator_manager": the engine's answers below run on it.
  kp::dispatch::Queue& queue() { return *queue_; }

  // The enumerator of a container, on the framework's thread. Throws FpeError.
  std::shared_ptr<kp::fileprovider::Enumerator> enumeratorForContainerItemIdentifier(
      const std::string& containerItemIdentifier, const kp::fileprovider::Request& request);

  // The engine's answers; on queue().
  void reportFolderEnumerationResponse(const EnumerationResponse& enumerationResponse);
  void reportWorkingSetEnumerationResponse(const EnumerationResponse& enumerationResponse);
  void reportFolderChangeEnumerationResponse(const ChangeEnumerationResponse& enumerationResponse);
  void reportWorkingSetChangeEnumerationResponse(const ChangeEnumerationResponse& enumerationResponse);
  void reportFolderEnumerationError(const EnumerationRequest& enumerationRequest,
                                    EnumerationError::type errorCode);
  void reportWorkingSetEnumerationError(const EnumerationRequest& enumerationRequest,
                                        EnumerationError::type errorCode);
  void reportFolderChangeEnumerationError(const ChangeEnumerationRequest& enumerationRequest);
  void reportWorkingSetChangeEnumerationError(const ChangeEnumerationRequest& enumerationRequest);

 private:
  const std::shared_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<IWorkManager> iWorkManager_;
  const std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory_;
  const kp::fileprovider::Domain domain_;
  const std::shared_ptr<kp::dispatch::Queue> queue_;
};

}  // namespace kiv::extension
