/*
 * Lists a container through the extension's enumerators and answers one XPC call with the
 * complete, encoded listing. A call moves to the global queue, checks the identifier, gets an
 * enumerator from the manager and starts an Enumeration, which reads a page, adds it to its
 * listing and asks for the next until none is named or an error ends it. Every page has an
 * observer of its own that gathers items under a mutex and hands the result back on the global
 * queue. The service source publishes this on an anonymous listener that ends with its first
 * connection or when left unused.
 */
#include "FileProviderExt/Services/Marmo/marmoservice.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "FileProviderExt/enumeratormanager.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fpeutils.h"
#include "platform/dispatch/queue.h"
#include "shared/mac/overrides.h"
#include "shared/threads/mutex.h"

namespace kiv::extension {

namespace {

namespace fp = kp::fileprovider;
namespace xpc = kp::xpc;

// Marks the service's own errors. Errors of the enumerators keep their own domain through toXpc,
// so a client can tell the two kinds apart.
constexpr char kEnumerationErrorDomain[] = "com.kiv.desktop.kivfileprovider.EnumerationError";
// An identifier is an inode number or a container's name; anything longer is no identifier.
constexpr std::size_t kMaxIdentifierBytes = 1024;

xpc::Error toXpc(const FpeError& error) {
  return xpc::Error{error.domain(), error.code(), error.userInfo()};
}

// This kind of error has no user info of its own, so its description travels under the key from
// which NSError takes its localized description.
xpc::Error toXpc(const fp::Error& error) {
  return xpc::Error{error.domain, error.code, {{"NSLocalizedDescription", error.description}}};
}

// The service's observer of one page: joins the items of the page's didEnumerateItems calls and
// ends the page once, at the first finishing call (a second one is ignored). One released
// unfinished ends its page with -1004, so that a call never waits for nothing.
class EnumerationObserver final : public fp::EnumerationObserver {
 public:
  using Enumerate = std::function<void(const std::vector<fp::ItemPtr>&)>;
  using Finish = std::function<void(const std::optional<fp::Page>&)>;
  using Error = std::function<void(const fp::Error&)>;

  EnumerationObserver(Enumerate enumerate, Finish finish, Error error)
      : enumerate_(std::move(enumerate)), finish_(std::move(finish)), error_(std::move(error)) {}
  // Runs on whichever thread drops the last reference. The callback it makes only packs up the
  // result, and the caller's reply follows on the global queue.
  ~EnumerationObserver() override {
    if (!finished_.exchange(true)) {
      error_(fp::Error{fp::kFileProviderErrorDomain, fp::code::kServerUnreachable,
                       "the enumerator released the page unfinished"});
    }
  }

  void didEnumerateItems(const std::vector<fp::ItemPtr>& items) override {
    if (!finished_) {
      enumerate_(items);
    }
  }
  void finishEnumeratingUpToPage(const std::optional<fp::Page>& nextPage) override {
    // exchange sets the flag and returns its old value in one step, so of two finishing calls on
    // different threads just one sees false and goes on.
    if (!finished_.exchange(true)) {
      finish_(nextPage);
    }
  }
  void finishEnumeratingWithError(const fp::Error& error) override {
    if (!finished_.exchange(true)) {
      error_(error);
    }
  }
  std::string description() const override { return "<Marmo enumeration observer>"; }

