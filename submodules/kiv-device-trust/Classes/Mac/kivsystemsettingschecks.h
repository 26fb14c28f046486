// The posture checks of the machine's own settings: the application firewall, full-disk encryption
// (FileVault or Check Point's), the operating system's version and membership in a directory
// domain.
#pragma once

#include <string>

#include "platform/volumes/volumes.h"
#include "submodules/kiv-device-trust/Classes/Shared/kivposturecheckrunner.h"

namespace kiv::devicetrust {

class KIVFirewallCheck : public KIVPostureCheckItem {
 public:
  bool runCheckWithParameters(const Json& parameters, ErrorSlot error) override;
  bool isMacFirewallEnabledError(ErrorSlot error);
};

class KIVFileVaultEncryptionCheck : public KIVPostureCheckItem {
 public:
  bool runCheckWithParameters(const Json& parameters, ErrorSlot error) override;
  // Every internal, non-NTFS, unsealed data volume is encrypted (true when there is none).
  bool allInternalOrBootVolumesEncrypted();
  static bool isInternalDisk(const platform::volumes::DiskDescription& disk);
  static bool isNTFSFormattedDisk(const platform::volumes::DiskDescription& disk);
  static bool isSSVVolume(const platform::volumes::DiskDescription& disk);
  static bool isDataRole(const platform::volumes::DiskDescription& disk);
  static bool isEncryptedDisk(const platform::volumes::DiskDescription& disk);
  static bool isBigSur();
};

class KIVCheckpointEncryptionCheck : public KIVPostureCheckItem {
 public:
  static constexpr const char* kStatusFile = "/Library/Application Support/Checkpoint/FDE/fdeencstatus.plist";
  bool runCheckWithParameters(const Json& parameters, ErrorSlot error) override;
  bool isCheckpointEncryptionEnabled(ErrorSlot error);
};

class KIVDiskEncryptionCheck : public KIVPostureCheckItem {
 public:
  bool runCheckWithParameters(const Json& parameters, ErrorSlot error) override;
};

class KIVOSVersionCheck : public KIVPostureCheckItem {
 public:
  bool runCheckWithParameters(const Json& parameters, ErrorSlot error) override;
  std::vector<std::string> requiredParameters() const override { return {"version"}; }
  // Whether the system's version is the wanted one or later, digit runs compared as numbers.
  static bool osVersionAtLeast(const std::string& version, ErrorSlot error);
};

class KIVDomainCheck : public KIVPostureCheckItem {
 public:
  bool runCheckWithParameters(const Json& parameters, ErrorSlot error) override;
  std::vector<std::string> requiredParameters() const override { return {"names"}; }
  std::optional<std::string> computerDomainError(ErrorSlot error);
  bool doesWildcard(const std::string& wildcard, const std::string& domain, ErrorSlot error);
  static bool isValidDomainWildcardString(const std::string& wildcard);
  static std::string convertWildcardToRegex(const std::string& wildcard);
};

// Digit runs compared as numbers, everything else as characters: -1, 0 or 1.
int compareNumerically(const std::string& left, const std::string& right);

}  // namespace kiv::devicetrust
