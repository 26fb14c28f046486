/*
 * Offers the office co-authoring service for one document. The manager hands out a source only for
 * an item that passes its support check. The source opens an anonymous listener for each endpoint
 * it is asked for, and each connection accepted there gets its own service object, built from the
 * source's IPC manager and item identifier.
 */
#include "FileProviderExt/Services/Office/officeservicesource.h"

#include "FileProviderExt/Services/Office/officeservice.h"
#include "FileProviderExt/Services/servicesmanager.h"
#include "FileProviderExt/fpelog.h"

namespace kiv::extension {

std::optional<std::string> OfficeServiceSource::makeListenerEndpoint(
    std::optional<kp::fileprovider::Error>& error) {
  try {
    return makeListenerEndpoint().text();
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Could not make a co-authoring listener: " << e.what();
    // The caller gets this one error whatever was thrown; the exception's own text goes only to
    // the log.
    const auto unreachable = FpeError::serverUnreachable();
    error = kp::fileprovider::Error{unreachable.domain(), unreachable.code(), unreachable.what()};
    return std::nullopt;
  }
}

kp::xpc::Endpoint OfficeServiceSource::makeListenerEndpoint() {
  auto listener = kp::xpc::Listener::anonymous();
  // The listener keeps its source: the framework may drop the source once it has the endpoint.
  listener->setDelegate([source = shared_from_this()](const kp::xpc::ConnectionPtr& connection) {
    return source->shouldAcceptNewConnection(connection);
  });
  // Resumed last, so the first connection already finds the delegate.
  listener->resume();
  return listener->endpoint();
}

bool OfficeServiceSource::shouldAcceptNewConnection(const kp::xpc::ConnectionPtr& connection) {
  connection->setExportedInterface(kp::xpc::OfficeServiceProtocol::interface());
  connection->setExportedObject(
      kp::xpc::exportOfficeService(std::make_shared<OfficeService>(ipcManager_, itemIdentifier_)));
  // The interface and object must be in place before messages start to flow.
  connection->resume();
  return true;
}

std::shared_ptr<ServiceSource> OfficeManager::serviceSource(const std::string& itemIdentifier) {
  if (!isCoauthoringSupported(itemIdentifier)) {
    return nullptr;
  }
  return std::make_shared<OfficeServiceSource>(kp::xpc::kOfficeServiceName, ipcManager_, itemIdentifier);
}

}  // namespace kiv::extension
