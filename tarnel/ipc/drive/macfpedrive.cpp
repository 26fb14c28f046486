/*
 * Registers the file provider domain, obtains the mount path and then keeps the calling thread
 * until the engine exits. mount() runs the stages in turn: it starts the IPC server, looks up and
 * checks an existing domain identifier, registers with retries, raises domainRegistered_, asks for
 * the mount path, hands it to the data manager and blocks. On an external drive the lookup, check
 * and registration are left out. An exit signal ends registration quietly, so mount() returns;
 * running out of attempts or a wrong identifier throws. Callbacks must be added before mount() to
 * hear of the registration.
 */
#include "tarnel/ipc/drive/macfpedrive.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/future.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "shared/logging/log.h"
#include "shared/threads/mutex.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/drive/fpeoperationtimeoutexception.h"
#include "tarnel/fpe/drive/fpeutils.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/ipc/fpe/fpeipcmanager.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv {

namespace {

constexpr std::chrono::milliseconds kDomainLookupTimeout{90000};
// Tries, not retries: attempts run from 0 to 14 with a kRetryPause between them. If each one times
// out, that is 15 x 10 s + 14 x 1 s = 164 s before mounting fails.
constexpr int kMaxRegistrations = 15;
constexpr boost::chrono::milliseconds kRetryPause{1000};
constexpr boost::chrono::milliseconds kRegistrationWait{10000};
constexpr int kMountPathAttempts = 5;
constexpr boost::chrono::milliseconds kMountPathPause{10000};
// How often a registration wait looks at the completion, which cannot wake it by itself.
constexpr boost::chrono::milliseconds kCompletionPollInterval{10};

const SystemClock& defaultClock() {
  static const DefaultSystemClock clock;
  return clock;
}

// Wakes a timed wait when the exit signal fires, also when it fired before the wait began. The
// state is shared with the slot, which a firing thread may still be running after disconnection.
class ExitWaiter {
 public:
  // state_ is declared before connection_, so it exists when the slot is connected, and on
  // destruction the connection goes first. The slot holds its own shared_ptr to the state and does
  // not refer to the waiter itself.
  explicit ExitWaiter(ExitSignal& exitSignal)
      : state_(std::make_shared<State>()),
        connection_(exitSignal.connect(
            [state = state_] {
              // connect() runs the slot with the mutex held, or at once when the signal has
              // fired, before the state is shared.
              state->mutex.assumeHeld();
              state->exited = true;
              state->cv.notify_all();
            },
            &state_->mutex)) {}

  // Waits until the exit signal fired, `ready()` holds or `timeout` passed on `clock`; true when
  // the exit signal fired. `ready()` cannot wake the wait: it is looked at every `pollInterval`.
  template <class Ready>
  bool waitFor(const SystemClock& clock, boost::chrono::milliseconds timeout, Ready ready,
               boost::chrono::milliseconds pollInterval) {
    const auto deadline = clock.steadyNow() + timeout;
    BoostMutexLock lock(state_->mutex);
    while (!state_->exited && !ready()) {
      const auto now = clock.steadyNow();
      if (now >= deadline) {
        break;
      }
      // Sleeps to the next look at ready() or to the deadline, whichever is nearer: with 4 ms left
      // and a 10 ms interval it sleeps 4 ms. The loop then tests everything again, so a spurious
      // wake-up does not end the wait.
      clock.waitUntil(state_->cv, lock.native(), std::min(deadline, now + pollInterval));
    }
    return state_->exited;
  }

  bool waitFor(const SystemClock& clock, boost::chrono::milliseconds timeout) {
    // With the interval equal to the timeout, min() gives the deadline at once, so this is one
    // long sleep that the exit signal cuts short, not a poll.
    return waitFor(
        clock, timeout, [] { return false; }, timeout);
  }

 private:
  struct State {
    BoostMutex mutex;
    boost::condition_variable_any cv;
    bool exited KIV_GUARDED_BY(mutex) = false;
  };

  std::shared_ptr<State> state_;
  ScopedExitSignalConnection connection_;
};

MetricData countMetric(const std::string& moduleName, const std::string& metricName,
                       const std::map<MetricField, std::string>& keyValuePairs = {}) {
  return MetricData(moduleName, metricName, MetricType::COUNT, 1, {}, keyValuePairs);
}

}  // namespace

