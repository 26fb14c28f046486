/*
 * Carries enumeration requests from the framework's observers to the engine and turns failures
 * into framework errors. engineClientOrFinish yields a client or ends the observer, pageRequest
 * and changesRequest fill in the request, and registerAndSend registers it with the manager before
 * sending it. Pages and changes differ mainly in their observer type, so each pair of overloads
 * forwards to one template. Exceptions caught on the way pass through frameworkErrorOf. An
 * observer must be ended once, so a null client, or a withdrawal that finds nothing, means that it
 * has been ended already.
 */
#include "FileProviderExt/basefileproviderenumerator.h"

#include <sstream>
#include <utility>

#include "FileProviderExt/enumeratormanager.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fperror.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/ipcmanager.h"
#include "shared/mac/overrides.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

// The override of `key` when config.plist holds one of at least 1; 0 otherwise.
std::int64_t sizeOverride(const char* key) {
  // Stays 0 when the callback does not run, and a stored 0 or -5 is turned into 0 as well, so
  // callers need a single test for a usable override.
  std::int64_t value = 0;
  GenericOverrideParam<std::int64_t> param(key, [&](const std::int64_t& stored) { value = stored; });
  applyOverridesFromSandboxedPlist({&param});
  return value >= 1 ? value : 0;
}

}  // namespace

BaseFileProviderEnumerator::BaseFileProviderEnumerator(
    fp::ItemIdentifier enumeratedItemIdentifier, std::shared_ptr<IPCManager> ipcManager,
    std::int64_t defaultPageSize, std::int64_t defaultBatchSize,
    std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory, bool enumeratedItemIsIWorkFile)
    : enumeratedItemIdentifier_(std::move(enumeratedItemIdentifier)),
      ipcManager_(std::move(ipcManager)),
      defaultPageSize_(defaultPageSize),
      defaultBatchSize_(defaultBatchSize),
      fileProviderItemFactory_(std::move(fileProviderItemFactory)),
      enumeratedItemIsIWorkFile_(enumeratedItemIsIWorkFile) {}

// An override of 50 wins over a suggestion of 500; without the override 500 is returned, and
// without either the default given at construction.
std::int64_t BaseFileProviderEnumerator::getPageSize(const fp::EnumerationObserver& observer) const {
  if (const auto value = sizeOverride("FpeEnumerationPageSizeOverride"); value >= 1) {
    KIVFP_LOG_DEBUG << "Found a valid page size override, using " << value << " items as the page size";
    return value;
  }
  if (const auto suggested = observer.suggestedPageSize()) {
    KIVFP_LOG_DEBUG << "System provided a suggested page size of " << *suggested << " items";
    return *suggested;
  }
  KIVFP_LOG_WARNING << "System did not provide a suggested page size, using " << defaultPageSize_
                    << " items as a default";
  return defaultPageSize_;
}

// Same order as getPageSize but with a key of its own, so overriding one size leaves the other
// alone.
std::int64_t BaseFileProviderEnumerator::getBatchSize(const fp::ChangeObserver& observer) const {
  if (const auto value = sizeOverride("FpeEnumerationBatchSizeOverride"); value >= 1) {
    KIVFP_LOG_DEBUG << "Found a valid batch size override, using " << value << " items as the batch size";
    return value;
  }
  if (const auto suggested = observer.suggestedBatchSize()) {
    KIVFP_LOG_DEBUG << "System provided a suggested batch size of " << *suggested << " items";
    return *suggested;
  }
  KIVFP_LOG_WARNING << "System did not provide a suggested batch size, using " << defaultBatchSize_
                    << " items as a default";
  return defaultBatchSize_;
}

// The caller waits while the IPC manager's queue runs the lookup, so this must not be called from
// work that queue is itself waiting for.
std::shared_ptr<TarnelIPC> BaseFileProviderEnumerator::engineClient() const {
  return ipcManager_->queue().syncValue([&] { return ipcManager_->getFpeToTarnelClient(); });
}

namespace {

// Null tells the caller to return at once: the observer has had its error and must not be finished
// again.
template <class Observer>
std::shared_ptr<TarnelIPC> clientOrFinish(const BaseFileProviderEnumerator& base, Observer& observer) {
  try {
    return base.engineClient();
  } catch (...) {
    KIVFP_LOG_ERROR << "Error: " << errorText(std::current_exception());
    observer.finishEnumeratingWithError(frameworkErrorOf(std::current_exception()));
    return nullptr;
  }
}

// `withdraw` decides who ends the observer. True means the registration was still there, so no
// answer will claim it and the error is delivered here; false means an answer took it first.
// `failed` runs before that and in both cases.
template <class Observer>
void sendOrEnd(Observer& observer, const std::function<void()>& send, const std::function<bool()>& withdraw,
               const std::function<void(const std::exception_ptr&)>& failed) {
  try {
    send();
  } catch (...) {
    const auto error = std::current_exception();
    // `failed` is optional, and calling an empty std::function would throw out of this handler.
    if (failed) {
      failed(error);
    }
    KIVFP_LOG_ERROR << "Error: " << errorText(error);
    if (withdraw()) {
      observer.finishEnumeratingWithError(frameworkErrorOf(error));
    }
  }
}

}  // namespace

std::shared_ptr<TarnelIPC> BaseFileProviderEnumerator::engineClientOrFinish(
    fp::EnumerationObserver& observer) const {
  return clientOrFinish(*this, observer);
}

std::shared_ptr<TarnelIPC> BaseFileProviderEnumerator::engineClientOrFinish(
    fp::ChangeObserver& observer) const {
  return clientOrFinish(*this, observer);
}

