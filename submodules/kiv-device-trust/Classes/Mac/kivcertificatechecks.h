// The posture checks of certificates: one with a known SHA-1 fingerprint among the keychain's
// certificates, and a per-device client identity issued under the administrator's root.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/trust.h"
#include "submodules/kiv-device-trust/Classes/Shared/kivposturecheckrunner.h"

namespace kiv::devicetrust {

class KIVCertificateCheck : public KIVPostureCheckItem {
 public:
  bool runCheckWithParameters(const Json& parameters, ErrorSlot error) override;
  std::vector<std::string> requiredParameters() const override { return {"sha1"}; }
  bool certificateInstalledWithSHA1(const std::string& sha1, ErrorSlot error);
  // Spaces removed, letters lower-cased.
  static std::string normalizeSHA1(const std::string& sha1);
  std::optional<std::vector<std::string>> allCertificateDataError(ErrorSlot error);
  // 40 lower-case hexadecimal digits.
  static std::string sha1(const std::string& data);
};

class KIVPerDeviceCertificatePresentCheck : public KIVPostureCheckItem {
 public:
  bool runCheckWithParameters(const Json& parameters, ErrorSlot error) override;
  std::vector<std::string> requiredParameters() const override { return {"cert"}; }
  bool perDeviceCertificateCheck(const std::string& base64, ErrorSlot error);
  // Whether the certificate chains to the root alone; the evaluation's error otherwise.
  bool evaluateTrust(const std::shared_ptr<platform::security::Certificate>& certificate,
                     const std::shared_ptr<platform::security::Certificate>& root, ErrorSlot error);
  static std::optional<std::string> extractSubjectFromCertificate(
      const platform::security::Certificate& certificate, ErrorSlot error);
};

// Base64 as the system's decoder reads it when told to ignore unknown characters.
std::string decodeBase64IgnoringUnknown(const std::string& text);
std::string encodeBase64(const std::string& bytes);

}  // namespace kiv::devicetrust
