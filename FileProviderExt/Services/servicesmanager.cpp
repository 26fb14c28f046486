/*
 * Gathers the service sources that can be offered for one item and passes them to the completion
 * handler before returning. At most one document source comes first, from the iWork or the office
 * manager, and the Marmo source follows when that service is enabled. A manager that is null adds
 * nothing, and no state is kept between requests.
 */
#include "FileProviderExt/Services/servicesmanager.h"

#include <utility>

#include "FileProviderExt/IWorkUtils/iworkmanager.h"
#include "FileProviderExt/Services/Marmo/marmoservice.h"
#include "FileProviderExt/fpelog.h"
#include "platform/xpc/protocols.h"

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
  auto progress = std::make_shared<kp::Progress>();
  std::shared_ptr<ServiceSource> source;
  try {
    source = iWorkManager_ ? iWorkManager_->serviceSource(itemIdentifier) : nullptr;
  } catch (const FpeError& error) {
    KIVFP_LOG_WARNING << "Failed to get service source for " << itemIdentifier << ": " << error.what();
    // A failed iWork lookup ends the request: the other managers are not asked, and the return
    // keeps the handler from being called a second time below.
    completionHandler(std::nullopt, error);
    return progress;
  }
  // The iWork source wins; the office one is looked for only without it.
  if (!source && officeManager_) {
    source = officeManager_->serviceSource(itemIdentifier);
  }
  std::vector<std::shared_ptr<ServiceSource>> sources;
  if (source) {
    sources.push_back(std::move(source));
  }
  if (marmoManager_ && isMarmoServiceEnabled()) {
    sources.push_back(
        std::make_shared<MarmoServiceSource>(kp::xpc::kMarmoServiceName, marmoManager_->enumeratorManager()));
  }
  // Having nothing to offer is no error: the handler then gets neither a list nor an error, so
  // callers must not expect an empty list.
  if (sources.empty()) {
    completionHandler(std::nullopt, std::nullopt);
  } else {
    completionHandler(std::move(sources), std::nullopt);
  }
  return progress;
}

}  // namespace kiv::extension
