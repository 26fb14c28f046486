// The engine's File Provider domain over the platform's File Provider framework: registration in
// the default location or on an external volume, look-up, removal, enumerator signals, eviction,
// waits, disconnection and the user-enabled flag.
#pragma once

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/fileprovider.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/process/mountpointmonitor.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv {

// Callers are engine threads; the framework answers on its own threads, and every wait is
// bounded by its time-out. The completions of framework calls share only their own state with
// the object, so an answer that comes after its caller gave up (or after the object is gone)
// is harmless. The process-wide domain object lives in FpeCommon.
class FpeDomain : public FpeDomainBase {
 public:
  // Look-ups inside registration and each disconnect attempt get this long.
  static constexpr std::chrono::milliseconds disconnectTimeout{5000};

  // With a monitor the domain lives on that external volume. The exit signal must outlive the
  // object.
  explicit FpeDomain(ExitSignal& exitSignal, const std::string& name = "Kiv",
                     std::shared_ptr<MountPointMonitor> mountPointMonitor = nullptr);
  // As above; the waits between polls of the external volume run on `clock`, which must outlive
  // the object.
  FpeDomain(ExitSignal& exitSignal, const std::string& name,
            std::shared_ptr<MountPointMonitor> mountPointMonitor, const SystemClock& clock);
  ~FpeDomain() override;

  Result registerDomainAndAccessStateStore() override;
  void evictItemFromSystemCache(InodeId inodeId, std::chrono::milliseconds timeout) override;
  void waitForChangesOnItemsBelow(InodeId inodeId, std::chrono::milliseconds timeout) override;
  void registerFpeInDefaultLocation(const std::string& name, const std::string& identifier,
                                    const Completion& completion, bool newDomain) override;
  void registerFpeOnExternalDrive(const std::string& name, const Completion& completion,
                                  bool newDomain) override;
  std::optional<std::string> getExistingDomainIdentifierWithTimeout(
      const std::string& name, std::chrono::milliseconds timeout) override;
  void signalSystemForChanges(const std::vector<std::uint64_t>& inodes,
                              std::chrono::milliseconds timeout) override;
  void setTemporaryDirectory(const boost::filesystem::path& path) override;
  std::optional<boost::filesystem::path> getTemporaryDirectory() const override;
  std::vector<boost::filesystem::path> getDomainTemporaryDirectories() override;
  Result removeFpeWithTimeout(const std::string& name, std::chrono::seconds timeout, bool preserve,
                              const std::optional<std::string>& volumeUUID) override;
  bool checkDomainPresentWithTimeout(const std::string& name, std::chrono::milliseconds timeout) override;
  void disconnect() override;
  void reconnect(std::chrono::milliseconds timeout) override;
  void waitForStabilization(std::chrono::milliseconds timeout) override;
  bool isKivFpeDomainEnabled() override;
  bool isMountingOnExternalDrive() const override;
  void signalWSEnumerator() override;
  std::optional<boost::filesystem::path> getStateStore() const override;
  void setSpotlightSearchEnabled(bool enabled) override;

  // Asks the framework to enumerate one container again. Skipped before registration; without a
  // time-out it returns at once, with one it waits for the framework's confirmation.
  void signalEnumerator(const platform::fileprovider::ItemIdentifier& identifier,
                        const std::optional<std::chrono::milliseconds>& timeout);

  // Builds the framework's domain object and makes it the process-wide one.
  void setDomain(const std::optional<std::string>& identifier, const std::string& name,
                 const std::optional<boost::filesystem::path>& mountPath);
  // Adds the domain (or adopts the existing one on the external volume); the completion tells
  // how that ended.
  void registerFpe(const std::string& name, const std::optional<std::string>& identifier,
                   const Completion& completion, bool newDomain,
                   const std::optional<boost::filesystem::path>& mountPath);
  // The listed domain of that name on this object's volume (none: the default location).
  // Throws FailedToGetFpeDomainException when the domains cannot be listed.
  std::optional<platform::fileprovider::Domain> findExistingDomainByName(const std::string& name,
                                                                         std::chrono::milliseconds timeout);
  // Polls the monitor up to 5 times, one second apart; empty when the volume never showed up.
  std::optional<boost::filesystem::path> getMountPathForExternalVolumeIfMounted();

 private:
  // Shared with the completion handlers, which may outlive the object.
  struct Shared {
    std::atomic<bool> registered{false};
    std::atomic<bool> exiting{false};
  };

  bool isSetUp() const;

  ExitSignal& exitSignal_;
  const std::shared_ptr<Shared> shared_;
  const std::string name_;
  std::shared_ptr<MountPointMonitor> mountPointMonitor_;
  // The domain's state folder; set once the external-volume registration opened it.
  std::optional<boost::filesystem::path> stateStore_;
  // The external volume's mount path, as the framework domain object holds it.
  std::optional<boost::filesystem::path> volumeURL_;
  const SystemClock& clock_;
  // Declared last: disconnected first, before the state its slot writes goes away.
  ScopedExitSignalConnection exitConnection_;
};

}  // namespace kiv
