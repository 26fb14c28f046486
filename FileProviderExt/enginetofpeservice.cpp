/*
 * Receives the sync application's results on a Thrift server and passes them to a delegate on the
 * global queue. start() joins the parts: a handler that holds the delegate weakly, a processor
 * around it, and the ThriftService that runs both. Each call copies its arguments into a closure
 * and returns, so the peer's reply does not wait for the delegate.
 */
#include "FileProviderExt/enginetofpeservice.h"

#include <utility>

#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/thriftservice.h"
#include "platform/dispatch/queue.h"
#include "shell_constants.h"

namespace kiv::extension {

EngineToFpeServiceHandler::EngineToFpeServiceHandler(std::weak_ptr<EngineToFpeDelegate> delegate)
    : delegate_(std::move(delegate)) {}

void EngineToFpeServiceHandler::notifyDelegate(const char* operation,
                                               std::function<void(EngineToFpeDelegate&)> execute) {
  // weak_from_this() works only for a handler owned by a shared_ptr, as start() makes it;
  // otherwise each call would be ignored. The operation is kept as a bare pointer, so it must be a
  // string literal.
  kp::dispatch::Queue::global().async([weakSelf = weak_from_this(), operation, execute = std::move(execute)] {
    // Both locks last until the block ends, so neither object can be destroyed while execute runs.
    auto self = weakSelf.lock();
    auto delegate = self ? self->delegate_.lock() : nullptr;
    if (!delegate) {
      KIVFP_LOG_WARNING << "Ignoring " << operation;
      return;
    }
    execute(*delegate);
  });
}

void EngineToFpeServiceHandler::returnSearch(const int32_t requestId,
                                             const ResolvedSearchResults& searchResults) {
  // Captured by value because the references end with this call, before the block runs.
  notifyDelegate("returnSearch(_:searchResults:)",
                 [=](EngineToFpeDelegate& d) { d.returnSearch(requestId, searchResults); });
}

void EngineToFpeServiceHandler::returnEnsureItemExistsForSearch(const int64_t requestId, const int32_t code) {
  notifyDelegate("returnEnsureItemExists(forSearch:code:)",
                 [=](EngineToFpeDelegate& d) { d.returnEnsureItemExistsForSearch(requestId, code); });
}

void EngineToFpeServiceHandler::returnThumbnail(const std::string& requestID, const FileInfo& itemID,
                                                const int64_t size, const ThumbnailResponse& thumbnail) {
  notifyDelegate("returnThumbnail(_:itemID:size:thumbnail:)",
                 [=](EngineToFpeDelegate& d) { d.returnThumbnail(requestID, itemID, size, thumbnail); });
}

std::unique_ptr<EngineToFpeService> EngineToFpeService::start(std::weak_ptr<EngineToFpeDelegate> delegate,
                                                              const std::string& domainDisplayName) {
  auto handler = std::make_shared<EngineToFpeServiceHandler>(std::move(delegate));
  auto service = ThriftService::start(g_shell_constants.EngineToFpePipeName, domainDisplayName,
                                      std::make_shared<SyncToShellProcessor>(handler));
  if (!service) {
    return nullptr;
  }
  // The constructor is private and out of reach for std::make_unique, hence the plain new.
  return std::unique_ptr<EngineToFpeService>(new EngineToFpeService(std::move(service)));
}

EngineToFpeService::EngineToFpeService(std::shared_ptr<ThriftService> service)
    : service_(std::move(service)) {}

EngineToFpeService::~EngineToFpeService() {
  stop();
}

// The destructor calls this again after an explicit stop. Blocks already queued are not cancelled.
void EngineToFpeService::stop() {
  service_->stop();
}

}  // namespace kiv::extension
