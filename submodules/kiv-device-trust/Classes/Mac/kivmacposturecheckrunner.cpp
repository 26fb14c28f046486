// The Mac runner's table of checks.
#include "submodules/kiv-device-trust/Classes/Mac/kivcertificatechecks.h"
#include "submodules/kiv-device-trust/Classes/Mac/kivprocessrunningcheck.h"
#include "submodules/kiv-device-trust/Classes/Mac/kivsystemsettingschecks.h"
#include "submodules/kiv-device-trust/Classes/Shared/kivposturecheckrunner.h"

namespace kiv::devicetrust {

// Each call makes new check objects, so two runners share none of them. Within a runner one object
// serves repeated runs of its type.
std::unique_ptr<KIVPostureCheckRunner> KIVPostureCheckRunner::macPostureCheckRunner(
    std::shared_ptr<KIVDTLogHelper> logger) {
  // The key is the check's type name, such as "localFirewall"; a new check needs an entry here for
  // the Mac runner to have it.
  Checks checks{
      {"localFirewall", std::make_shared<KIVFirewallCheck>()},
      {"fullDiskEncryption", std::make_shared<KIVDiskEncryptionCheck>()},
      {"certificatePresent", std::make_shared<KIVCertificateCheck>()},
      {"minimumOSVersion", std::make_shared<KIVOSVersionCheck>()},
      {"anyProcessRunning", std::make_shared<KIVProcessRunningCheck>()},
      {"joinedToDomain", std::make_shared<KIVDomainCheck>()},
      {"perDeviceCertificatePresent", std::make_shared<KIVPerDeviceCertificatePresentCheck>()},
  };
  // The table and the logger are moved into the runner and must not be used here afterwards.
  return std::make_unique<KIVPostureCheckRunner>("mac", std::move(checks), std::move(logger));
}

}  // namespace kiv::devicetrust