 private:
  const Enumerate enumerate_;
  const Finish finish_;
  const Error error_;
  std::atomic<bool> finished_{false};
};

// The outcome of one page. A set error means failure, and items gathered before it may still be
// present; with neither an error nor a next page, the listing is complete.
struct PageResult {
  std::vector<fp::ItemPtr> items;
  std::optional<fp::Page> nextPage;
  std::optional<fp::Error> error;
};

// Asks the enumerator for one page; `done` runs once, on the global queue.
void enumeratePage(const std::shared_ptr<fp::Enumerator>& enumerator, const fp::Page& page,
                   std::function<void(PageResult)> done) {
  struct Gathered {
    Mutex mutex;  // the enumerator may call from any thread
    std::vector<fp::ItemPtr> items KIV_GUARDED_BY(mutex);
  };
  // Shared, because the enumerator may answer after enumeratePage has returned; the observer's
  // callbacks keep it alive until then.
  auto gathered = std::make_shared<Gathered>();
  auto end = [gathered, done](std::optional<fp::Page> next, std::optional<fp::Error> error) {
    PageResult result;
    {
      MutexLock lock(gathered->mutex);
      // The items can be moved out because the observer lets a page end only once.
      result.items = std::move(gathered->items);
    }
    result.nextPage = std::move(next);
    result.error = std::move(error);
    // The hop gives the next page a fresh stack. An enumerator that answers inside enumerateItems
    // would otherwise nest read and take one level deeper with each page of a long listing.
    kp::dispatch::Queue::global().async(
        [done, result = std::move(result)]() mutable { done(std::move(result)); });
  };
  // Nothing here keeps a reference to the observer. If the enumerator lets go of it unfinished,
  // its destructor runs and ends the page.
  enumerator->enumerateItems(std::make_shared<EnumerationObserver>(
                                 [gathered](const std::vector<fp::ItemPtr>& items) {
                                   MutexLock lock(gathered->mutex);
                                   gathered->items.insert(gathered->items.end(), items.begin(), items.end());
                                 },
                                 [end](const std::optional<fp::Page>& next) { end(next, std::nullopt); },
                                 [end](const fp::Error& error) { end(std::nullopt, error); }),
                             page);
}

// One call: its enumerator, its counters and pages, until the reply.
class Enumeration : public std::enable_shared_from_this<Enumeration> {
 public:
  Enumeration(std::shared_ptr<fp::Enumerator> enumerator,
              xpc::MarmoServiceProtocol::EnumerationCompletion reply)
      : enumerator_(std::move(enumerator)), reply_(std::move(reply)) {}

  void read(const fp::Page& page) {
    // The captured self is what keeps the Enumeration alive between pages, so the object must be
    // owned by a shared_ptr before read is called. The page is copied because the reference may
    // point into a PageResult that take destroys on return.
    enumeratePage(enumerator_, page, [self = shared_from_this(), page](PageResult result) {
      self->take(page, std::move(result));
    });
  }

 private:
  // Each pass ends in one of three ways: an error reply, a request for the next page, or the
  // finished document. For 450 items in pages of 200, the totals after the passes are 200 in 1
  // page, 400 in 2 and 450 in 3, and the third pass replies.
  void take(const fp::Page& requested, PageResult result) {
    if (result.error) {
      reply_(std::nullopt, toXpc(*result.error));
      return;
    }
    // An empty page adds nothing to either total, so an empty folder gives 0 items in 0 pages. Its
    // next page, if it names one, is still followed.
    if (!result.items.empty()) {
      marmo::PagedItems paged;
      // The marker is that of the page asked for, not of the one that follows it, so the first
      // page is numbered 0.
      paged.page = FpeUtils::convertPageToPageMarker(requested);
      for (const auto& item : result.items) {
        const std::string identifier = item->itemIdentifier();
        const auto inodeId = FpeUtils::convertItemIdtoInodeId(identifier);
        // One identifier that gives no inode fails the whole call, even when earlier pages were
        // fine. Returning here also keeps the next page from being requested and a second reply
        // from being sent.
        if (!inodeId) {
          KIVFP_LOG_ERROR << "Couldn't convert itemIdentifier '" << identifier << "' into a valid inodeId";
          reply_(std::nullopt,
                 MarmoService::toXpcError(marmo::EnumerationError::invalidItemIdentifier(
                     "Failed to convert the itemIdentifier '" + identifier + "' into a valid inodeId")));
          return;
        }
        paged.items.push_back(marmo::Item{*inodeId, item->filename()});
      }
      paged.itemCount = paged.items.size();
      listing_.totalItems += paged.itemCount;
      listing_.totalPages += 1;
      listing_.pages.push_back(std::move(paged));
    }
    if (result.nextPage) {
      read(*result.nextPage);
      return;
    }
    reply_(marmo::encode(listing_), std::nullopt);
  }

