// The TLS side of the machine's trust for web pages: the authorities the file
// sysPath("/etc/kiv/tls-anchors.pem") adds to the system's for https servers (nothing unless an
// administrator or a test writes it), a server's chain judged against them, and the issuers a
// server accepts for client certificates.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/trust.h"

namespace kiv::platform::security {

inline constexpr char kTlsAnchorsFile[] = "/etc/kiv/tls-anchors.pem";

// The PEM text of the added authorities; none when the file is missing, a link, no regular file,
// or when someone other than root or us owns it or its folder, or may write to either.
std::optional<std::string> tlsAnchorsPem();

// Whether the chain a server presented (DER, leaf first; the others may help to build the path)
// leads to a certificate of `anchorsPem`, for a server reached as `host` (a name, or an IP
// address, bracketed or not), with every certificate valid at `when` (now by default). The
// certificates of the chain are never anchors themselves.
TrustResult evaluateServerTrust(const std::vector<std::string>& chainDer, const std::string& host,
                                const std::string& anchorsPem,
                                std::optional<std::chrono::system_clock::time_point> when = std::nullopt);

// The issuers (DER-encoded distinguished names) that the TLS server at host:port names as
// acceptable for client certificates: empty when it asks for no certificate or names no issuer;
// none when no handshake got that far within `timeout`. Sends no certificate and no request, and
// trusts nothing the server says beyond those names. Blocks; not on the main thread.
std::optional<std::vector<std::string>> acceptableClientCertificateIssuers(const std::string& host, int port,
                                                                           std::chrono::milliseconds timeout);

}  // namespace kiv::platform::security
