#include "FileProviderExt/enumeratormanager.h"

#include "FileProviderExt/fileprovideritemfactory.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/iworkmanager.h"

namespace kiv::extension {

EnumeratorManager::EnumeratorManager(std::shared_ptr<IPCManager> ipcManager,
                                     std::shared_ptr<IWorkManager> iWorkManager,
                                     std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory,
                                     kp::fileprovider::Domain domain)
    : ipcManager_(std::move(ipcManager)),
      iWorkManager_(std::move(iWorkManager)),
      fileProviderItemFactory_(std::move(fileProviderItemFactory)),
      domain_(std::move(domain)),
      queue_(kp::dispatch::Queue::serial("enumerator_manager")) {}

std::shared_ptr<kp::fileprovider::Enumerator> EnumeratorManager::enumeratorForContainerItemIdentifier(
    const std::string&, const kp::fileprovider::Request&) {
  throw FpeError::serverUnreachable();
}

void EnumeratorManager::reportFolderEnumerationResponse(const EnumerationResponse&) {}
void EnumeratorManager::reportWorkingSetEnumerationResponse(const EnumerationResponse&) {}
void EnumeratorManager::reportFolderChangeEnumerationResponse(const ChangeEnumerationResponse&) {}
void EnumeratorManager::reportWorkingSetChangeEnumerationResponse(const ChangeEnumerationResponse&) {}
void EnumeratorManager::reportFolderEnumerationError(const EnumerationRequest&, EnumerationError::type) {}
void EnumeratorManager::reportWorkingSetEnumerationError(const EnumerationRequest&, EnumerationError::type) {}
void EnumeratorManager::reportFolderChangeEnumerationError(const ChangeEnumerationRequest&) {}
void EnumeratorManager::reportWorkingSetChangeEnumerationError(const ChangeEnumerationRequest&) {}

}  // namespace kiv::extension