  const std::shared_ptr<fp::Enumerator> enumerator_;
  const xpc::MarmoServiceProtocol::EnumerationCompletion reply_;
  // Needs no lock: the next page is requested only after the present one has been added, so the
  // steps follow one another even when they run on different threads.
  marmo::EnumeratedItems listing_;  // touched by one step at a time
};

}  // namespace

// The numeric value of the kind becomes the error code, so renumbering the kinds changes what
// clients see. The message goes under both keys, for readers of either.
xpc::Error MarmoService::toXpcError(const marmo::EnumerationError& error) {
  return xpc::Error{kEnumerationErrorDomain,
                    static_cast<std::int64_t>(error.kind),
                    {{"message", error.message}, {"NSLocalizedDescription", error.message}}};
}

void MarmoService::enumerateItemsForContainer(const std::string& itemIdentifier,
                                              EnumerationCompletion completion) {
  // Captures the manager and not the service, so a call already queued can finish after the
  // service object is gone.
  kp::dispatch::Queue::global().async([manager = enumeratorManager_, itemIdentifier, completion] {
    // An identifier of 1024 bytes passes and one of 1025 does not. A zero byte is refused as well,
    // since a std::string can carry one inside. The reply repeats at most 64 bytes of the text, so
    // an oversized identifier is not sent back whole.
    if (itemIdentifier.empty() || itemIdentifier.size() > kMaxIdentifierBytes ||
        itemIdentifier.find('\0') != std::string::npos) {
      completion(std::nullopt, toXpcError(marmo::EnumerationError::invalidItemIdentifier(
                                   "Failed to convert the itemIdentifier '" + itemIdentifier.substr(0, 64) +
                                   "' into a valid inodeId")));
      return;
    }
    std::shared_ptr<fp::Enumerator> enumerator;
    // A container without an enumerator is reported by an exception, whose domain and code reach
    // the caller unchanged; the trash, for example, gives NSCocoaErrorDomain 3328.
    try {
      enumerator = manager->enumeratorForContainerItemIdentifier(itemIdentifier, fp::Request{});
    } catch (const FpeError& error) {
      completion(std::nullopt, toXpc(error));
      return;
    }
    std::make_shared<Enumeration>(std::move(enumerator), completion)->read(fp::initialPageSortedByDate());
  });
}

bool isMarmoServiceEnabled() {
  // Starting from "false" leaves the service off when the key is missing or its value is not text.
  // The comparison is exact, so "True" and "1" do not switch it on.
  std::string enabled = "false";
  GenericOverrideParam<std::string> param("FpeMarmoServiceEnabledOverride",
                                          [&](const std::string& value) { enabled = value; });
  applyOverridesFromSandboxedPlist({&param});
  return enabled == "true";
}

std::optional<std::string> MarmoServiceSource::makeListenerEndpoint(std::optional<fp::Error>& error) {
  std::shared_ptr<xpc::Listener> listener;
  try {
    listener = xpc::Listener::anonymous();
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Cannot make a listener for " << serviceName_ << ": " << e.what();
    error = fp::Error{xpc::kCocoaErrorDomain, xpc::kConnectionInvalid, e.what()};
    return std::nullopt;
  }
  // The listener stores the delegate, so a strong reference captured in it would form a cycle and
  // keep the listener alive for good.
  const std::weak_ptr<xpc::Listener> weak = listener;
  // Shared by the delegate and the timer, which both run after this function has returned and
  // possibly on different threads.
  auto used = std::make_shared<std::atomic<bool>>(false);
  listener->setDelegate([weak, used, manager = enumeratorManager_](const xpc::ConnectionPtr& connection) {
    // Set first, so that the timer leaves the listener alone once a connection has been taken.
    used->store(true);
    connection->setExportedInterface(xpc::MarmoServiceProtocol::interface());
    connection->setExportedObject(xpc::exportMarmoService(std::make_shared<MarmoService>(manager)));
    // The end of the connection takes the listener with it, so the endpoint cannot be used again
    // afterwards.
    connection->setInvalidationHandler([weak] {
      if (const auto listener = weak.lock()) {
        listener->invalidate();
      }
    });
    // Comes last, because messages may be delivered from here on and need the interface, the
    // object and the handler in place. The listener below is likewise resumed only after its
    // delegate is set.
    connection->resume();
    return true;
  });
  listener->resume();
  // Does nothing if the listener is already gone or has had a connection; a connection still open
  // after the lifetime is not cut off.
  kp::dispatch::Queue::global().asyncAfter(kUnusedEndpointLifetime, [weak, used] {
    if (const auto listener = weak.lock(); listener && !used->load()) {
      listener->invalidate();
    }
  });
  return listener->endpoint().text();
}

}  // namespace kiv::extension
