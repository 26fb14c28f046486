/*
 * Decides whether an installer package may be used, through a series of checks in which the first
 * failure ends in false. The archive is opened, its certificates are decoded, the chain is
 * evaluated as a whole, and each common name is compared with the one expected at its position.
 * The checks on the package's contents come last. Positions matter: leaf, intermediate and root
 * are read as entries 0, 1 and 2.
 */
#include "autoupdater/mac/KivAutoupdater/Install/aucodesignature.h"

#include "platform/xar/xar.h"
#include "shared/logging/lumlog.h"

namespace kiv::autoupdater {

#ifndef KIV_AU_INSTALLER_COMMON_NAME
#error "KIV_AU_INSTALLER_COMMON_NAME is a build setting"
#endif
const char* const kAUExpectedInstallerCommonName = KIV_AU_INSTALLER_COMMON_NAME;

bool AUCodeSignature::verifyCodeSignatureAtPath(const std::string& path) {
  LUM_LOG_INFO << "[AUCodeSignature verifyCodeSignature:] - verifying " << path;
  std::string error;
  const auto archive = kp::xar::Archive::open(path, error);
  if (!archive) {
    LUM_LOG_ERROR << "[AUCodeSignature verifyCodeSignature:] - failed to open installer: " << error;
    return false;
  }
  if (!archive->firstSignature()) {
    LUM_LOG_ERROR << "[AUCodeSignature verifyCodeSignature:] - unable to locate x509 data in pkg";
    return false;
  }
  std::vector<std::shared_ptr<kp::security::Certificate>> certificates;
  for (std::size_t i = 0; i < archive->certificateCount(); ++i) {
    // An entry that cannot be decoded is skipped, which lowers the count tested below: three
    // entries with one unreadable leave 2, and the package is refused.
    if (auto certificate = kp::security::Certificate::fromDER(archive->certificateDER(i))) {
      certificates.push_back(std::move(certificate));
    }
  }
  // Also guards the fixed indexes 0 to 2 used below.
  if (certificates.size() != 3) {
    LUM_LOG_ERROR
        << "[AUCodeSignature verifyCodeSignature:] - could not find all required certificates in pkg";
    return false;
  }
  // The chain is settled before the names, because a common name is only text and proves nothing
  // without a valid chain.
  if (!verifyCertificateChain(certificates)) {
    LUM_LOG_ERROR << "[AUCodeSignature verifyCodeSignature:] - installer certificate could not be validated.";
    return false;
  }
  if (!verifyCommonName(kAUExpectedInstallerCommonName, *certificates[0])) {
    LUM_LOG_ERROR << "[AUCodeSignature verifyCodeSignature:] - could not verify Kiv signing certificate";
    return false;
  }
  if (!verifyCommonName(kAUIntermediateCommonName, *certificates[1])) {
    LUM_LOG_ERROR
        << "[AUCodeSignature verifyCodeSignature:] - could not verify intermediate signing certificate.";
    return false;
  }
  if (!verifyCommonName(kAURootCommonName, *certificates[2])) {
    LUM_LOG_ERROR << "[AUCodeSignature verifyCodeSignature:] - could not verify Apple root certificate.";
    return false;
  }
  // The names say who signed; these say that what was signed is what the package holds.
  if (!archive->verifyTocChecksum(error) || !archive->verifySignature(error) ||
      !archive->verifyFiles(error)) {
    LUM_LOG_ERROR << "[AUCodeSignature verifyCodeSignature:] - package contents could not be verified: "
                  << error;
    return false;
  }
  return true;
}

bool AUCodeSignature::verifyCertificateChain(
    const std::vector<std::shared_ptr<kp::security::Certificate>>& certificates) {
  const auto result = kp::security::evaluateTrust(
      certificates, {kp::security::TrustPolicy::basicX509, kp::security::TrustPolicy::revocation});
  if (result.trusted) {
    LUM_LOG_INFO << "Trusted certificate found";
    return true;
  }
  // The error text only feeds the log; with or without one the answer is false.
  if (result.error.empty()) {
    LUM_LOG_WARNING << "Trusted certificate not found and no error was set!";
  } else {
    LUM_LOG_WARNING << "Trusted certificate not found: " << result.error;
  }
  return false;
}

bool AUCodeSignature::verifyCommonName(const std::string& name,
                                       const kp::security::Certificate& certificate) {
  const auto commonName = certificate.commonName();
  // An unreadable name counts as a mismatch; the optional is tested first so that an empty one is
  // not dereferenced.
  return commonName && *commonName == name;
}

}  // namespace kiv::autoupdater
