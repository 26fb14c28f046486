/*
 * Answers two questions about the keychain: whether it holds a certificate with a given SHA-1
 * fingerprint, and whether it holds a client identity issued under a given root. Both checks take
 * one string from the JSON parameters, read a missing or non-string value as empty, and pass it to
 * the method that searches. The first hashes the DER bytes of the certificates and compares
 * normalized text; the second decodes the root from Base64, looks up identities by its subject and
 * evaluates their trust against it. The error slot may be null and is cleared before a search, and
 * a false answer can leave it empty.
 */
#include "submodules/kiv-device-trust/Classes/Mac/kivcertificatechecks.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "platform/security/keychain.h"

namespace kiv::devicetrust {

namespace security = platform::security;

namespace {

// A character's index is its six-bit value: 'A' is 0, 'a' 26, '0' 52 and '/' 63. The decoder and
// the encoder both depend on this order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kMaxCertificates = 1000;

// Lets Base64 that is wrapped in lines compare equal to the unbroken output of encodeBase64().
std::string withoutLineBreaks(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }),
             text.end());
  return text;
}

}  // namespace

// Gathers six bits per character and emits a byte as soon as eight are there. For "TW" the values
// 19 and 22 make 1238 in 12 bits; shifted right by 4 that is 77, 'M', and 4 bits wait for the next
// character. Bits left over at the end are dropped, so missing padding does no harm.
std::string decodeBase64IgnoringUnknown(const std::string& text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') {
      break;
    }
    const char* at = std::strchr(kAlphabet, c);
    // strchr() also finds the terminating zero, which would count as value 64, so a zero byte is
    // ruled out by itself.
    if (c == '\0' || at == nullptr) {
      continue;
    }
    // Old bits are not cleared: they move up and out of the 32 bits, and the mask below keeps them
    // out of the byte.
    bits = (bits << 6) | static_cast<std::uint32_t>(at - kAlphabet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// Turns three bytes into four characters and pads a short last group. "Ma" gives n = 0x4D6100,
// whose six-bit groups 19, 22 and 4 become "TWE", followed by one '='. Empty input gives an empty
// string.
std::string encodeBase64(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto byte = [&](std::size_t k) {
      // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over their
      // neighbours in n.
      return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    const std::uint32_t n = (byte(i) << 16) | (i + 1 < bytes.size() ? byte(i + 1) << 8 : 0) |
                            (i + 2 < bytes.size() ? byte(i + 2) : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Certificate present.

bool KIVCertificateCheck::runCheckWithParameters(const Json& parameters, ErrorSlot error) {
  const Json sha1 = parameters.value("sha1", Json());
  // An empty fingerprint equals no 40-digit digest, so it ends in false after the keychain has
  // been read.
  return certificateInstalledWithSHA1(sha1.is_string() ? sha1.get<std::string>() : std::string(), error);
}

// Other separators stay: "AB CD" becomes "abcd", but "AB:CD" becomes "ab:cd", which no digest
// equals.
std::string KIVCertificateCheck::normalizeSHA1(const std::string& sha1) {
  std::string normal;
  for (char c : sha1) {
    if (c != ' ') {
      normal += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return normal;
}

std::string KIVCertificateCheck::sha1(const std::string& data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += hex[byte >> 4];
    text += hex[byte & 0xf];
  }
  return text;
}

// A returned list holds at least one certificate; an empty keychain gives nullopt and a keychain
// error.
std::optional<std::vector<std::string>> KIVCertificateCheck::allCertificateDataError(ErrorSlot error) {
  const auto certificates = security::keychain::certificates(kMaxCertificates);
  // The keychain reports a search that finds nothing as a failed one.
  if (certificates.empty()) {
    SetPostureCheckError(error, KIVPostureCheckErrorKeychain, "Error loading certificates from keychain.");
    return std::nullopt;
  }
  std::vector<std::string> data;
  for (const auto& certificate : certificates) {
    data.push_back(certificate->der());
  }
  return data;
}

bool KIVCertificateCheck::certificateInstalledWithSHA1(const std::string& wanted, ErrorSlot error) {
  KIVDT_LOG(KIVDTLogLevelInfo, "SHA1 we are looking for: " << wanted);
  const std::string normal = normalizeSHA1(wanted);
  KIVDT_LOG(KIVDTLogLevelInfo, "Normalized SHA1: " << normal);
  // A plain mismatch does not touch the slot, so an error from an earlier run would otherwise pass
  // for this one's.
  if (error != nullptr) {
    error->reset();
  }
  const auto all = allCertificateDataError(error);
  if (!all) {
    return false;
  }
  KIVDT_LOG(KIVDTLogLevelInfo, "Amount of certificates loaded: " << all->size());
  for (const auto& der : *all) {
    if (normalizeSHA1(sha1(der)) == normal) {
      return true;
    }
    // The certificate is parsed just to name it in the log; one that does not parse appears as
    // "(null)" and the search goes on.
    const auto certificate = security::Certificate::fromDER(der);
    const auto name = certificate ? certificate->commonName() : std::nullopt;
    KIVDT_LOG(KIVDTLogLevelDebug, "SHA1 mismatch for " << name.value_or("(null)") << " (SecCertificate)");
  }
  return false;
}

// Per-device certificate.

bool KIVPerDeviceCertificatePresentCheck::runCheckWithParameters(const Json& parameters, ErrorSlot error) {
  const Json cert = parameters.value("cert", Json());
  return perDeviceCertificateCheck(cert.is_string() ? cert.get<std::string>() : std::string(), error);
}

std::optional<std::string> KIVPerDeviceCertificatePresentCheck::extractSubjectFromCertificate(
    const security::Certificate& certificate, ErrorSlot) {
  KIVDT_LOG(KIVDTLogLevelInfo, "Calling SecCertificateCopyNormalizedSubjectSequence");
  const std::string subject = certificate.subjectDER();
  return subject.empty() ? std::nullopt : std::optional<std::string>(subject);
}

// The given root is the one anchor passed, and no intermediates come with the certificate.
bool KIVPerDeviceCertificatePresentCheck::evaluateTrust(
    const std::shared_ptr<security::Certificate>& certificate,
    const std::shared_ptr<security::Certificate>& root, ErrorSlot error) {
  KIVDT_LOG(KIVDTLogLevelInfo, "Calling SecTrustEvaluateWithError");
  const auto trust = security::evaluateTrust({certificate}, {security::TrustPolicy::basicX509}, {root});
  if (trust.trusted) {
    return true;
  }
  // The domain and code are the same for each refusal; the evaluation's own message tells them
  // apart.
  if (error != nullptr) {
    *error = foreignError("NSOSStatusErrorDomain", -67843, trust.error);
  }
  return false;
}

bool KIVPerDeviceCertificatePresentCheck::perDeviceCertificateCheck(const std::string& base64,
                                                                    ErrorSlot error) {
  KIVDT_LOG(KIVDTLogLevelInfo, "Starting check");
  if (error != nullptr) {
    error->reset();
  }
  // Decoding itself does not fail: text that is no Base64 yields bytes that are refused here, and
  // the answer is false with the slot empty.
  const auto root = security::Certificate::fromDER(decodeBase64IgnoringUnknown(base64));
  if (!root) {
    KIVDT_LOG(KIVDTLogLevelError, "Invalid DER-encoded X.509 certificate");
    return false;
  }
  const auto subject = extractSubjectFromCertificate(*root, error);
  if (!subject) {
    KIVDT_LOG(KIVDTLogLevelError, "Unable to retrieve subject from admin certificate.");
    return false;
  }
  KIVDT_LOG(KIVDTLogLevelInfo, "Admin certificate subject is: " << root->commonName().value_or("(null)"));
  // The root's subject selects identities by their issuer's name, at the present time. A name can
  // be shared by issuers with different keys, so the trust evaluation below is still needed.
  const auto search = security::keychain::identities({*subject}, std::chrono::system_clock::now());
  if (search.status != security::keychain::kSuccess) {
    KIVDT_LOG(KIVDTLogLevelError, "Failure to get identities from the Keychain, status code is: "
                                      << search.status
                                      << ", message: The specified item could not be found in the "
                                         "keychain.");
    return false;
  }
  const std::string rootText = withoutLineBreaks(base64);
  for (const auto& identity : search.identities) {
    const auto& certificate = identity->certificate();
    if (!certificate) {
      KIVDT_LOG(KIVDTLogLevelError,
                "Failure to get certificate from the Identity, status code is: -25300, message: "
                "The specified item could not be found in the keychain.");
      continue;
    }
    KIVDT_LOG(KIVDTLogLevelInfo,
              "Processing certificate with summary: " << certificate->commonName().value_or(""));
    // The root would be evaluated against itself as the anchor, so it is passed over and cannot
    // count as the device's certificate.
    if (encodeBase64(certificate->der()) == rootText) {
      KIVDT_LOG(KIVDTLogLevelInfo, "Skipping certificate validation for admin root certificate");
      continue;
    }
    // The first trusted identity ends the search. Each refusal overwrites the one before, so after
    // the loop the slot holds the last one's error.
    if (evaluateTrust(certificate, root, error)) {
      KIVDT_LOG(KIVDTLogLevelInfo, "Trusted certificate found");
      return true;
    }
    KIVDT_LOG(KIVDTLogLevelWarning, "This is an untrusted certificate "
                                        << (error != nullptr && *error ? (*error)->description() : ""));
  }
  KIVDT_LOG(KIVDTLogLevelInfo, "No valid certificate found in user's machine");
  return false;
}

}  // namespace kiv::devicetrust
