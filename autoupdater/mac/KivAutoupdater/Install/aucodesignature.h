// The updater's check of an installer package: signed by the maker's installer certificate under
// the pinned chain, and its contents exactly what was signed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/security/trust.h"

namespace kiv::autoupdater {

// The leaf certificate's expected common name, a build setting.
extern const char* const kAUExpectedInstallerCommonName;
inline constexpr char kAUIntermediateCommonName[] = "Developer ID Certification Authority";
inline constexpr char kAURootCommonName[] = "Apple Root CA";

class AUCodeSignature {
 public:
  // True only when the package at `path` carries exactly three certificates that chain to the
  // pinned anchors (revocation lists included) with the expected names, and its table matches its
  // checksum, the leaf's signature covers that checksum and every file matches its checksums.
  static bool verifyCodeSignatureAtPath(const std::string& path);
  // Leaf first.
  static bool verifyCertificateChain(
      const std::vector<std::shared_ptr<kp::security::Certificate>>& certificates);
  // The certificate's common name can be read and equals `name` exactly.
  static bool verifyCommonName(const std::string& name, const kp::security::Certificate& certificate);
};

}  // namespace kiv::autoupdater
