#include "FileProviderExt/Services/servicesmanager.h"

#include <utility>

#include "FileProviderExt/fpelog.h"

namespace kiv::extension {

ServicesManager::ServicesManager(std::shared_ptr<IWorkManager> iWorkManager,
                                 std::shared_ptr<OfficeManager> officeManager,
                                 std::shared_ptr<MarmoManager> marmoManager)
    : iWorkManager_(std::move(iWorkManager)),
      officeManager_(std::move(officeManager)),
      marmoManager_(std::move(marmoManager)) {}

std::shared_ptr<kp::Progress> ServicesManager::supportedServiceSources(
    const kp::fileprovider::ItemIdentifier& itemIdentifier,
    const ServiceSourcesCompletion& completionHandler) {
  auto progress = std::make_shared<kp::Progress>(1);
  KIVFP_LOG_DEBUG << "No service sources for " << itemIdentifier;
  completionHandler({}, std::nullopt);
  progress->setCompletedUnitCount(1);
  return progress;
}

}  // namespace kiv::extension
