// The drive of the File Provider engine: starts the extension's server, registers the domain,
// finds its path, tells the main sync application that the engine is ready and then waits for
// the engine's exit signal.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tarnel/model/drive/basedrive.h"
#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

class ExitSignal;
class FpeDomainBase;
class FpeIpcManager;
class FpeLocalDataManager;
class FpeUtils;
class IpcSender;
class SystemClock;

// The domain found under the product name carries an identifier of another installation.
KIV_DECLARE_EXCEPTION(FpeDomainMismatchException, BaseException);
// The File Provider framework gave no path for the domain after every attempt.
KIV_DECLARE_EXCEPTION(FailedToGetFpeMountPathException, BaseException);

// mount() is called once, on the main thread; nothing else calls into the drive. The referenced
// objects outlive it. Waits that may be cut short by the exit signal wake as soon as it fires.
class MacFpeDrive : public BaseDrive {
 public:
  MacFpeDrive(const std::string& productName, ExitSignal& exitSignal,
              const std::shared_ptr<FpeLocalDataManager>& localDataManager, FpeIpcManager& fpeIpcManager,
              FpeDomainBase& fpeDomain, FpeUtils& fpeUtils, const std::string& expectedDomainIdentifier,
              IpcSender& ipcSender);
  // `clock` measures every pause and timed wait of the mount.
  MacFpeDrive(const std::string& productName, ExitSignal& exitSignal,
              const std::shared_ptr<FpeLocalDataManager>& localDataManager, FpeIpcManager& fpeIpcManager,
              FpeDomainBase& fpeDomain, FpeUtils& fpeUtils, const std::string& expectedDomainIdentifier,
              IpcSender& ipcSender, const SystemClock& clock);
  ~MacFpeDrive() override;

  // Returns when the exit signal fires, also when it fired during registration (then without
  // mounting). Throws FpeDomainMismatchException, FailedToRegisterFpeException,
  // FpeFailedAddDomainFolderAlreadyExistsException (after firing the exit signal),
  // FailedToGetFpeDomainException, FailedToGetFpeMountPathException, and whatever the server
  // start throws.
  void mount() override;

  // Slots run once the domain is registered (on an external volume: once the extension's server
  // has started, the domain having been registered before), in connection order, on the thread
  // that mounts, before the domain's path is asked for. The extension may announce itself before
  // then: what it said that needs the domain waits for these.
  boost::signals2::connection addDomainRegisteredCallback(const boost::signals2::slot<void()>& slot);

 private:
  bool startIPCServerAndRegisterFPE();
  void verifyCanRegisterFpeDomain(const std::optional<std::string>& existingIdentifier);
  bool registerFPE(const std::optional<std::string>& existingIdentifier);
  // Called only while a registration exception is being handled.
  bool shouldRetry(int attempt, int maxAttempts, const std::string& message);
  void waitForEngineExit();

  std::shared_ptr<FpeLocalDataManager> localDataManager_;
  ExitSignal& exitSignal_;
  FpeIpcManager& fpeIpcManager_;
  std::string productName_;
  FpeDomainBase& fpeDomain_;
  FpeUtils& fpeUtils_;
  std::string expectedDomainIdentifier_;
  IpcSender& ipcSender_;
  const SystemClock& clock_;
  boost::signals2::signal<void()> domainRegistered_;
};

}  // namespace kiv
