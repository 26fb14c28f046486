// The File Provider services the extension offers for an item: the iWork collaboration service
// for iWork documents, else the office co-authoring service for documents the sync application
// declares fit for it, and the Marmo enumeration service for every item while config.plist
// switches it on; and the holders of their managers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/fperror.h"
#include "platform/fileprovider/extension.h"
#include "platform/foundation/progress.h"

namespace kiv::extension {

class EnumeratorManager;
class IPCManager;
class IWorkManager;

using ServiceSource = kp::fileprovider::ServiceSource;

// The office suites' co-authoring service.
class OfficeManager {
 public:
  explicit OfficeManager(std::shared_ptr<IPCManager> ipcManager) : ipcManager_(std::move(ipcManager)) {}
  const std::shared_ptr<IPCManager>& ipcManager() const { return ipcManager_; }

  // Whether the sync application declares the item fit for co-authoring (its ajaxCheckFile
  // answers 0). Never throws: every failure is logged and reads as false.
  bool isCoauthoringSupported(const std::string& itemIdentifier);
  // The co-authoring service's source for the item, or none when the item is not fit for it.
  std::shared_ptr<ServiceSource> serviceSource(const std::string& itemIdentifier);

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

// Thread-safe; holds nothing that changes.
class ServicesManager {
 public:
  // The sources, or none (never an empty list) when the item is offered no service.
  using ServiceSourcesCompletion = std::function<void(
      std::optional<std::vector<std::shared_ptr<ServiceSource>>>, std::optional<FpeError>)>;

  ServicesManager(std::shared_ptr<IWorkManager> iWorkManager, std::shared_ptr<OfficeManager> officeManager,
                  std::shared_ptr<MarmoManager> marmoManager);
  ServicesManager(const ServicesManager&) = delete;
  ServicesManager& operator=(const ServicesManager&) = delete;

  // Calls the completion exactly once, before it returns; the progress is never updated.
  std::shared_ptr<kp::Progress> supportedServiceSources(
      const kp::fileprovider::ItemIdentifier& itemIdentifier,
      const ServiceSourcesCompletion& completionHandler);

 private:
  const std::shared_ptr<IWorkManager> iWorkManager_;
  const std::shared_ptr<OfficeManager> officeManager_;
  const std::shared_ptr<MarmoManager> marmoManager_;
};

}  // namespace kiv::extension
