// The engine's one File Provider domain as every other part of the engine sees it: registration
// and look-up, enumerator signals, eviction from the system's copy, waits, disconnection and the
// domain's folders. FpeDomain implements it over the platform's File Provider framework.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/thread/future.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

KIV_DECLARE_EXCEPTION(FpeFailedAddDomainFolderAlreadyExistsException, BaseException);
KIV_DECLARE_EXCEPTION(FailedToRegisterFpeException, BaseException);
KIV_DECLARE_EXCEPTION(FailedToRemoveFpeDomainException, BaseException);
KIV_DECLARE_EXCEPTION(FpeNotRegisteredException, BaseException);
KIV_DECLARE_EXCEPTION(FpeFailedToEvictFileException, BaseException);
// The domains could not be listed while looking the domain up.
KIV_DECLARE_EXCEPTION(FailedToGetFpeDomainException, BaseException);
KIV_DECLARE_EXCEPTION(FailedToRegisterFpeForExternalDriveException, BaseException);
// A framework call reported an error; may carry the error's code as its errno detail.
KIV_DECLARE_EXCEPTION(FpeOperationFailedException, BaseException);

class FpeDomainBase {
 public:
  // Callers convert it to milliseconds for evictItemFromSystemCache.
  static constexpr std::chrono::seconds evictionTimeout{30};

  enum class Result : int {
    Success = 0,
    UnsupportedOsVersion = 2,
    ExternalDriveNotMounted = 3,
    FailedToRegister = 4,
    FailedToGetStateStorePath = 5,
    CannotAccessStateStore = 6,
  };

  // A registration's outcome: fulfilled, or failed with the registration's exception. Shared,
  // so that the framework's completion and the waiting caller may each outlive the other.
  using Completion = std::shared_ptr<boost::promise<void>>;

  virtual ~FpeDomainBase() = default;

  virtual Result registerDomainAndAccessStateStore() = 0;
  virtual void evictItemFromSystemCache(InodeId inodeId, std::chrono::milliseconds timeout) = 0;
  virtual void waitForChangesOnItemsBelow(InodeId inodeId, std::chrono::milliseconds timeout) = 0;
  // `newDomain`: no domain of that name was found before registering.
  virtual void registerFpeInDefaultLocation(const std::string& name, const std::string& identifier,
                                            const Completion& completion, bool newDomain) = 0;
  virtual void registerFpeOnExternalDrive(const std::string& name, const Completion& completion,
                                          bool newDomain) = 0;
  virtual std::optional<std::string> getExistingDomainIdentifierWithTimeout(
      const std::string& name, std::chrono::milliseconds timeout) = 0;
  virtual void signalSystemForChanges(const std::vector<std::uint64_t>& inodes,
                                      std::chrono::milliseconds timeout) = 0;
  virtual void setTemporaryDirectory(const boost::filesystem::path& path) = 0;
  virtual std::optional<boost::filesystem::path> getTemporaryDirectory() const = 0;
  // The folders the framework gives this domain for the files it shares with its extension: the
  // manager's temporary folder and, for a domain on an external volume, the extension's share in
  // the state folder. The extension's temporary folder is taken only when it is one of them or
  // lies inside one. Empty when the framework cannot say (no domain registered yet).
  virtual std::vector<boost::filesystem::path> getDomainTemporaryDirectories() = 0;
  virtual Result removeFpeWithTimeout(const std::string& name, std::chrono::seconds timeout, bool preserve,
                                      const std::optional<std::string>& volumeUUID) = 0;
  virtual bool checkDomainPresentWithTimeout(const std::string& name, std::chrono::milliseconds timeout) = 0;
  virtual void disconnect() = 0;
  virtual void reconnect(std::chrono::milliseconds timeout) = 0;
  virtual void waitForStabilization(std::chrono::milliseconds timeout) = 0;
  virtual bool isKivFpeDomainEnabled() = 0;
  virtual bool isMountingOnExternalDrive() const = 0;
  virtual void signalWSEnumerator() = 0;
  virtual std::optional<boost::filesystem::path> getStateStore() const = 0;
  virtual void setSpotlightSearchEnabled(bool enabled) = 0;

 protected:
  // The extension's temporary folder, given when it reports ready; empty until then.
  std::optional<boost::filesystem::path> temporaryDirectory_;
};

}  // namespace kiv
