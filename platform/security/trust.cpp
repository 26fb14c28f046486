/*
 * Parses certificates, reads their names, serial and dates, and judges chains against trusted
 * anchors. Both forms of evaluateTrust turn away a chain without a leaf, build a store and pass it
 * to evaluateIn, which relies on that check. One takes its anchors from the folder through
 * loadAnchors, the other from the caller. A folder that cannot be used does not stop an
 * evaluation: the store stays empty, and the reason is added to the error if the chain is refused.
 */
#include "platform/security/trust.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/foldernames.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/uniquefd.h"
#include "platform/security/securityfiles.h"

namespace kiv::platform::security {

// fromDER puts a parsed certificate in before handing the object out, which is why the accessors
// do not test for null.
struct Certificate::Impl {
  std::unique_ptr<X509, void (*)(X509*)> x509{nullptr, X509_free};
};

namespace {

// The last entry of the kind in the subject wins. With units at positions 1 and 3, the loop visits
// 1, then 3, then gets a negative index and stops, leaving 3.
std::optional<std::string> nameEntry(const X509* cert, int nid) {
  const X509_NAME* name = X509_get_subject_name(cert);
  int index = -1;
  int last = -1;
  // The search resumes after the index it is given, so -1 starts at the first entry.
  while ((index = X509_NAME_get_index_by_NID(name, nid, index)) >= 0) {
    last = index;
  }
  if (last < 0) {
    return std::nullopt;
  }
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) {
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  // Code reading the text as a C string would stop at an embedded NUL and see "alice" in
  // "alice\0x", so such a name counts as absent.
  if (text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

using Store = std::unique_ptr<X509_STORE, void (*)(X509_STORE*)>;

// The anchors and revocation lists of the folder; an empty store when the folder is missing or
// others could have written to it.
Store loadAnchors(std::string& problem) {
  Store store(X509_STORE_new(), X509_STORE_free);
  const auto folder = sysPath(kAnchorsFolder);
  kiv::platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The owner and mode are read from the open descriptor, the same one that is listed and read
  // from below.
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) {
    problem = "no anchors at " + folder.string() + ": " + std::strerror(errno);
    return store;
  }
  // Write access to the folder would be enough to add an anchor, so a group or world write bit
  // discards all of it.
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problem = "the anchors folder " + folder.string() + " may be written by others; ignored";
    return store;
  }
  const auto names = kiv::platform::folderNames(dir.get());
  if (!names) {
    problem = "cannot list " + folder.string();
    return store;
  }
  for (const auto& name : *names) {
    if (name.front() == '.') {
      continue;
    }
    // An unreadable, linked or oversized file is passed over, and the remaining ones still load.
    const auto bytes = readSmallFile(dir.get(), name.c_str(), kMaxSecurityFileBytes);
    if (!bytes) {
      continue;
    }
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())),
                                            BIO_free);
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    if (infos != nullptr) {
      // One file may hold several certificates and revocation lists, in any mix.
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) {
          X509_STORE_add_cert(store.get(), info->x509);
        }
        if (info->crl != nullptr) {
          X509_STORE_add_crl(store.get(), info->crl);
        }
      }
      // The store keeps its own references, so freeing the entries leaves it intact.
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
  }
  return store;
}

// Revocation lists are local files: a certificate whose issuer has none is judged without one,
// every other failure stands.
int acceptMissingCrl(int ok, X509_STORE_CTX* ctx) {
  // Returning 1 tells OpenSSL to carry on despite the error. Only the missing list gets this; an
  // expired list or a revoked certificate keeps its 0.
  if (!ok && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_CRL) {
    return 1;
  }
  return ok;
}

}  // namespace

Certificate::~Certificate() = default;

std::shared_ptr<Certificate> Certificate::fromDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, void (*)(X509*)> x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                              X509_free);
  // p stops after the parsed certificate. Input with bytes left over is refused, so der_ holds
  // exactly one certificate and nothing more.
  if (!x509 || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return nullptr;
  }
  std::shared_ptr<Certificate> cert(new Certificate);
  cert->der_ = der;
  cert->impl_ = std::make_unique<Impl>();
  cert->impl_->x509 = std::move(x509);
  return cert;
}

std::optional<std::string> Certificate::commonName() const {
  return nameEntry(impl_->x509.get(), NID_commonName);
}

std::optional<std::string> Certificate::organizationalUnit() const {
  return nameEntry(impl_->x509.get(), NID_organizationalUnitName);
}

// The serial as big-endian bytes without leading zeros; none when it is absent or has no bytes.
std::optional<std::string> Certificate::serialNumber() const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(impl_->x509.get());
  if (serial == nullptr || ASN1_STRING_length(serial) <= 0) {
    return std::nullopt;
  }
  std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                    static_cast<std::size_t>(ASN1_STRING_length(serial)));
  // 00 2A becomes 2A. A serial made only of zeros keeps a single zero byte, so the result is never
  // an empty string.
  const auto first = bytes.find_first_not_of('\0');
  return first == std::string::npos ? std::string(1, '\0') : bytes.substr(first);
}

