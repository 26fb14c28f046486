// Start-up, reset and the framework's requests of the principal class.
#include "FileProviderExt/Main/fileproviderextension.h"

#include <algorithm>
#include <atomic>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "FileProviderExt/IWorkUtils/iworkmanager.h"
#include "FileProviderExt/Services/contentfetcher.h"
#include "FileProviderExt/Services/globalprogressobserver.h"
#include "FileProviderExt/Services/materializedsetenumeratorobserver.h"
#include "FileProviderExt/basefileproviderenumerator.h"
#include "FileProviderExt/domainmanager.h"
#include "FileProviderExt/enumeratormanager.h"
#include "FileProviderExt/fileprovideritemfactory.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/localizedtext.h"
#include "FileProviderExt/packagemanager.h"
#include "FileProviderExt/tarnelipc.h"
#include "shared/logging/lumlogging.h"
#include "shared/mac/localizedformat.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

// Receives the File Provider framework's calls for one domain and passes them to managers that the
// constructor builds and wires together. make() then connects the finished object, since the IPC
// manager's delegates need a shared pointer to it. The item operations share one path: log the
// call, wrap the completion in Once, hand it to a manager, and turn an error, thrown or reported,
// into the framework's form. Finder actions and preferences go to the engine through
// tarnelClient() instead. invalidate() runs resetState, which closes the links and takes a new
// identity before it cancels the work still waiting.
constexpr const char* kProductName = "Kiv";
constexpr const char* kNoManagerError = "Could not create an instance of the NSFileProviderManager";
constexpr const char* kNoMaterializedSetObserver =
    "Enumerator object for materialized set could not be created";
// The actions that accept two or more items. An identifier is the main bundle identifier followed
// by one of these suffixes, and performAction refuses a multiple selection for an action not built
// from this table.
constexpr const char* kMultiItemActionSuffixes[] = {
    ".UnmarkForOffline",   ".MarkForOffline",       ".HideContent",    ".AskKivAI",
    ".SummarizeWithKivAI", ".OpenWithClaudeCowork", ".OpenWithCursor", ".OpenWithChatGPT"};

