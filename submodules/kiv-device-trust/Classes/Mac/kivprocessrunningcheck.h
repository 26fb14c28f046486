// The posture check of running processes: any of the named processes runs, signed, when asked,
// with a leaf certificate of the wanted organisational unit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "submodules/kiv-device-trust/Classes/Shared/kivposturecheckrunner.h"

namespace kiv::devicetrust {

class KIVProcessRunningCheck : public KIVPostureCheckItem {
 public:
  bool runCheckWithParameters(const Json& parameters, ErrorSlot error) override;
  std::vector<std::string> requiredParameters() const override { return {"processes"}; }
  bool isAnyValidProcessRunning(const Json& processes, ErrorSlot error);
  bool isProcessRunningWithName(const std::string& name,
                                const std::optional<std::string>& signingCertificateSubjectOU,
                                const std::string& psOutput, ErrorSlot error);
  // The pids of the `ps` lines that end with the name (ignoring case), in the listing's order.
  static std::vector<pid_t> processIDsForProcessWithName(const std::string& name,
                                                         const std::string& psOutput);
  // The unit of the process's leaf signing certificate. Its certificates are extracted into a
  // folder made for this call alone (owner-only) and removed with it afterwards.
  std::optional<std::string> signingCertSubjectOUForProcess(pid_t pid, ErrorSlot error);
};

}  // namespace kiv::devicetrust