MacFpeDrive::MacFpeDrive(const std::string& productName, ExitSignal& exitSignal,
                         const std::shared_ptr<FpeLocalDataManager>& localDataManager,
                         FpeIpcManager& fpeIpcManager, FpeDomainBase& fpeDomain, FpeUtils& fpeUtils,
                         const std::string& expectedDomainIdentifier, IpcSender& ipcSender)
    : MacFpeDrive(productName, exitSignal, localDataManager, fpeIpcManager, fpeDomain, fpeUtils,
                  expectedDomainIdentifier, ipcSender, defaultClock()) {}

MacFpeDrive::MacFpeDrive(const std::string& productName, ExitSignal& exitSignal,
                         const std::shared_ptr<FpeLocalDataManager>& localDataManager,
                         FpeIpcManager& fpeIpcManager, FpeDomainBase& fpeDomain, FpeUtils& fpeUtils,
                         const std::string& expectedDomainIdentifier, IpcSender& ipcSender,
                         const SystemClock& clock)
    : localDataManager_(localDataManager),
      exitSignal_(exitSignal),
      fpeIpcManager_(fpeIpcManager),
      productName_(productName),
      fpeDomain_(fpeDomain),
      fpeUtils_(fpeUtils),
      expectedDomainIdentifier_(expectedDomainIdentifier),
      ipcSender_(ipcSender),
      clock_(clock) {}

MacFpeDrive::~MacFpeDrive() = default;

boost::signals2::connection MacFpeDrive::addDomainRegisteredCallback(
    const boost::signals2::slot<void()>& slot) {
  return domainRegistered_.connect(slot, boost::signals2::at_back);
}

void MacFpeDrive::mount() {
  if (!startIPCServerAndRegisterFPE()) {
    return;
  }
  domainRegistered_();

  TarnelInfo info;
  std::string errorCode;
  bool operationFailed = false;
  bool found = false;
  for (int attempt = 0; attempt < kMountPathAttempts && !found; ++attempt) {
    try {
      info.__set_fpeMountPath(fpeUtils_.getMountPath());
      found = true;
    } catch (const FpeConnectionInvalidatedException&) {
      KIV_LOG_WARNING << "Error connecting to fileproviderd, failed to get fpe mount path. Will retry."
                      << currentExceptionDiagnosticInformation();
    } catch (const FpeOperationTimeoutException&) {
      KIV_LOG_WARNING << "Timeout exception occurred, failed to get the fpe mount path. Will retry."
                      << currentExceptionDiagnosticInformation();
    } catch (const FpeOperationFailedException& e) {
      if (const int* code = boost::get_error_info<errinfo_errno>(e)) {
        errorCode = std::to_string(*code);
      }
      // Stays set if later attempts fail in another way, and errorCode keeps the last code seen:
      // the metric below is sent when even one of the five attempts failed like this, and not when
      // all were timeouts or lost connections.
      operationFailed = true;
      KIV_LOG_WARNING << "Operation failed exception occurred, failed to get the fpe mount path. Will retry."
                      << currentExceptionDiagnosticInformation() << ", "
                      << "exceptionErrorCode: " << errorCode;
    }
    // No pause follows the last attempt: five failures cost four pauses, 40 s.
    if (!found && attempt < kMountPathAttempts - 1) {
      // A plain pause: the exit signal does not shorten it.
      clock_.sleepFor(kMountPathPause);
    }
  }

  if (found) {
    localDataManager_->fileSystemMounted(info);
    notifyMountAppeared();
    waitForEngineExit();
    return;
  }

  if (operationFailed) {
    ipcSender_.sendMetric(
        countMetric("GET_MOUNTING_PATH", "FAILED_TO_GET_MOUNT_PATH", {{MetricField::ERROR_CODE, errorCode}}));
  }
  KIV_LOG_ERROR << "Retried getting mount path max number of times";
  KIV_THROW(FailedToGetFpeMountPathException());
}

bool MacFpeDrive::startIPCServerAndRegisterFPE() {
  KIV_LOG_INFO << "Starting Tarnel server for FPE";
  fpeIpcManager_.startServer();
  if (fpeDomain_.isMountingOnExternalDrive()) {
    // The application runner registered the domain on the volume before the drive was built.
    return true;
  }

  const std::optional<std::string> existingIdentifier =
      fpeDomain_.getExistingDomainIdentifierWithTimeout(productName_, kDomainLookupTimeout);
  verifyCanRegisterFpeDomain(existingIdentifier);

  // The loop has no bound of its own: shouldRetry ends it by rethrowing at attempt 14 or by
  // returning false on exit. Exceptions of other types pass straight out to the caller of mount().
  for (int attempt = 0;; ++attempt) {
    try {
      return registerFPE(existingIdentifier);
    } catch (const FailedToRegisterFpeException&) {
      if (!shouldRetry(attempt, kMaxRegistrations, "Failed to register FPE")) {
        return false;
      }
    } catch (const FpeFailedAddDomainFolderAlreadyExistsException&) {
      if (!shouldRetry(attempt, kMaxRegistrations, "Failed to add domain, Kiv folder already exists")) {
        return false;
      }
    }
  }
}

