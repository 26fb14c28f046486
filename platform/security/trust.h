// Certificates and the evaluation of a certificate chain against the machine's pinned anchors: the
// certificates and revocation lists in sysPath("/etc/kiv/anchors"), never the system's store.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform::security {

inline constexpr char kAnchorsFolder[] = "/etc/kiv/anchors";

// One X.509 certificate. Immutable; thread-safe.
class Certificate {
 public:
  // None when the bytes are not one DER certificate.
  static std::shared_ptr<Certificate> fromDER(const std::string& der);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  const std::string& der() const { return der_; }
  // The subject's common name (the last one when there are several), none when it has none or it
  // cannot be read as text.
  std::optional<std::string> commonName() const;
  // The subject's organisational unit, none when it has none.
  std::optional<std::string> organizationalUnit() const;
  // The serial number's bytes (big-endian, no leading zero bytes), none when it has none.
  std::optional<std::string> serialNumber() const;
  // The issuer's distinguished name, DER-encoded (as TLS servers list acceptable issuers).
  std::string issuerDER() const;
  // The subject's distinguished name, DER-encoded.
  std::string subjectDER() const;
  // Whether `when` lies within the certificate's validity dates.
  bool isValidAt(std::chrono::system_clock::time_point when) const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  Certificate() = default;
  std::string der_;
  std::unique_ptr<Impl> impl_;
};

enum class TrustPolicy {
  // Signatures, validity dates and CA constraints along the chain up to a pinned anchor.
  basicX509,
  // Every certificate in the chain checked against its issuer's revocation list where the anchors
  // folder holds one; a listed certificate is refused.
  revocation,
};

struct TrustResult {
  bool trusted = false;
  // Why not, when not trusted.
  std::string error;
};

// Evaluates the chain (leaf first; the others may help to build the path) at `when` (now by
// default). Trusted only when a path leads from the leaf to a certificate of the anchors folder;
// certificates the chain carries are never anchors themselves. The folder counts only when it is
// owned by root or by us and no one else may write to it, and links in it are not followed.
TrustResult evaluateTrust(const std::vector<std::shared_ptr<Certificate>>& chain,
                          const std::vector<TrustPolicy>& policies,
                          std::optional<std::chrono::system_clock::time_point> when = std::nullopt);

// The same against the given anchors alone, in place of the anchors folder (a certificate that an
// administrator names as the root of the machines' own, which may itself be an intermediate).
TrustResult evaluateTrust(const std::vector<std::shared_ptr<Certificate>>& chain,
                          const std::vector<TrustPolicy>& policies,
                          const std::vector<std::shared_ptr<Certificate>>& anchors,
                          std::optional<std::chrono::system_clock::time_point> when = std::nullopt);

}  // namespace kiv::platform::security

namespace kp = kiv::platform;