std::string Certificate::issuerDER() const {
  // A null pointer makes i2d_X509_NAME allocate the buffer, which then has to be released with
  // OPENSSL_free. An empty string stands for a failed encoding.
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(X509_get_issuer_name(impl_->x509.get()), &der);
  if (n <= 0) {
    return {};
  }
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return bytes;
}

std::string Certificate::subjectDER() const {
  unsigned char* der = nullptr;
  // The buffer follows the same rule as in issuerDER: allocated by OpenSSL, copied, then freed
  // here.
  const int n = i2d_X509_NAME(X509_get_subject_name(impl_->x509.get()), &der);
  if (n <= 0) {
    return {};
  }
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return bytes;
}

bool Certificate::isValidAt(std::chrono::system_clock::time_point when) const {
  // Whole seconds are compared, and X509_cmp_time answers -1 for equal times. A certificate
  // running from 12:00:00 to 13:00:00 is therefore valid at 12:00:00 but no longer at 13:00:00.
  time_t at = std::chrono::system_clock::to_time_t(when);
  // X509_cmp_time answers 0 for a date it cannot read: never valid then.
  return X509_cmp_time(X509_get0_notBefore(impl_->x509.get()), &at) < 0 &&
         X509_cmp_time(X509_get0_notAfter(impl_->x509.get()), &at) > 0;
}

namespace {

// With `anyAnchor`, a given anchor ends the path even when it is no self-signed root.
TrustResult evaluateIn(const Store& store, const std::string& problem,
                       const std::vector<std::shared_ptr<Certificate>>& chain,
                       const std::vector<TrustPolicy>& policies,
                       std::optional<std::chrono::system_clock::time_point> when, bool anyAnchor = false) {
  TrustResult result;
  // The stack borrows its certificates from `chain` and frees only itself.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  // Starts past the leaf, which the context receives on its own. These certificates may link the
  // path but cannot anchor it.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (chain[i]) {
      sk_X509_push(untrusted.get(), chain[i]->impl().x509.get());
    }
  }
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx ||
      X509_STORE_CTX_init(ctx.get(), store.get(), chain.front()->impl().x509.get(), untrusted.get()) != 1) {
    result.error = "cannot set up the evaluation";
    return result;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Without the partial chain flag, OpenSSL insists on reaching a self-signed root, even when an
  // intermediate is in the store.
  unsigned long flags = X509_V_FLAG_X509_STRICT | (anyAnchor ? X509_V_FLAG_PARTIAL_CHAIN : 0);
  for (const auto policy : policies) {
    if (policy == TrustPolicy::revocation) {
      // Both flags are needed: the first alone checks just the leaf, and the second, which extends
      // the check to the whole chain, does nothing without it.
      flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    }
  }
  X509_VERIFY_PARAM_set_flags(param, flags);
  // Without a given time, OpenSSL judges at the current one.
  if (when) {
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(*when));
  }
  // Has to be set before X509_verify_cert, which calls it for each failure it meets.
  X509_STORE_CTX_set_verify_cb(ctx.get(), acceptMissingCrl);
  if (X509_verify_cert(ctx.get()) == 1) {
    result.trusted = true;
    return result;
  }
  result.error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  // A refusal that comes from an unusable anchors folder would otherwise read like a fault of the
  // chain.
  if (!problem.empty()) {
    result.error += " (" + problem + ")";
  }
  return result;
}

}  // namespace

TrustResult evaluateTrust(const std::vector<std::shared_ptr<Certificate>>& chain,
                          const std::vector<TrustPolicy>& policies,
                          std::optional<std::chrono::system_clock::time_point> when) {
  if (chain.empty() || !chain.front()) {
    return TrustResult{false, "no certificate to evaluate"};
  }
  std::string problem;
  // Loaded anew for each evaluation, so a change to the folder counts from the next call on.
  const Store store = loadAnchors(problem);
  return evaluateIn(store, problem, chain, policies, when);
}

// Trusts only the anchors given; the folder is not read, so its revocation lists are not in the
// store either.
TrustResult evaluateTrust(const std::vector<std::shared_ptr<Certificate>>& chain,
                          const std::vector<TrustPolicy>& policies,
                          const std::vector<std::shared_ptr<Certificate>>& anchors,
                          std::optional<std::chrono::system_clock::time_point> when) {
  if (chain.empty() || !chain.front()) {
    return TrustResult{false, "no certificate to evaluate"};
  }
  Store store(X509_STORE_new(), X509_STORE_free);
  for (const auto& anchor : anchors) {
    if (anchor) {
      X509_STORE_add_cert(store.get(), anchor->impl().x509.get());
    }
  }
  // The caller chose these anchors one by one, so even an intermediate may end the path. No
  // problem text is passed, as no folder was involved.
  return evaluateIn(store, {}, chain, policies, when, true);
}

}  // namespace kiv::platform::security