// Must be called from inside a catch handler: the bare throw rethrows the exception being handled,
// and with none in flight it would end the process. The exit signal is raised before the rethrow.
bool MacFpeDrive::shouldRetry(int attempt, int maxAttempts, const std::string& message) {
  if (attempt == maxAttempts - 1) {
    exitSignal_("Drive failed to mount: " + message, boost::none);
    throw;
  }
  KIV_LOG_INFO << "Retrying after delay: " << message;
  ExitWaiter waiter(exitSignal_);
  if (waiter.waitFor(clock_, kRetryPause)) {
    KIV_LOG_INFO << "Exit detected while retrying fpe registration";
    return false;
  }
  return true;
}

void MacFpeDrive::verifyCanRegisterFpeDomain(const std::optional<std::string>& existingIdentifier) {
  if (!existingIdentifier) {
    return;
  }
  // Tested before the legacy name, so if the expected identifier equals the product name it counts
  // as a match, not as a skipped check.
  if (*existingIdentifier == expectedDomainIdentifier_) {
    KIV_LOG_INFO << "Actual and expected FPE domain identifiers match: " << *existingIdentifier;
    ipcSender_.sendMetric(countMetric("macfpedrive", "FPE_CONSISTENCY_DOMAIN_IDS_MATCH"));
    return;
  }
  if (*existingIdentifier == productName_) {
    KIV_LOG_INFO << "The actual FPE domain identifier is a legacy identifier, so the domain identifier check "
                    "was skipped: "
                 << *existingIdentifier;
    ipcSender_.sendMetric(countMetric("macfpedrive", "FPE_CONSISTENCY_DOMAIN_ID_CHECK_SKIPPED_LEGACY_ID"));
    return;
  }
  KIV_LOG_ERROR << "Actual and expected FPE domain identifiers do not match. Expected: "
                << expectedDomainIdentifier_ << ", actual: " << *existingIdentifier;
  exitSignal_("Drive failed to mount", boost::none);
  KIV_THROW(FpeDomainMismatchException());
}

bool MacFpeDrive::registerFPE(const std::optional<std::string>& existingIdentifier) {
  // Connected before the registration starts, so an exit signalled during that call is still seen
  // by the wait.
  ExitWaiter waiter(exitSignal_);
  // A new promise for each attempt, since one can be fulfilled only once; a late completion of a
  // timed-out attempt then lands in its own promise and is not taken for the current one.
  const FpeDomainBase::Completion completion = std::make_shared<boost::promise<void>>();
  auto registered = completion->get_future();

  // An installation whose domain carries the legacy identifier keeps registering under it.
  const std::string& identifier =
      existingIdentifier && *existingIdentifier == productName_ ? productName_ : expectedDomainIdentifier_;
  fpeDomain_.registerFpeInDefaultLocation(productName_, identifier, completion, !existingIdentifier);

  const bool exited = waiter.waitFor(
      clock_, kRegistrationWait, [&registered] { return registered.is_ready(); }, kCompletionPollInterval);
  // Asks again because the completion may arrive between the wait's last look and this line; it
  // then counts as completed rather than timed out.
  if (!exited && !registered.is_ready()) {
    KIV_LOG_ERROR << "FPE registration callback timed out";
    KIV_THROW(FailedToRegisterFpeException()
              << exceptionExceptionMessage("FPE registration callback timed out"));
  }
  if (exited) {
    KIV_LOG_INFO << "Exit detected while registering for fpe";
    return false;
  }
  // Rethrows an exception stored in the promise; if it is one of the two types caught in
  // startIPCServerAndRegisterFPE, another attempt may follow.
  registered.get();
  KIV_LOG_INFO << "Successfully registered the FPE for " << productName_;
  return true;
}

void MacFpeDrive::waitForEngineExit() {
  auto exited = std::make_shared<boost::promise<void>>();
  auto future = exited->get_future();
  ScopedExitSignalConnection connection(exitSignal_.connect(exited));
  // wait() only blocks; unlike get() it would not rethrow an exception stored in the promise. The
  // connection lives until the function returns, so it covers the whole wait.
  future.wait();
}

}  // namespace kiv
