/*
 * Sets up, finds, signals, disconnects and removes a macOS File Provider domain, in the default
 * location or, with a mount point monitor, on an external volume. The framework answers through
 * callbacks: an operation takes the manager from FpeCommon, gives its handler a promise and, where
 * it blocks, waits on that promise for a limited time. Handlers that need the registered or
 * exiting flag capture shared_ instead of the FpeDomain, so a late answer does not touch a
 * destroyed object. The current domain is process-wide, while the registered flag belongs to one
 * FpeDomain. Registration comes first: without it disconnect, reconnect and the change and
 * stabilization waits throw, and signalling is skipped.
 */
#include "tarnel/fpe/domain/fpedomain.h"

#include <algorithm>
#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/os.h"
#include "platform/foundation/paths.h"
#include "shared/logging/log.h"
#include "shared/mac/fpeutil.h"
#include "shared/mac/localizedformat.h"
#include "shared/threads/mutex.h"
#include "tarnel/fpe/domain/fpecommon.h"
#include "tarnel/runtime/platformutils.h"
#include "tarnel/runtime/processutils.h"

namespace kiv {

namespace fp = platform::fileprovider;

namespace {

constexpr int kMountPathPolls = 5;
constexpr boost::chrono::milliseconds kMountPathPollInterval{1000};
// Bounds only the wait after registerFpe has returned. The mount polls and the look-up that come
// before it take their own time on top.
constexpr boost::chrono::seconds kAddDomainWait{10};
constexpr std::chrono::milliseconds kAdoptionReconnectTimeout{10000};
// Counts disconnect calls that the framework answers with an error. A call that gets no answer in
// time is not repeated, because the wait throws out of the loop.
constexpr int kDisconnectAttempts = 3;
// Far enough for any caller, near enough not to overflow the clock.
constexpr std::int64_t kLongestWaitMs = 100LL * 365 * 24 * 3600 * 1000;

// The English text is also the translation key, so changing a character here loses the existing
// translations. The first placeholder takes the application's display name and the second the
// domain's name, in the order disconnectReason passes them.
constexpr char kNotRunningReason[] =
    "%1$@ is no longer running. Please re-launch the app and re-login (as needed) to continue syncing data "
    "with "
    "%2$@.";
constexpr char kUpdateReason[] =
    "Update in progress. %1$@ will be briefly offline and will automatically relaunch after the update.";
constexpr char kUISuite[] = "com.kiv.desktop.ui";
constexpr char kMainSuite[] = "com.kiv.desktop";
constexpr char kSilentAutoUpdateExpected[] = "SilentAutoUpdateExpected";
// The folder in the state folder where the extension of a domain on an external volume keeps the
// files it shares with the engine.
constexpr char kExtensionShareFolder[] = "fpeShare";

// The patch level is fixed at 0, so 15.0.0 already counts as at least 15.
bool isAtLeast(int major, int minor = 0) {
  return platform::os::version() >= platform::os::Version{major, minor, 0};
}

// Built on first use and shared by the instances that were given no clock of their own. The other
// constructor takes a clock, so that the mount polls can run without real sleeps.
const SystemClock& realClock() {
  static const DefaultSystemClock clock;
  return clock;
}

// The look-up's time-out in whole seconds, as the domain helper takes it.
double wholeSeconds(std::chrono::milliseconds timeout) {
  // The division is done on integers before the cast, so fractions are dropped: 1999 ms becomes
  // 1.0 and 999 ms becomes 0.0.
  return static_cast<double>(timeout.count() / 1000);
}

// Without a translation the English text is the key and the text shown.
std::string localizedIn(const std::optional<platform::Bundle>& bundle, const std::string& key) {
  return bundle ? bundle->localizedString(key, "", "") : key;
}

// What the system shows the user while the domain is disconnected: the user-interface
// application's strings and defaults when it is in the main bundle, else the main bundle's own.
std::string disconnectReason(const std::string& domainName) {
  const std::string uiBundlePath = util::getKivUIBundle();
  std::optional<platform::Bundle> bundle;
  std::string suite;
  // Bundle and defaults suite are chosen together, so the strings and the update flag come from
  // the same application.
  if (!uiBundlePath.empty()) {
    bundle = platform::Bundle::at(uiBundlePath);
    suite = kUISuite;
  } else {
    bundle = util::_getMainBundle();
    if (!bundle) {
      bundle = platform::Bundle::main();
    }
    suite = kMainSuite;
  }
  const std::string displayName = util::getMainBundleDisplayName();
  const auto defaults = platform::UserDefaults::suite(suite);
  // A missing suite counts as no update in progress. The update text has one placeholder and gets
  // the display name alone; the other text also names the domain.
  if (defaults && defaults->boolValue(kSilentAutoUpdateExpected)) {
    return formatLocalized(localizedIn(bundle, kUpdateReason), {displayName});
  }
  return formatLocalized(localizedIn(bundle, kNotRunningReason), {displayName, domainName});
}

// A workaround for macOS 13.0 to 13.2, where a domain registered again is not served until the
// system's File Provider daemon restarts. The tool runs from an argument vector, never a shell.
void restartFileProviderDaemon() {
  KIV_LOG_INFO << "Killing fileproviderd: a re-registered domain is not served on macOS 13.0 to 13.2 until "
                  "it restarts";
  try {
    // A failure, for instance when killall finds no such process, is only logged. This runs in the
    // registration handler before the completion is fulfilled, so an escaping ProcessException
    // would leave the waiter without its answer.
    processutils::run({platform::sysPath("/usr/bin/killall").string(), "-SIGTERM", "fileproviderd"}, true);
  } catch (const processutils::ProcessException& e) {
    KIV_LOG_WARNING << "Failed to killall fileproviderd error code: " << e.exitStatus;
  }
}

// Prefers the error's own text, then that of the underlying error, and gives an empty string when
// neither exists.
std::string describe(const FPEUtil::Error& error) {
  if (!error.description.empty()) {
    return error.description;
  }
  return error.underlying ? error.underlying->description : std::string();
}

}  // namespace

FpeDomain::FpeDomain(ExitSignal& exitSignal, const std::string& name,
                     std::shared_ptr<MountPointMonitor> mountPointMonitor)
    : FpeDomain(exitSignal, name, std::move(mountPointMonitor), realClock()) {}

// A null monitor selects the default location. The exit handler copies shared_ while the members
// are being initialised, so shared_ must stay declared before exitConnection_ in the class.
// Capturing the shared state instead of this keeps the handler valid whatever the lifetime of the
// object.
FpeDomain::FpeDomain(ExitSignal& exitSignal, const std::string& name,
                     std::shared_ptr<MountPointMonitor> mountPointMonitor, const SystemClock& clock)
    : exitSignal_(exitSignal),
      shared_(std::make_shared<Shared>()),
      name_(name),
      mountPointMonitor_(std::move(mountPointMonitor)),
      clock_(clock),
      exitConnection_(exitSignal_.connect([shared = shared_] { shared->exiting = true; })) {}

// Security-scoped access to the state store and the volume is not needed on this platform, so
// there is nothing to stop.
FpeDomain::~FpeDomain() = default;

// Both parts are needed: setDomain makes a domain current before the framework has accepted it,
// and the flag follows once addDomain succeeds or an existing domain is adopted.
bool FpeDomain::isSetUp() const {
  return FpeCommon::domain() && shared_->registered;
}

bool FpeDomain::isMountingOnExternalDrive() const {
  return mountPointMonitor_ != nullptr;
}

void FpeDomain::setTemporaryDirectory(const boost::filesystem::path& path) {
  temporaryDirectory_ = path;
}

std::optional<boost::filesystem::path> FpeDomain::getTemporaryDirectory() const {
  return temporaryDirectory_;
}

// Collects what can be found and does not throw for a missing manager. Without a manager the list
// is empty, even if the state store is known; if only the temporary folder cannot be had, the
// extension's share folder is still returned.
std::vector<boost::filesystem::path> FpeDomain::getDomainTemporaryDirectories() {
  std::vector<boost::filesystem::path> folders;
  std::shared_ptr<fp::Manager> manager;
  try {
    manager = FpeCommon::domainManager();
  } catch (const FpeOperationManagerFailedException&) {
    KIV_LOG_WARNING << "No File Provider manager to ask for the domain's temporary folder";
    return folders;
  }
  std::optional<fp::Error> error;
  const auto temporary = manager->temporaryDirectoryURL(error);
  if (temporary && !error) {
    folders.emplace_back(temporary->string());
  } else {
    KIV_LOG_WARNING << "Failed to get the domain's temporary folder: "
                    << (error ? error->description : std::string("no path"));
  }
  if (const auto stateStore = getStateStore()) {
    folders.push_back(*stateStore / kExtensionShareFolder);
  }
  return folders;
}

// Stays empty until registerDomainAndAccessStateStore has succeeded, and is always empty for a
// domain in the default location.
std::optional<boost::filesystem::path> FpeDomain::getStateStore() const {
  return mountPointMonitor_ ? stateStore_ : std::nullopt;
}

// Blocks the calling thread while it polls. Without a monitor it returns at once, as there is no
// volume to wait for.
std::optional<boost::filesystem::path> FpeDomain::getMountPathForExternalVolumeIfMounted() {
  if (!mountPointMonitor_) {
    return std::nullopt;
  }
  for (int poll = 0; poll < kMountPathPolls; ++poll) {
    if (auto path = mountPointMonitor_->getMountPathIfMounted()) {
      KIV_LOG_INFO << "External volume mounted at: " << *path;
      return path;
    }
    // Sleeps after the last poll too, so a volume that never appears costs 5 polls of 1000 ms,
    // about five seconds, before the empty result.
    clock_.sleepFor(kMountPathPollInterval);
  }
  return std::nullopt;
}

// Separates a failed look-up from an absent domain: the first throws
// FailedToGetFpeDomainException, the second returns an empty optional. The volume's UUID narrows
// the search only from macOS 15 on, where a domain can be placed on a volume.
std::optional<fp::Domain> FpeDomain::findExistingDomainByName(const std::string& name,
                                                              std::chrono::milliseconds timeout) {
  FPEUtil::VolumeUUID volumeUUID;
  if (isAtLeast(15) && mountPointMonitor_) {
    volumeUUID = FPEUtil::parseUUID(mountPointMonitor_->getMountPointUUID());
  }
  std::optional<FPEUtil::Error> error;
  auto domain = FPEUtil::findExistingDomain(name, wholeSeconds(timeout), true, volumeUUID, &error);
  if (error) {
    KIV_THROW(FailedToGetFpeDomainException() << exceptionExceptionMessage(describe(*error)));
  }
  return domain;
}

std::optional<std::string> FpeDomain::getExistingDomainIdentifierWithTimeout(
    const std::string& name, std::chrono::milliseconds timeout) {
  if (const auto domain = findExistingDomainByName(name, timeout)) {
    return domain->identifier;
  }
  return std::nullopt;
}

// False means the look-up worked and found nothing; a look-up error is thrown, not reported as
// absence.
bool FpeDomain::checkDomainPresentWithTimeout(const std::string& name, std::chrono::milliseconds timeout) {
  return findExistingDomainByName(name, timeout).has_value();
}

// Builds the domain object and makes it current, without telling the framework; registerFpe does
// that afterwards with addDomain. The mount path decides the kind: without one the domain is in
// the default location under the given identifier, with one it is tied to the volume and the
// identifier is not used.
void FpeDomain::setDomain(const std::optional<std::string>& identifier, const std::string& name,
                          const std::optional<boost::filesystem::path>& mountPath) {
  KIV_LOG_INFO << "Identifier: " << (identifier ? " " + *identifier : std::string("--"))
               << ", displayName: " << name;
  fp::Domain domain;
  domain.displayName = name;
  if (!mountPath) {
    domain.identifier = identifier.value_or("");
    if (isAtLeast(15)) {
      domain.supportedKnownFolders = fp::kKnownFolderDesktop | fp::kKnownFolderDocuments;
    }
  } else if (isAtLeast(15)) {
    volumeURL_ = *mountPath;
    const std::string volumeUUID =
        mountPointMonitor_ ? mountPointMonitor_->getMountPointUUID() : std::string();
    domain.userInfo[FPEUtil::volumeUUIDKey()] = volumeUUID;
    domain.volumeURL = std::filesystem::path(mountPath->string());
    // The framework knows the volume by the same identity as the monitor.
    domain.volumeUUID = volumeUUID;
  } else {
    // Older systems cannot place a domain on a volume.
    FpeCommon::setDomain(nullptr);
    return;
  }
  domain.supportsSyncingTrash = false;
  // The object is const once published, so threads that already hold the previous domain keep a
  // consistent one; a change is made by publishing a new object.
  FpeCommon::setDomain(std::make_shared<const fp::Domain>(std::move(domain)));
}

// Reports the result through the completion, which may be satisfied before this returns or later
// from the framework's handler. A failed look-up is different: it is thrown to the caller and
// leaves the completion unsatisfied.
void FpeDomain::registerFpe(const std::string& name, const std::optional<std::string>& identifier,
                            const Completion& completion, bool newDomain,
                            const std::optional<boost::filesystem::path>& mountPath) {
  const bool external = isMountingOnExternalDrive();
  const auto existing = findExistingDomainByName(name, disconnectTimeout);
  // On an external volume a domain that already exists is taken over and reconnected instead of
  // added again. In the default location the look-up's result does not change the path, and
  // addDomain is called either way.
  if (external && existing) {
    FpeCommon::setDomain(std::make_shared<const fp::Domain>(*existing));
    // Must come before reconnect, which throws FpeNotRegisteredException unless isSetUp holds.
    shared_->registered.exchange(true);
    try {
      reconnect(kAdoptionReconnectTimeout);
    } catch (const FpeOperationFailedException&) {
      FpeCommon::fail(completion, FailedToRegisterFpeForExternalDriveException() << exceptionExceptionMessage(
                                      "Failed to reconnect with external drive domain"));
      return;
    }
    completion->set_value();
    return;
  }

  setDomain(identifier, name, mountPath);
  const auto domain = FpeCommon::domain();
  // setDomain clears the current domain when it gets a mount path on a system older than macOS 15.
  if (!domain) {
    FpeCommon::fail(completion, FailedToRegisterFpeForExternalDriveException() << exceptionExceptionMessage(
                                    "No File Provider domain can be built for the external volume"));
    return;
  }
  fp::Manager::addDomain(
      *domain, [shared = shared_, completion, external, newDomain](const std::optional<fp::Error>& error) {
        if (error) {
          KIV_LOG_INFO << "Failed to register domain error: " << error->description;
          const auto message = exceptionExceptionMessage(error->description);
          // Error codes have meaning only within their error domain, so both are compared. This
          // test comes before the external one, so an existing folder gives the same exception
          // type in either location.
          if (error->domain == fp::kCocoaErrorDomain && error->code == fp::code::kFileWriteFileExists) {
            FpeCommon::fail(completion, FpeFailedAddDomainFolderAlreadyExistsException() << message);
          } else if (external) {
            FpeCommon::fail(completion, FailedToRegisterFpeForExternalDriveException() << message);
          } else {
            FpeCommon::fail(completion, FailedToRegisterFpeException() << message);
          }
          return;
        }
        // Set before the completion is fulfilled, so a thread woken by it already finds isSetUp
        // true.
        shared->registered.exchange(true);
        // The restart is limited to a domain that is being registered again, on systems with
        // content policy support before 13.3. It precedes set_value, so the waiter does not go on
        // until the attempt has been made.
        if (util::hasContentPolicySupport() && !util::isRunningVentura13_3OrLater() && !newDomain) {
          restartFileProviderDaemon();
        }
        completion->set_value();
      });
}

void FpeDomain::registerFpeInDefaultLocation(const std::string& name, const std::string& identifier,
                                             const Completion& completion, bool newDomain) {
  registerFpe(name, identifier, completion, newDomain, std::nullopt);
}

void FpeDomain::registerFpeOnExternalDrive(const std::string& name, const Completion& completion,
                                           bool newDomain) {
  // Neither an identifier nor a volume would name the domain: refuse instead of registering one
  // in the default location.
  if (!isAtLeast(15)) {
    FpeCommon::fail(completion, FailedToRegisterFpeForExternalDriveException() << exceptionExceptionMessage(
                                    "A domain on an external volume needs macOS 15 or later"));
    return;
  }
  // May block for the full run of polls. An absent volume, like an old system above, is reported
  // through the completion and not thrown.
  const auto mountPath = getMountPathForExternalVolumeIfMounted();
  if (!mountPath) {
    FpeCommon::fail(completion, FailedToRegisterFpeForExternalDriveException()
                                    << exceptionExceptionMessage("The external volume is not mounted"));
    return;
  }
  registerFpe(name, std::nullopt, completion, newDomain, mountPath);
}

// Goes from the cheapest check to the slowest and returns a separate Result for each step that
// fails. It blocks through the mount polls, the look-up and the wait for the framework's answer.
// Some failures still arrive as exceptions, such as a look-up error from registerFpe or a missing
// manager.
FpeDomainBase::Result FpeDomain::registerDomainAndAccessStateStore() {
  if (!isAtLeast(15)) {
    return Result::UnsupportedOsVersion;
  }
  auto completion = std::make_shared<boost::promise<void>>();
  const auto mountPath = getMountPathForExternalVolumeIfMounted();
  if (!mountPath) {
    return Result::ExternalDriveNotMounted;
  }
  registerFpe(name_, std::nullopt, completion, false, mountPath);
  // Only the registered flag decides; the completion's own outcome is not examined.
  completion->get_future().wait_for(kAddDomainWait);
  // The handler sets the flag before it fulfils the completion, so after a successful answer this
  // read sees it. An adopted domain has set it before registerFpe returned, and the wait above
  // then ends at once.
  if (!shared_->registered) {
    return Result::FailedToRegister;
  }
  std::optional<fp::Error> error;
  const auto stateDirectory = FpeCommon::domainManager()->stateDirectoryURL(error);
  if (error || !stateDirectory) {
    return Result::FailedToGetStateStorePath;
  }
  // From here on getStateStore has a value, and getDomainTemporaryDirectories includes the
  // extension's share folder.
  stateStore_ = boost::filesystem::path(stateDirectory->string());
  return Result::Success;
}

// Returns Success or throws FailedToRemoveFpeDomainException; no other Result comes from here.
// Without a volume UUID the domain in the default location is meant.
FpeDomainBase::Result FpeDomain::removeFpeWithTimeout(const std::string& name, std::chrono::seconds timeout,
                                                      bool preserve,
                                                      const std::optional<std::string>& volumeUUID) {
  FPEUtil::VolumeUUID volume;
  if (volumeUUID) {
    // Read as no volume, a malformed UUID would select the domain in the default location.
    volume = FPEUtil::parseUUID(*volumeUUID);
    if (!volume) {
      KIV_THROW(FailedToRemoveFpeDomainException()
                << exceptionExceptionMessage("Invalid volume UUID: " + *volumeUUID));
    }
  }
  std::optional<FPEUtil::Error> error;
  const int result =
      FPEUtil::removeFpe(name, static_cast<double>(timeout.count()), preserve, true, volume, &error);
  if (result == FPEUtil::kRemoveSucceeded) {
    return Result::Success;
  }
  KIV_THROW(FailedToRemoveFpeDomainException()
            << exceptionExceptionMessage(error ? describe(*error) : std::string("Unknown error")));
}

// Asks the system to enumerate an item again. Unlike the operations that throw when nothing is
// registered, it only logs and returns, so changes may be signalled during start-up. Without a
// timeout it does not wait for the answer.
void FpeDomain::signalEnumerator(const fp::ItemIdentifier& identifier,
                                 const std::optional<std::chrono::milliseconds>& timeout) {
  if (!isSetUp()) {
    KIV_LOG_DEBUG << "Skipping signal enumeration before the domain is registered - Item Identifier: "
                  << identifier;
    return;
  }
  KIV_LOG_INFO << "Handle signal enumeration - Item Identifier: " << identifier;
  const auto manager = FpeCommon::domainManager();
  auto completion = std::make_shared<boost::promise<void>>();
  manager->signalEnumerator(
      identifier, [shared = shared_, completion, identifier](const std::optional<fp::Error>& error) {
        if (error) {
          // After the exit signal the extension going away is expected.
          if (!shared->exiting) {
            KIV_LOG_ERROR << "Failed to signal system of change to inodeId: " << identifier
                          << " error: " << error->description;
          }
        } else {
          KIV_LOG_DEBUG << "Signalled system to enumerate inodeId: " << identifier;
        }
        // Fulfilled after an error as well: a failed signal is logged and does not reach the
        // caller, who can only see a time-out.
        completion->set_value();
      });
  if (timeout) {
    FpeCommon::waitOnCompletion(completion, *timeout);
  }
}

// Signals one item after another, and the timeout applies to each wait, not to the total: three
// inodes with 2 s can take almost 8 s, the working set being the fourth. The first time-out
// throws, and the items after it are not signalled.
void FpeDomain::signalSystemForChanges(const std::vector<std::uint64_t>& inodes,
                                       std::chrono::milliseconds timeout) {
  for (const auto inode : inodes) {
    signalEnumerator(FPEUtil::convertInodeIdtoItemId(inode), timeout);
  }
  signalEnumerator(fp::kWorkingSetContainerItemIdentifier, timeout);
}

void FpeDomain::signalWSEnumerator() {
  signalEnumerator(fp::kWorkingSetContainerItemIdentifier, std::nullopt);
}

// Has no registration check of its own; domainManager throws if there is no current domain or
// manager. Both a refusal and a missing answer end in FpeFailedToEvictFileException with the inode
// attached, so callers handle a single type.
void FpeDomain::evictItemFromSystemCache(InodeId inodeId, std::chrono::milliseconds timeout) {
  const auto manager = FpeCommon::domainManager();
  const auto identifier = FPEUtil::convertInodeIdtoItemId(inodeId.get());
  auto completion = std::make_shared<boost::promise<void>>();
  auto future = completion->get_future();
  manager->evictItem(identifier, [completion, inodeId](const std::optional<fp::Error>& error) {
    if (!error) {
      KIV_LOG_INFO << "File evicted";
      completion->set_value();
      return;
    }
    const std::string message = error->code == fp::code::kWriteNoPermission
                                    ? "Failed to evict file with local changes"
                                    : "Failed to evict file";
    // A file with local changes is an expected refusal, so it is logged without the framework's
    // error text. The exception carries the framework's code as its errno detail, which lets a
    // caller tell the two cases apart.
    if (error->code == fp::code::kWriteNoPermission) {
      KIV_LOG_INFO << message;
    } else {
      KIV_LOG_INFO << "Failed to evict file with error: " << error->description;
    }
    FpeCommon::fail(completion, FpeFailedToEvictFileException()
                                    << exceptionExceptionMessage(message)
                                    << errinfo_errno(static_cast<int>(error->code))
                                    << exceptionInodeIdObject(inodeId.get()));
  });

  // Waits here instead of through waitOnCompletion, which would throw FpeOperationTimeoutException
  // without the inode. The clamp turns a negative timeout into an immediate check: -5 ms becomes
  // 0.
  const auto status = future.wait_for(
      boost::chrono::milliseconds(std::clamp<std::int64_t>(timeout.count(), 0, kLongestWaitMs)));
  if (status != boost::future_status::ready) {
    KIV_LOG_ERROR << "File eviction callback never called status: " << static_cast<int>(status);
    KIV_THROW(FpeFailedToEvictFileException()
              << exceptionExceptionMessage("File eviction callback never called")
              << exceptionInodeIdObject(inodeId.get()));
  }
  // Rethrows the failure stored by the handler, so the success line below is logged only for an
  // evicted file.
  future.get();
  KIV_LOG_INFO << "Successfully evicted file with inodeId: " << inodeId;
}

// A time-out is not an error here: the call returns normally, just as after a finished wait, and
// only the log tells them apart. An error from the framework throws FpeOperationFailedException.
void FpeDomain::waitForChangesOnItemsBelow(InodeId inodeId, std::chrono::milliseconds timeout) {
  if (!isSetUp()) {
    KIV_THROW(FpeNotRegisteredException());
  }
  const auto manager = FpeCommon::domainManager();
  auto completion = std::make_shared<boost::promise<void>>();
  manager->waitForChangesOnItemsBelow(
      FPEUtil::convertInodeIdtoItemId(inodeId.get()),
      [completion, inodeId](const std::optional<fp::Error>& error) {
        if (error) {
          KIV_LOG_ERROR << "Failed to wait for the changes for inodeId: " << inodeId
                        << " error: " << error->description;
          FpeCommon::fail(completion, FpeOperationFailedException()
                                          << exceptionExceptionMessage(error->description));
          return;
        }
        KIV_LOG_INFO << "Wait for the changes finished for inodeId: " << inodeId;
        completion->set_value();
      });
  FpeCommon::waitOnCompletion(completion, timeout, false);
}

// Tries a temporary disconnect until the framework accepts it or the attempts are used up, then
// throws FpeOperationFailedException with the last error's text. The reason shown to the user is
// worked out once and is the same for all attempts.
void FpeDomain::disconnect() {
  if (!isSetUp()) {
    KIV_LOG_INFO << "FPE disconnect skipped because it was never setup.";
    KIV_THROW(FpeNotRegisteredException());
  }
  KIV_LOG_INFO << "Disconnecting FPE";
  const std::string reason = disconnectReason(name_);
  const auto manager = FpeCommon::domainManager();

  // Shared with the handlers across attempts; a handler may answer after its attempt timed out.
  struct Attempts {
    Mutex mutex;
    std::atomic<bool> disconnected{false};
    std::optional<fp::Error> lastError KIV_GUARDED_BY(mutex);
  };
  const auto attempts = std::make_shared<Attempts>();
  // The flag ends the loop early: if the first call is refused and the second accepted, the third
  // is not made.
  for (int attempt = 0; attempt < kDisconnectAttempts && !attempts->disconnected; ++attempt) {
    auto completion = std::make_shared<boost::promise<void>>();
    manager->disconnect(reason, fp::kDisconnectTemporary,
                        [attempts, completion](const std::optional<fp::Error>& error) {
                          if (error) {
                            {
                              // Handlers may run on another thread, and one from an earlier
                              // attempt may overlap with a later one, so the error text is written
                              // and read under the mutex.
                              MutexLock lock(attempts->mutex);
                              attempts->lastError = error;
                            }
                            KIV_LOG_ERROR << "Failed to disconnect FPE: " << error->description;
                          } else {
                            KIV_LOG_INFO << "FPE disconnected";
                            // Set before the completion is fulfilled, so the loop condition sees
                            // it as soon as the wait ends.
                            attempts->disconnected = true;
                          }
                          // Fulfilled for a refusal too, because failing it would make the wait
                          // throw and skip the remaining attempts.
                          completion->set_value();
                        });
    FpeCommon::waitOnCompletion(completion, disconnectTimeout);
  }
  if (!attempts->disconnected) {
    MutexLock lock(attempts->mutex);
    KIV_THROW(FpeOperationFailedException() << exceptionExceptionMessage(
                  attempts->lastError ? attempts->lastError->description : std::string()));
  }
}

// A refusal throws FpeOperationFailedException and a missing answer FpeOperationTimeoutException.
// registerFpe uses this to adopt an existing domain and turns the refusal into a registration
// failure.
void FpeDomain::reconnect(std::chrono::milliseconds timeout) {
  if (!isSetUp()) {
    KIV_THROW(FpeNotRegisteredException());
  }
  KIV_LOG_INFO << "Reconnecting FPE";
  const auto manager = FpeCommon::domainManager();
  auto completion = std::make_shared<boost::promise<void>>();
  manager->reconnect([completion](const std::optional<fp::Error>& error) {
    if (error) {
      KIV_LOG_ERROR << "Failed to reconnect FPE: " << error->description;
      FpeCommon::fail(completion, FpeOperationFailedException()
                                      << exceptionExceptionMessage(error->description));
      return;
    }
    KIV_LOG_INFO << "FPE reconnected";
    completion->set_value();
  });
  FpeCommon::waitOnCompletion(completion, timeout);
}

// Like waitForChangesOnItemsBelow, returns normally when the time is up, so a return does not
// prove that the domain is stable.
void FpeDomain::waitForStabilization(std::chrono::milliseconds timeout) {
  if (!isSetUp()) {
    KIV_THROW(FpeNotRegisteredException());
  }
  const auto manager = FpeCommon::domainManager();
  auto completion = std::make_shared<boost::promise<void>>();
  manager->waitForStabilization([completion](const std::optional<fp::Error>& error) {
    if (error) {
      KIV_LOG_ERROR << "Failed to stabilize FPE domain: " << error->description;
      FpeCommon::fail(completion, FpeOperationFailedException()
                                      << exceptionExceptionMessage(error->description));
      return;
    }
    KIV_LOG_INFO << "FPE domain stabilized";
    completion->set_value();
  });
  FpeCommon::waitOnCompletion(completion, timeout, false);
}

// Reads the stored domain object and does not ask the framework, so the answer is as old as that
// object. Without a current domain it is false.
bool FpeDomain::isKivFpeDomainEnabled() {
  const auto domain = FpeCommon::domain();
  return domain && domain->userEnabled;
}

void FpeDomain::setSpotlightSearchEnabled(bool enabled) {
  if (!isAtLeast(26) || !isSetUp()) {
    return;
  }
  // Registering the domain again is skipped when the property already has the wanted value.
  const auto current = FpeCommon::domain();
  if (!current || current->supportsStringSearchRequest == enabled) {
    return;
  }
  KIV_LOG_INFO << "Updating domain.supportsStringSearchRequest to: " << (enabled ? 1 : 0);
  // The current domain is shared with other threads and const, so the change is made on a copy
  // that then replaces it.
  auto changed = std::make_shared<fp::Domain>(*current);
  changed->supportsStringSearchRequest = enabled;
  std::shared_ptr<const fp::Domain> updated = changed;
  FpeCommon::setDomain(updated);
  // Does not wait for the answer, and an error is only logged. The handler holds the updated
  // domain itself and not this object, so it may run after the FpeDomain is gone.
  fp::Manager::addDomain(*updated, [updated](const std::optional<fp::Error>& error) {
    if (error) {
      KIV_LOG_ERROR << "Failed to update Spotlight search domain property: " << error->description;
      return;
    }
    FpeCommon::setDomain(updated);
  });
}

}  // namespace kiv