// A fresh identity: a random UUID in its canonical upper-case form.
std::string newInstanceId() {
  std::string text = boost::uuids::to_string(boost::uuids::random_generator()());
  // Boost writes the UUID in lower case. The parameter is an unsigned char because toupper is
  // undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// For log lines: a path /tmp/a is written as Optional(/tmp/a) and a missing one as nil.
std::string describeOptional(const std::optional<std::filesystem::path>& path) {
  return path ? "Optional(" + path->string() + ")" : "nil";
}

std::string describeOptional(const std::optional<fp::ItemVersion>& version) {
  return version ? "Optional(" + describeVersion(*version) + ")" : "nil";
}

// A null item is written as nil, so a request can be logged before anything has checked its item.
std::string describeItem(const fp::ItemPtr& item) {
  if (!item) {
    return "nil";
  }
  return "<item " + item->itemIdentifier() + " in " + item->parentItemIdentifier() + ">";
}

fp::Error toFrameworkError(const FpeError& error) {
  return frameworkError(error);
}

// A missing error stays missing, which is how the completions report success.
std::optional<fp::Error> toFrameworkError(const std::optional<FpeError>& error) {
  return error ? std::optional<fp::Error>(toFrameworkError(*error)) : std::nullopt;
}

// Any failure as the framework gets it: File Provider errors as they are, anything else -1004.
fp::Error toFrameworkError(const std::exception_ptr& failure) {
  try {
    // Rethrowing is the way to get at the type of a stored exception. The pointer must hold one,
    // as it does when taken inside a catch block; rethrowing a null pointer is undefined.
    std::rethrow_exception(failure);
  } catch (const FpeError& e) {
    // Caught ahead of the general handlers so that the error keeps its own domain and code.
    return toFrameworkError(e);
  } catch (const std::exception& e) {
    // The exception's own text goes along with the general code, so the cause can still be read
    // from the error.
    return fp::Error{fp::kFileProviderErrorDomain, fp::code::kServerUnreachable, e.what()};
  } catch (...) {
    return toFrameworkError(FpeError::serverUnreachable());
  }
}

std::string describe(const std::exception& e) {
  return e.what();
}

// A completion that runs once whatever calls it: a second answer is logged and dropped, so that
// a manager that answers twice cannot hand the framework two results.
template <class... Args>
class Once {
 public:
  // Copies share one State through the pointer. The copy inside a manager's callback and the one
  // in the request method's catch block therefore agree on whether an answer was given.
  Once(const char* operation, std::function<void(Args...)> completion)
      : state_(std::make_shared<State>(operation, std::move(completion))) {}
  void operator()(Args... args) const {
    // The exchange sets the flag and returns its old value in one step, so if two threads answer
    // at once, one of them reads false and goes on while the other is dropped.
    if (state_->done.exchange(true)) {
      KIVFP_LOG_ERROR << "Dropping a second answer to " << state_->operation;
      return;
    }
    // The flag is already set here. If the completion throws back through the manager, the request
    // method's catch block sees done() and does not call it a second time.
    state_->completion(std::forward<Args>(args)...);
  }
  // Lets a catch block tell a manager that threw before answering from one that answered first and
  // then threw.
  bool done() const { return state_->done.load(); }

 private:
  struct State {
    State(const char* op, std::function<void(Args...)> f) : operation(op), completion(std::move(f)) {}
    // Just the pointer is kept, so the text must outlive every copy; the callers pass string
    // literals.
    const char* operation;
    std::function<void(Args...)> completion;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

// Stops the process as the runtime does for a fatal error: the report on standard error and in
// the log, then a non-zero exit without running other threads' or static destructors.
[[noreturn]] void fatalError(const char* message) {
  KIVFP_LOG_ERROR << "Fatal error: " << message;
  // _Exit runs no destructors or exit handlers, so the logger is shut down by hand after the
  // message is logged, and standard error is flushed below for the same reason.
  kp::kivlogger::KivLoggerShutdown();
  std::fprintf(stderr, "Fatal error: %s\n", message);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

std::shared_ptr<FileProviderExtension> FileProviderExtension::make(
    const fp::Domain& domain, std::shared_ptr<fp::Manager> manager,
    std::shared_ptr<FileProviderManagerProtocol> framework) {
  std::shared_ptr<FileProviderExtension> extension(
      new FileProviderExtension(domain, std::move(manager), std::move(framework)));
  // This cannot be done in the constructor: connect() calls shared_from_this(), which throws until
  // a shared_ptr owns the object.
  extension->connect();
  return extension;
}

FileProviderExtension::FileProviderExtension(const fp::Domain& domain, std::shared_ptr<fp::Manager> manager,
                                             std::shared_ptr<FileProviderManagerProtocol> framework)
    : domain_(domain) {
  // Made first because the IPC manager and the item manager are given the same object. When
  // resetState changes the id in it, both see the new one.
  fpeIdentifier_ = std::make_shared<FpeIdentifier>(newInstanceId());
  try {
    logging::LUMLogging::setupLoggingInDefaultDirectory(kProductName, logging::SearchPathDomain::user);
  } catch (const std::exception&) {
    // Without its file the log still reaches the logger's observer; start-up goes on.
  }
  // The function returns the given manager for whichever domain is asked about. It captures a
  // copy, so the parameter can still be tested below; a null manager is carried along until that
  // check.
  domainManager_ = std::make_shared<DomainManager>(
      domain_, [manager](const fp::Domain&) -> std::shared_ptr<fp::Manager> { return manager; });
  ipcManager_ = std::make_shared<IPCManager>(domainManager_, fpeIdentifier_);
  iWorkManager_ = std::make_shared<IWorkManager>(ipcManager_);
  fileProviderItemFactory_ = std::make_shared<FileProviderItemFactory>(iWorkManager_, ipcManager_);
  // The factory is built from the IPC manager and the IPC manager in turn needs the factory, so
  // this half of the pair is set afterwards.
  ipcManager_->setFileProviderItemFactory(fileProviderItemFactory_);
  itemManager_ =
      std::make_shared<ItemManager>(ipcManager_, fpeIdentifier_, fileProviderItemFactory_, domainManager_);
  enumeratorManager_ =
      std::make_shared<EnumeratorManager>(ipcManager_, iWorkManager_, fileProviderItemFactory_, domain_);
  contentFetcher_ = std::make_shared<ContentFetcher>(ipcManager_, fileProviderItemFactory_);
  packageManager_ = std::make_shared<PackageManager>(ipcManager_, domainManager_);
  // The content fetcher and the package manager need each other as well, so both are built first
  // and then joined; the item manager gets its package manager the same way.
  packageManager_->setContentFetcher(contentFetcher_);
  contentFetcher_->setPackageManager(packageManager_);
  itemManager_->setPackageManager(packageManager_);
  officeManager_ = std::make_shared<OfficeManager>(ipcManager_);
  marmoManager_ = std::make_shared<MarmoManager>(enumeratorManager_);
  thumbnailManager_ = std::make_shared<ThumbnailManager>(ipcManager_, fileProviderItemFactory_);
  servicesManager_ = std::make_shared<ServicesManager>(iWorkManager_, officeManager_, marmoManager_);

  // Start-up cannot go on without a manager. The log names the missing manager, and the fatal
  // report then names the observer that cannot be made.
  if (!manager) {
    KIVFP_LOG_ERROR << kNoManagerError;
    fatalError(kNoMaterializedSetObserver);
  }
  try {
    // A failure here is as final as a missing manager: the cause is logged and the process ends,
    // so code after this point can count on the observer having been made.
    materializedSetEnumeratorObserver_ = MaterializedSetEnumeratorObserver::make(ipcManager_, framework);
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << e.what();
    fatalError(kNoMaterializedSetObserver);
  }
  // One class serves both directions: this observer is for uploads, and the one made next is for
  // downloads.
  globalProgressObserver_ =
      GlobalProgressObserver::make(ipcManager_, framework, GlobalProgressDirection::uploading);
  downloadGlobalProgressObserver_ =
      GlobalProgressObserver::make(ipcManager_, framework, GlobalProgressDirection::downloading);
  // A weak pointer, so the handler stored in the fetcher does not keep the observer alive. If the
  // observer is already gone when the downloads drain, the handler does nothing.
  std::weak_ptr<GlobalProgressObserver> weakDownloads = downloadGlobalProgressObserver_;
  contentFetcher_->setDownloadsDrainedHandler([weakDownloads] {
    if (auto downloads = weakDownloads.lock()) {
      downloads->reportAllTransfersCompleted();
    }
  });
  HydrationDenylist::installBuiltInDenylist();
  KIVFP_LOG_INFO << "init self (latest): " << description() << ", domain: " << describeDomain(domain_);
}

void FileProviderExtension::connect() {
  // One shared pointer serves as all four delegates, so this object must already be owned by a
  // shared_ptr.
  const auto self = shared_from_this();
  ipcManager_->setTarnelToFpeServerDelegate(self);
  ipcManager_->setEngineToFpeServerDelegate(self);
  ipcManager_->setClientIPCDelegate(self);
  ipcManager_->setMarmoToFpeServerDelegate(self);
  // The links are set up after the delegates, so that a call arriving on a new link finds its
  // receiver. It runs on the IPC manager's queue, as the shutdown in resetState does.
  ipcManager_->queue().sync([&] { ipcManager_->setupConnections(); });
}

FileProviderExtension::~FileProviderExtension() {
  // Logged before the logger is shut down, as the last line this object writes.
  KIVFP_LOG_INFO << "deinit " << description();
  kp::kivlogger::KivLoggerShutdown();
}

// With identifier kiv and display name Kiv Drive this gives <NSFileProviderDomain: identifier kiv,
// displayName Kiv Drive>. A disconnected domain gets ", disconnected" before the closing bracket.
std::string FileProviderExtension::describeDomain(const fp::Domain& domain) {
  std::ostringstream out;
  out << "<NSFileProviderDomain: identifier " << domain.identifier << ", displayName " << domain.displayName
      << (domain.isDisconnected ? ", disconnected" : "") << ">";
  return out.str();
}

// Returns the identity in force now. resetState replaces it, so a value kept from before a reset
// no longer matches.
std::string FileProviderExtension::identifier() const {
  return fpeIdentifier_->id();
}

std::string FileProviderExtension::description() const {
  std::ostringstream out;
  // The address tells instances apart when more than one writes to the log.
  out << "<FileProviderExtension: " << static_cast<const void*>(this) << ">";
  return out.str();
}

void FileProviderExtension::invalidate() {
  KIVFP_LOG_INFO << "domain: " << describeDomain(domain_) << ", invalidate " << description();
  // Passes true, so the extension's own IPC servers are closed along with its connections.
  resetState(true);
}

void FileProviderExtension::resetState(bool shutdownIpcServers) {
  // Held to the end of the method, so a second reset waits until the first has finished its
  // cancellations.
  MutexLock lock(resetMutex_);
  KIVFP_LOG_INFO << "domain: " << describeDomain(domain_)
                 << ", shutdownIpcServers: " << (shutdownIpcServers ? "true" : "false");
  // The new identity is taken on the IPC manager's queue together with the links' end: a link set
  // up again after this block (a request that comes during the cancellations below) announces the
  // new identity, never the old one whose results are dropped.
  ipcManager_->queue().sync([&] {
    ipcManager_->shutdownConnections(shutdownIpcServers);
    fpeIdentifier_->setId(newInstanceId());
  });
  // The links are down by now, so the requests still waiting are ended with this one error, the
  // same kind the framework gets when the server cannot be reached.
  const FpeError error = FpeError::serverUnreachable();
  packageManager_->cancelAllPendingZipUnzipRequests();
  itemManager_->cancelAllPendingOperations(error);
  contentFetcher_->cancelAllPendingDownloads(error);
  ipcManager_->cancelPendingSearchAndEnsureRequests(error);
  // Enumerations waiting for the engine's answer would wait for good: the answer belongs to the
  // links just closed.
  enumeratorManager_->cancelAllPendingEnumerations(error);
  // The observers are told to stop but the pointers are kept, so the methods that test them still
  // find an object after a reset.
  if (materializedSetEnumeratorObserver_) {
    materializedSetEnumeratorObserver_->invalidate();
  }
  if (globalProgressObserver_) {
    globalProgressObserver_->stopObserving();
  }
  if (downloadGlobalProgressObserver_) {
    downloadGlobalProgressObserver_->stopObserving();
  }
  // The handler is set in the constructor alone, so after a reset a drained download list is no
  // longer reported to the observer that was just stopped.
  contentFetcher_->setDownloadsDrainedHandler(nullptr);
  KIVFP_LOG_INFO << "domain: " << describeDomain(domain_) << ", Finished resetting state";
}

std::shared_ptr<TarnelIPC> FileProviderExtension::tarnelClient() {
  // Fetched on the queue on which resetState closes the links, so a caller gets the client from
  // before or after that step and not from the middle of it. The call may throw, and the callers
  // in this class make it inside their try blocks.
  return ipcManager_->queue().syncValue([&] { return ipcManager_->getFpeToTarnelClient(); });
}

std::shared_ptr<kp::Progress> FileProviderExtension::item(const fp::ItemIdentifier& identifier,
                                                          const fp::Request& request,
                                                          LookupCompletion completion) {
  KIVFP_LOG_INFO << "domain: " << describeDomain(domain_) << ", item for identifier: " << identifier
                 << ", request: " << request.description();
  // Takes over the completion before the try block, so that the manager's callback and the catch
  // block can both answer through it.
  Once<fp::ItemPtr, std::optional<fp::Error>> once("item(for:request:completionHandler:)",
                                                   std::move(completion));
  try {
    return itemManager_->item(identifier, [once](ItemHandle item, std::optional<FpeError> error) {
      once(std::move(item), toFrameworkError(error));
    });
  } catch (...) {
    // A manager may answer and then throw. In that case the framework already has its result, and
    // the exception is left at that.
    if (!once.done()) {
      once(nullptr, toFrameworkError(std::current_exception()));
    }
    // The manager threw before returning its progress, so the caller gets an empty one with no
    // units in its place.
    return std::make_shared<kp::Progress>(0);
  }
}

std::shared_ptr<kp::Progress> FileProviderExtension::fetchContents(
    const fp::ItemIdentifier& identifier, const std::optional<fp::ItemVersion>& requestedVersion,
    const fp::Request& request, FetchCompletion completion) {
  KIVFP_LOG_INFO << "domain: " << describeDomain(domain_) << ", fetchContents item: " << identifier
                 << ", request: " << request.description()
                 << ", version: " << describeOptional(requestedVersion);
  Once<std::optional<std::filesystem::path>, fp::ItemPtr, std::optional<fp::Error>> once(
      "fetchContents(for:version:request:completionHandler:)", std::move(completion));
  try {
    // Unlike the other item operations, this one passes the framework's request on to its manager
    // as well as logging it.
    return contentFetcher_->fetchItemContentsAsync(
        identifier, requestedVersion, request,
        [once](std::optional<std::filesystem::path> file, fp::ItemPtr item, std::optional<FpeError> error) {
          once(std::move(file), std::move(item), toFrameworkError(error));
        });
  } catch (...) {
    if (!once.done()) {
      // A failed fetch gives neither file nor item, so the error alone describes the outcome.
      once(std::nullopt, nullptr, toFrameworkError(std::current_exception()));
    }
    return std::make_shared<kp::Progress>(0);
  }
}

namespace {

// The item operations' completion in the framework's terms, run once.
ItemOperationCompletion itemOperationCompletion(
    const Once<fp::ItemPtr, fp::ItemFields, bool, std::optional<fp::Error>>& once) {
  // Captures a copy of once, not the reference, because the manager may answer after the request
  // method has returned. The copy shares its State with the original, so the answer still counts
  // once.
  return [once](ItemHandle item, ItemFields pending, bool shouldFetchContent, std::optional<FpeError> error) {
    once(std::move(item), pending, shouldFetchContent, toFrameworkError(error));
  };
}

}  // namespace

std::shared_ptr<kp::Progress> FileProviderExtension::createItem(
    fp::ItemPtr itemTemplate, fp::ItemFields fields, const std::optional<std::filesystem::path>& contents,
    fp::CreateItemOptions options, const fp::Request& request, ItemCompletion completion) {
  KIVFP_LOG_INFO << "domain: " << describeDomain(domain_) << ", Create item: " << describeItem(itemTemplate)
                 << ", fields: " << fp::describeItemFields(fields)
                 << ", options: " << fp::describeCreateItemOptions(options)
                 << ", request: " << request.description() << ", contents " << describeOptional(contents);
  Once<fp::ItemPtr, fp::ItemFields, bool, std::optional<fp::Error>> once(
      "createItem(basedOn:fields:contents:options:request:completionHandler:)", std::move(completion));
  try {
    // The template, fields and options go on unchanged, while the request has served for the log
    // line alone.
    return itemManager_->createItem(itemTemplate, fields, contents, options, itemOperationCompletion(once));
  } catch (...) {
    if (!once.done()) {
      // Zero pending fields and no content to fetch are neutral values here; the error is what
      // tells the framework that nothing was created.
      once(nullptr, 0, false, toFrameworkError(std::current_exception()));
    }
    return std::make_shared<kp::Progress>(0);
  }
}

std::shared_ptr<kp::Progress> FileProviderExtension::modifyItem(
    fp::ItemPtr item, const fp::ItemVersion& baseVersion, fp::ItemFields changedFields,
    const std::optional<std::filesystem::path>& newContents, fp::ModifyItemOptions options,
    const fp::Request& request, ItemCompletion completion) {
  KIVFP_LOG_INFO << "domain: " << describeDomain(domain_) << ", Modify item: " << describeItem(item)
                 << ", version: " << describeVersion(baseVersion)
                 << ", changedFields: " << fp::describeItemFields(changedFields) << ", options: " << options
                 << ", request: " << request.description()
                 << ", newContents: " << describeOptional(newContents);
  Once<fp::ItemPtr, fp::ItemFields, bool, std::optional<fp::Error>> once(
      "modifyItem(_:baseVersion:changedFields:contents:options:request:completionHandler:)",
      std::move(completion));
  try {
    // The base version goes along with the changed fields, so the item manager knows which version
    // the change was made to.
    return itemManager_->modifyItem(item, baseVersion, changedFields, newContents,
                                    itemOperationCompletion(once));
  } catch (...) {
    if (!once.done()) {
      once(nullptr, 0, false, toFrameworkError(std::current_exception()));
    }
    return std::make_shared<kp::Progress>(0);
  }
}

std::shared_ptr<kp::Progress> FileProviderExtension::deleteItem(const fp::ItemIdentifier& identifier,
                                                                const fp::ItemVersion& baseVersion,
                                                                fp::DeleteItemOptions options,
                                                                const fp::Request& request,
                                                                DeletionCompletion completion) {
  KIVFP_LOG_INFO << "domain: " << describeDomain(domain_) << ", Delete item identifier: " << identifier
                 << ", version: " << describeVersion(baseVersion) << ", options: " << options
                 << ", request: " << request.description();
  Once<std::optional<fp::Error>> once("deleteItem(identifier:baseVersion:options:request:completionHandler:)",
                                      std::move(completion));
  try {
    // A deletion has no item to give back, so its answer is just the error, or none on success.
    return itemManager_->deleteItem(identifier, baseVersion, options,
                                    [once](std::optional<FpeError> error) { once(toFrameworkError(error)); });
  } catch (...) {
    if (!once.done()) {
      once(toFrameworkError(std::current_exception()));
    }
    return std::make_shared<kp::Progress>(0);
  }
}

std::shared_ptr<fp::Enumerator> FileProviderExtension::enumerator(const fp::ItemIdentifier& container,
                                                                  const fp::Request& request,
                                                                  std::optional<Error>& error) {
  KIVFP_LOG_INFO << "domain: " << describeDomain(domain_) << ", enumerator for: " << container
                 << ", request: " << request.description();
  try {
    auto made = enumeratorManager_->enumeratorForContainerItemIdentifier(container, request);
    // The manager can return null without throwing. An error is set for that case too, so a null
    // enumerator comes with a reason; on success the error argument is left untouched.
    if (!made) {
      error = toFrameworkError(FpeError::serverUnreachable());
    }
    return made;
  } catch (...) {
    error = toFrameworkError(std::current_exception());
    return nullptr;
  }
}

void FileProviderExtension::importDidFinish(std::function<void()> completion) {
  KIVFP_LOG_INFO << "domain: " << describeDomain(domain_) << ", ImportDidFinish was called.";
  try {
    tarnelClient()->importDidFinish();
  } catch (const std::exception&) {
    KIVFP_LOG_ERROR << "domain: " << describeDomain(domain_)
                    << ", Failed to notify tarnel that import finished.";
  }
  // Reached after a failed notification too: the failure is logged, and the framework is not kept
  // waiting because the engine could not be told.
  completion();
}

void FileProviderExtension::materializedItemsDidChange(std::function<void()> completion) {
  KIVFP_LOG_INFO << "domain: " << describeDomain(domain_) << ", Materialized items have changed";
  // The completion below takes no error, so a missing observer shows in the log and nowhere else.
  if (materializedSetEnumeratorObserver_) {
    materializedSetEnumeratorObserver_->enumeratedSetDidChange();
  } else {
    KIVFP_LOG_ERROR << "domain: " << describeDomain(domain_)
                    << ", Enumerator observer for materialized set not found.";
  }
  completion();
}

// Builds the full identifiers in the table's order: for a bundle identifier a.b the first is
// a.b.UnmarkForOffline.
std::vector<std::string> FileProviderExtension::multiItemActions(const std::string& bundleIdentifier) {
  std::vector<std::string> actions;
  for (const char* suffix : kMultiItemActionSuffixes) {
    actions.push_back(bundleIdentifier + suffix);
  }
  return actions;
}

namespace {

// Writes the list with quotes for the log: two items give ["40", "41"], and an empty list gives
// [].
std::string joined(const std::vector<std::string>& parts) {
  std::string text = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    text += (i ? ", \"" : "\"") + parts[i] + "\"";
  }
  return text + "]";
}

}  // namespace

std::shared_ptr<kp::Progress> FileProviderExtension::performAction(
    const std::string& actionIdentifier, const std::vector<fp::ItemIdentifier>& itemIdentifiers,
    std::function<void(std::optional<Error>)> completion) {
  const auto multiItem = multiItemActions(FpeUtils::mainBundleIdentifier());
  std::vector<std::string> failed;
  bool success = false;
  // A single item may be used with any action; from two on, the action must be in the list. An
  // empty selection passes this test too, but fails further down because there is no inode id to
  // send.
  if (itemIdentifiers.size() >= 2 &&
      std::find(multiItem.begin(), multiItem.end(), actionIdentifier) == multiItem.end()) {
    KIVFP_LOG_ERROR << "More than one item selected: " << joined(itemIdentifiers) << " for "
                    << actionIdentifier << " does not support multi-item selection";
  } else {
    std::vector<int64_t> inodeIds;
    for (const auto& itemIdentifier : itemIdentifiers) {
      KIVFP_LOG_INFO << "performAction " << actionIdentifier << " for " << itemIdentifier;
      const auto inodeId = FpeUtils::convertItemIdtoInodeId(itemIdentifier);
      // The engine counts inodes in signed 64 bits: a larger number names none of its items.
      if (inodeId && *inodeId <= static_cast<std::uint64_t>(INT64_MAX)) {
        inodeIds.push_back(static_cast<int64_t>(*inodeId));
      } else {
        KIVFP_LOG_ERROR << "Failed to convert itemIdentifier (" << itemIdentifier << ") to inodeId.";
        failed.push_back(itemIdentifier);
      }
    }
    // The engine is not called with an empty list. An identifier that did not convert does not
    // hold back the others: of 40, x and 41, the engine gets 40 and 41, yet the completion still
    // reports a failure because x is in failed.
    success = !inodeIds.empty() && performActionForInodeIds(inodeIds, actionIdentifier);
  }
  // The engine call has returned by now and the completion runs before this method does, so the
  // progress has no units left to count.
  auto progress = std::make_shared<kp::Progress>(0);
  if (failed.empty() && success) {
    completion(std::nullopt);
    return progress;
  }
  KIVFP_LOG_ERROR << "performAction failed. actionIdentifier: " << actionIdentifier
                  << ", itemIdentifiers: " << joined(itemIdentifiers);
  // An action without a known title still gets a readable message, under a general localized name.
  const std::string title =
      FpeUtils::titleForAction(actionIdentifier)
          .value_or(localizedText(
              "Unknown Action",
              "Title of a Finder action whose name is not known, in the error of a failed action."));
  // The wording follows the number of identifiers that did not convert: two or more give the
  // plural text, and one or none the singular.
  const std::string format = failed.size() > 1
                                 ? "%@ action could not be performed on some of the selected items"
                                 : "%@ action could not be performed on the selected item";
  // The text is translated with its %@ still in place and the title is filled in afterwards, so a
  // translation can put the title where its grammar needs it.
  const FpeError error(
      fp::kFileProviderErrorDomain, fp::code::kServerUnreachable,
      {{fp::kLocalizedDescriptionKey,
        formatLocalized(
            localizedText(format, "Error shown when a Finder action failed. %@ is the action's title."),
            {title})},
       {"NSLocalizedFailureReason",
        localizedText("The server may be offline or unavailable.", "Why a Finder action failed.")},
       {"NSLocalizedRecoverySuggestion", localizedText("Check your internet connection and try again.",
                                                       "What to do after a Finder action failed.")}});
  completion(toFrameworkError(error));
  return progress;
}

bool FileProviderExtension::performActionForInodeIds(const std::vector<int64_t>& inodeIds,
                                                     const std::string& actionIdentifier) {
  try {
    auto client = tarnelClient();
    // The engine is sent a menu item, not the framework's identifier, so an action without a
    // matching menu item fails here before anything is sent.
    const auto menuItem = FpeUtils::menuItemForAction(actionIdentifier);
    if (!menuItem) {
      KIVFP_LOG_ERROR << "Failed to convert actionIdentifier " << actionIdentifier
                      << " to FPE context menu item.";
      return false;
    }
    client->performFpeAction(inodeIds, *menuItem);
    // Success means that the call returned without an exception; no result is read back from the
    // engine.
    return true;
  } catch (const std::exception& e) {
    std::string ids;
    for (std::size_t i = 0; i < inodeIds.size(); ++i) {
      ids += (i ? ", " : "") + std::to_string(inodeIds[i]);
    }
    KIVFP_LOG_ERROR << "Failed to perform action " << actionIdentifier << " on selected inodeIds: " << ids
                    << ". With error: " << describe(e);
    return false;
  }
}

// If the engine cannot be asked, the answer is false, so the interaction counts as not suppressed.
bool FileProviderExtension::isInteractionSuppressed(const std::string& identifier) {
  KIVFP_LOG_INFO << "Received call to query suppression for identifier " << identifier << ".";
  try {
    return tarnelClient()->getPreference(identifier, false);
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Failed to perform action " << identifier << ": " << describe(e);
    return false;
  }
}

// A failure is logged and not passed on, so the caller cannot tell from this call whether the
// setting was stored.
void FileProviderExtension::setInteractionSuppressed(bool suppression, const std::string& identifier) {
  KIVFP_LOG_INFO << "Received call to set suppression " << (suppression ? "true" : "false")
                 << " for identifier " << identifier << ".";
  try {
    tarnelClient()->setPreference(identifier, suppression);
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Failed to perform action " << identifier << ": " << describe(e);
  }
}

// Hands the callbacks on as they are, so errors arrive as FpeError; the overload below converts
// them for the framework.
std::shared_ptr<kp::Progress> FileProviderExtension::fetchThumbnails(
    const std::vector<fp::ItemIdentifier>& itemIdentifiers, ThumbnailSize requestedSize,
    const ThumbnailManager::PerThumbnailCompletion& perThumbnail,
    const ThumbnailManager::ThumbnailsCompletion& completion) {
  return thumbnailManager_->fetchThumbnails(itemIdentifiers, requestedSize, perThumbnail, completion);
}

// The framework's form of the call: the size comes as two numbers, and both callbacks are wrapped
// to convert their errors. They are not put in a Once, so how often they run is up to the
// thumbnail manager.
std::shared_ptr<kp::Progress> FileProviderExtension::fetchThumbnails(
    const std::vector<fp::ItemIdentifier>& itemIdentifiers, double width, double height,
    fp::Thumbnailing::PerThumbnailCompletion perThumbnailCompletion,
    std::function<void(std::optional<Error>)> completion) {
  return thumbnailManager_->fetchThumbnails(
      itemIdentifiers, {width, height},
      [perThumbnailCompletion = std::move(perThumbnailCompletion)](const fp::ItemIdentifier& identifier,
                                                                   std::optional<std::string> data,
                                                                   std::optional<FpeError> error) {
        // The error belongs to this one thumbnail, and the final completion has its own. A missing
        // error stays missing through the conversion.
        perThumbnailCompletion(identifier, std::move(data), toFrameworkError(error));
      },
      [completion = std::move(completion)](std::optional<FpeError> error) {
        completion(toFrameworkError(error));
      });
}

std::shared_ptr<fp::SearchEnumerator> FileProviderExtension::searchEnumerator(
    const fp::StringSearchRequest& request, std::optional<Error>&) {
  // With the feature switched off the caller still gets an enumerator object, of the unsupported
  // kind, and not null with an error.
  if (!ipcManager_->isSpotlightSearchIntegrationEnabled()) {
    KIVFP_LOG_INFO << "Spotlight search integration disabled by feature flip";
    return std::make_shared<UnsupportedSearchEnumerator>();
  }
  // The timeout is passed before the debounce, the reverse of setSearchTimings. Both are plain
  // integer counts, so the compiler would not notice if they were swapped.
  return std::make_shared<KivSearchEnumerator>(request, ipcManager_, fileProviderItemFactory_,
                                               thumbnailManager_, searchTimeoutNanoseconds_,
                                               searchDebounceNanoseconds_);
}

// Stores the durations as unsigned nanosecond counts: 250 milliseconds become 250,000,000. Neither
// may be negative, as the cast would turn it into a huge number. Set them before asking for the
// search enumerator that is to use them.
void FileProviderExtension::setSearchTimings(std::chrono::nanoseconds debounce,
                                             std::chrono::nanoseconds timeout) {
  searchDebounceNanoseconds_ = static_cast<std::uint64_t>(debounce.count());
  searchTimeoutNanoseconds_ = static_cast<std::uint64_t>(timeout.count());
}

std::shared_ptr<kp::Progress> FileProviderExtension::supportedServiceSources(
    const fp::ItemIdentifier& itemIdentifier, ServiceSourcesCompletion completion) {
  return servicesManager_->supportedServiceSources(
      itemIdentifier, [completion = std::move(completion)](auto sources, std::optional<FpeError> error) {
        // Any sources are handed over together with the converted error, so the completion
        // receives both values as the services manager reported them.
        completion(std::move(sources), error ? std::optional(frameworkErrorOf(*error)) : std::nullopt);
      });
}

}  // namespace kiv::extension
