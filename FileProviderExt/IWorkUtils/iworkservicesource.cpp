/*
 * Serves an iWork document over a connection of its own. The source makes an anonymous listener,
 * gets the document from the manager, maps the one to the other and returns the endpoint. When a
 * connection arrives, the document is looked up by its listener and exported through a
 * CollaborationService, which forwards each call to it and converts errors on the way back. The
 * end of a connection removes the mapping and invalidates the listener, so an endpoint is not
 * reusable after that. The mapping belongs to the manager and is reached here only on its queue.
 */
#include "FileProviderExt/IWorkUtils/iworkservicesource.h"

#include <utility>

#include "FileProviderExt/IWorkUtils/collablogtext.h"
#include "FileProviderExt/IWorkUtils/iworkmanager.h"
#include "FileProviderExt/fpelog.h"

namespace kiv::extension {

namespace {

// No error stays no error, so completion handlers can tell success by the empty optional.
std::optional<kp::xpc::Error> toXpc(const std::optional<FpeError>& error) {
  if (!error) {
    return std::nullopt;
  }
  return kp::xpc::Error{error->domain(), error->code(), error->userInfo()};
}

}  // namespace

void CollaborationService::fetchVersionAndCapabilities(VersionCompletion completionHandler) {
  file_->fetchVersionAndCapabilities(
      [&](std::uint64_t version, std::uint64_t capabilities, std::optional<FpeError> error) {
        completionHandler(version, capabilities, toXpc(error));
      });
}

void CollaborationService::setEnvironmentType(std::uint64_t environmentType) {
  file_->setEnvironmentType(environmentType);
}

std::shared_ptr<kp::Progress> CollaborationService::fetchCollaborationToken(
    TokenCompletion completionHandler) {
  return file_->fetchCollaborationToken(
      [handler = std::move(completionHandler)](auto fileProviderIdentifier, auto documentIdentifier,
                                               auto accessToken, auto expirationDate,
                                               std::optional<FpeError> error) {
        handler(std::move(fileProviderIdentifier), std::move(documentIdentifier), std::move(accessToken),
                expirationDate, toXpc(error));
      });
}

std::shared_ptr<kp::Progress> CollaborationService::fetchLatestRevision(ErrorCompletion completionHandler) {
  return file_->fetchLatestRevision(
      [handler = std::move(completionHandler)](std::optional<FpeError> error) { handler(toXpc(error)); });
}

std::shared_ptr<kp::Progress> CollaborationService::refreshSharingState(ErrorCompletion completionHandler) {
  return file_->refreshSharingState(
      [handler = std::move(completionHandler)](std::optional<FpeError> error) { handler(toXpc(error)); });
}

std::shared_ptr<kp::Progress> CollaborationService::fetchPrivacyState(PrivacyCompletion completionHandler) {
  return file_->fetchPrivacyState([handler = std::move(completionHandler)](
                                      bool ownerAllowed, bool userAllowed, std::optional<std::string> url,
                                      std::optional<FpeError> error) {
    handler(ownerAllowed, userAllowed, std::move(url), toXpc(error));
  });
}

void CollaborationService::documentIsInUse(double timeout) {
  file_->documentIsInUse(timeout);
}

void CollaborationService::fetchFileProviderIdentifier(TextCompletion completionHandler) {
  file_->fetchFileProviderIdentifier(
      [&](std::optional<std::string> identifier, std::optional<FpeError> error) {
        completionHandler(std::move(identifier), toXpc(error));
      });
}

void CollaborationService::fetchURLForSharingFile(TextCompletion completionHandler) {
  file_->fetchURLForSharingFile([&](std::optional<std::string> url, std::optional<FpeError> error) {
    completionHandler(std::move(url), toXpc(error));
  });
}

// Turns the exceptions of the overload without arguments into the error parameter, which is left
// untouched on success.
std::optional<std::string> IWorkServiceSource::makeListenerEndpoint(
    std::optional<kp::fileprovider::Error>& error) {
  try {
    return makeListenerEndpoint().text();
  } catch (const FpeError& e) {
    error = kp::fileprovider::Error{e.domain(), e.code(), e.what()};
    return std::nullopt;
  } catch (const std::exception& e) {
    // The listener itself could not be made (its folder or socket).
    KIVFP_LOG_ERROR << "Could not make a collaboration listener: " << e.what();
    // The framework receives a general unreachable error here; the actual reason is found only in
    // the log.
    const auto unreachable = FpeError::serverUnreachable();
    error = kp::fileprovider::Error{unreachable.domain(), unreachable.code(), unreachable.what()};
    return std::nullopt;
  }
}

kp::xpc::Endpoint IWorkServiceSource::makeListenerEndpoint() {
  CollabFileInfo collab;
  collab.__set_fileInfo(fileInfo_);
  try {
    return makeCollabServiceListenerEndpoint(collab);
  } catch (const FpeError& error) {
    // Being offline is reported as an unreachable server, so the caller sees one error for both.
    // Domain and code are compared together because a code has meaning only within its domain; any
    // other error goes on unchanged.
    if (error.domain() == kURLErrorDomain && error.code() == kURLErrorNotConnectedToInternet) {
      throw FpeError::serverUnreachable();
    }
    throw;
  }
}

kp::xpc::Endpoint IWorkServiceSource::makeCollabServiceListenerEndpoint(const CollabFileInfo& fileInfo) {
  KIVFP_LOG_INFO << "makeCollabServiceListenerEndpoint " << describeCollabFileInfo(fileInfo);
  auto listener = kp::xpc::Listener::anonymous();
  std::shared_ptr<IWorkFile> file;
  try {
    // Connecting is allowed and incomplete information is accepted: the service can work with a
    // document that the item factory would refuse.
    file = iWorkManager_->iWorkFileForFileInfo(fileInfo, true, false);
  } catch (const FpeError& error) {
    KIVFP_LOG_ERROR << "Error thrown from iWorkFileForFileInfo: " << error.what();
    // The listener was made before the document was known, so it has to be closed here; no
    // endpoint was handed out yet.
    listener->invalidate();
    throw;
  }
  // The listener keeps its source (the framework may drop it once it has the endpoint) and
  // itself only weakly; the connection layer keeps a resumed listener until it is invalidated.
  listener->setDelegate(
      [source = shared_from_this(),
       weakListener = std::weak_ptr<kp::xpc::Listener>(listener)](const kp::xpc::ConnectionPtr& connection) {
        const auto listener = weakListener.lock();
        return listener && source->shouldAcceptNewConnection(listener, connection);
      });
  KIVFP_LOG_INFO << "makeCollabServiceListenerEndpoint mapping listener: " << listener->endpoint().text()
                 << " to " << file->description();
  // Mapped before resume(), since a connection arriving first would find no document and be turned
  // away.
  iWorkManager_->queue().sync([&] { iWorkManager_->mapListener(listener, file); });
  listener->resume();
  return listener->endpoint();
}

bool IWorkServiceSource::shouldAcceptNewConnection(const std::shared_ptr<kp::xpc::Listener>& listener,
                                                   const kp::xpc::ConnectionPtr& connection) {
  // Only the lookup runs on the queue; the shared pointer it returns keeps the document alive even
  // if the entry is removed right afterwards.
  const auto file =
      iWorkManager_->queue().syncValue([&] { return iWorkManager_->proxyObjectForListener(listener.get()); });
  KIVFP_LOG_INFO << "shouldAcceptNewConnection: found proxy " << (file ? file->description() : "nil")
                 << " for listener " << listener->endpoint().text();
  if (!file) {
    // A listener without its document (its first connection ended) serves nobody.
    return false;
  }
  connection->setExportedInterface(kp::xpc::collaborationProtocol::interface());
  // Each connection gets its own service object, but those of one listener share the same document
  // and therefore its state.
  connection->setExportedObject(kp::xpc::exportCollaboration(std::make_shared<CollaborationService>(file)));
  // The handlers hold listener and manager weakly, so a connection that lingers does not prolong
  // the life of either.
  const std::weak_ptr<kp::xpc::Listener> weakListener = listener;
  const std::weak_ptr<IWorkManager> weakManager = iWorkManager_;
  connection->setInvalidationHandler([weakListener, weakManager] {
    const auto listener = weakListener.lock();
    const auto manager = weakManager.lock();
    // With the listener gone there is no address left to unmap by; its expired entry is dropped at
    // the next sweep.
    if (!listener) {
      return;
    }
    KIVFP_LOG_INFO << "invalidationHandler removing listener " << listener->endpoint().text();
    if (manager) {
      // Unmapped before the listener is invalidated, so a connection that still slips in finds no
      // document and is refused.
      manager->queue().sync([&] { manager->unmapListener(listener.get()); });
    }
    listener->invalidate();
  });
  // An interruption closes the listener but leaves the mapping, which goes when the connection is
  // invalidated or when the listener has expired and is swept.
  connection->setInterruptionHandler([weakListener] {
    if (const auto listener = weakListener.lock()) {
      listener->invalidate();
    }
  });
  // Resumed last, so that no message can arrive before the exported object and both handlers are
  // in place.
  connection->resume();
  return true;
}

}  // namespace kiv::extension
