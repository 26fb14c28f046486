// The File Provider services the extension offers for an item (office co-authoring, iWork
// collaboration, the Marmo enumeration service) and the holders of their managers. Not built
// yet: no item is offered any service.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/fperror.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/foundation/progress.h"

namespace kiv::extension {

class EnumeratorManager;
class IPCManager;
class IWorkManager;

// The office suites' co-authoring service.
class OfficeManager {
 public:
  explicit OfficeManager(std::shared_ptr<IPCManager> ipcManager) : ipcManager_(std::move(ipcManager)) {}
  const std::shared_ptr<IPCManager>& ipcManager() const { return ipcManager_; }

  // Whether the sync application declares the item fit for co-authoring (its ajaxCheckFile
  // answers 0). Never throws: every failure is logged and reads as false.
  bool isCoauthoringSupported(const std::string& itemIdentifier);

 private:
  const std::shared_ptr<IPCManager> ipcManager_;
};

// The enumeration service of the control tool and the outside test client.
class MarmoManager {
 public:
  explicit MarmoManager(std::shared_ptr<EnumeratorManager> enumeratorManager)
      : enumeratorManager_(std::move(enumeratorManager)) {}
  const std::shared_ptr<EnumeratorManager>& enumeratorManager() const { return enumeratorManager_; }

 private:
  const std::shared_ptr<EnumeratorManager> enumeratorManager_;
};

// One service offered for an item, by its name.
struct ServiceSource {
  std::string serviceName;
};

// Thread-safe; every completion runs exactly once.
class ServicesManager {
 public:
  using ServiceSourcesCompletion = std::function<void(std::vector<ServiceSource>, std::optional<FpeError>)>;

  ServicesManager(std::shared_ptr<IWorkManager> iWorkManager, std::shared_ptr<OfficeManager> officeManager,
                  std::shared_ptr<MarmoManager> marmoManager);
  ServicesManager(const ServicesManager&) = delete;
  ServicesManager& operator=(const ServicesManager&) = delete;

  std::shared_ptr<kp::Progress> supportedServiceSources(
      const kp::fileprovider::ItemIdentifier& itemIdentifier,
      const ServiceSourcesCompletion& completionHandler);

 private:
  const std::shared_ptr<IWorkManager> iWorkManager_;
  const std::shared_ptr<OfficeManager> officeManager_;
  const std::shared_ptr<MarmoManager> marmoManager_;
};

}  // namespace kiv::extension