namespace {

// Registration comes before sending because the answer may arrive before `send` returns, and it
// has to find its entry. `send` and `failed` run outside the manager's queue; `registered` and
// `withdraw` run on it, which keeps the claim by an answer and the withdrawal from overlapping.
template <class Observer>
void registerAndSendTo(EnumeratorManager& manager, Observer& observer, bool changes,
                       const std::function<bool()>& registered, const std::function<void()>& send,
                       const std::function<bool()>& withdraw,
                       const std::function<void(const std::exception_ptr&)>& failed) {
  // After a refusal neither `send` nor `withdraw` is called, so the request already pending keeps
  // its registration.
  if (!manager.onQueue(registered)) {
    observer.finishEnumeratingWithError(
        frameworkErrorOf(EnumeratorManager::overlappingRequestError(changes)));
    return;
  }
  // An answer that came first has ended the observer already.
  sendOrEnd(
      observer, send, [&] { return manager.onQueue(withdraw); }, failed);
}

}  // namespace

void registerAndSend(EnumeratorManager& manager, fp::EnumerationObserver& observer,
                     const std::function<bool()>& registered, const std::function<void()>& send,
                     const std::function<bool()>& withdraw,
                     const std::function<void(const std::exception_ptr&)>& failed) {
  // `false` makes an overlap be reported as one of page requests; the change overload passes
  // `true`.
  registerAndSendTo(manager, observer, false, registered, send, withdraw, failed);
}

void registerAndSend(EnumeratorManager& manager, fp::ChangeObserver& observer,
                     const std::function<bool()>& registered, const std::function<void()>& send,
                     const std::function<bool()>& withdraw,
                     const std::function<void(const std::exception_ptr&)>& failed) {
  registerAndSendTo(manager, observer, true, registered, send, withdraw, failed);
}

// Each path calls `completion` once. The successful call stands outside the try block, so an
// exception thrown by `completion` is not mistaken for a failure of `ask` and answered a second
// time.
void completeWithSyncAnchor(const std::function<std::int64_t()>& ask,
                            const std::function<void(std::optional<fp::SyncAnchor>)>& completion,
                            const std::string& of) {
  std::int64_t anchor = 0;
  try {
    anchor = ask();
  } catch (...) {
    KIVFP_LOG_ERROR << "Error: " << errorText(std::current_exception());
    completion(std::nullopt);
    return;
  }
  // Zero is a valid anchor and is passed on; -1 is refused.
  if (anchor < 0) {
    KIVFP_LOG_ERROR << "Error: negative sync anchor " << anchor << " of " << of;
    completion(std::nullopt);
    return;
  }
  KIVFP_LOG_INFO << "currSyncAnchor: " << anchor << " of " << of;
  completion(anchorData(anchor));
}

EnumerationRequest BaseFileProviderEnumerator::pageRequest(std::int64_t folderInodeId,
                                                           std::int64_t pageMarker,
                                                           const std::string& enumeratorIdentifier,
                                                           const fp::EnumerationObserver& observer) const {
  EnumerationRequest request;
  // The Thrift setters also mark an optional field as present. Assigning such a field directly
  // would leave it out of the message.
  request.__set_folderInodeId(folderInodeId);
  request.__set_pageMarker(pageMarker);
  request.__set_suggestedPageSize(getPageSize(observer));
  request.__set_enumeratorIdentifier(enumeratorIdentifier);
  return request;
}

// `syncAnchor` is the plain number; anchorValue gets it from the framework's bytes.
ChangeEnumerationRequest BaseFileProviderEnumerator::changesRequest(
    std::int64_t folderInodeId, std::int64_t syncAnchor, const std::string& enumeratorIdentifier,
    const fp::ChangeObserver& observer) const {
  ChangeEnumerationRequest request;
  request.__set_folderInodeId(folderInodeId);
  request.__set_syncAnchor(syncAnchor);
  request.__set_suggestedBatchSize(getBatchSize(observer));
  request.__set_enumeratorIdentifier(enumeratorIdentifier);
  return request;
}

std::string BaseFileProviderEnumerator::description() const {
  std::ostringstream out;
  // The address tells apart two enumerators of the same container.
  out << "<BaseFileProviderEnumerator: " << static_cast<const void*>(this) << ", "
      << enumeratedItemIdentifier_ << ">";
  return out.str();
}

fp::Error frameworkErrorOf(const FpeError& error) {
  return fp::Error{error.domain(), error.code(), error.what()};
}

// Rethrowing is the way to get the type back from the pointer, which must not be null. An FpeError
// keeps its domain and code, another std::exception keeps only its text under kServerUnreachable,
// and anything else gets the stock serverUnreachable() error.
fp::Error frameworkErrorOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FpeError& e) {
    return frameworkErrorOf(e);
  } catch (const std::exception& e) {
    return fp::Error{fp::kFileProviderErrorDomain, fp::code::kServerUnreachable, e.what()};
  } catch (...) {
    return frameworkErrorOf(FpeError::serverUnreachable());
  }
}

// Anchors share the byte format of page markers, and anchorValue has to stay the inverse of that
// conversion.
fp::SyncAnchor anchorData(std::int64_t anchor) {
  return FpeUtils::convertPageMarkerToPage(anchor);
}

// Bytes 02 01 followed by six zeros give 2 + (1 << 8) = 258. Empty data gives 0, and bytes after
// the eighth are ignored.
std::int64_t anchorValue(const fp::SyncAnchor& anchor) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < anchor.size() && i < sizeof(bits); ++i) {
    // Going through unsigned char matters where char is signed: a byte of 0xFF would otherwise
    // widen to all ones and overwrite the higher bytes.
    bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(anchor[i])) << (8 * i);
  }
  return static_cast<std::int64_t>(bits);
}

}  // namespace kiv::extension
