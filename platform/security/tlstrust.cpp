/*
 * Loads added TLS anchors from a file, judges a server's chain against anchors given as PEM text,
 * and asks a server which client certificate issuers it lists. The first two meet only in that
 * text, which the caller carries from tlsAnchorsPem to evaluateServerTrust. The issuer query makes
 * its own connection with connectTo and starts a handshake, during which takeIssuers fills an
 * IssuerProbe and halts it. hostForm serves both the chain check and the query, so a bracketed
 * address means the same to each.
 */
#include "platform/security/tlstrust.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/foundation/paths.h"
#include "platform/foundation/uniquefd.h"
#include "platform/security/securityfiles.h"

namespace kiv::platform::security {

namespace {

using Store = std::unique_ptr<X509_STORE, void (*)(X509_STORE*)>;
using X509Ptr = std::unique_ptr<X509, void (*)(X509*)>;

// Root's or ours, and no one else may write to it.
bool soundOwner(unsigned uid, unsigned mode) {
  // For example, mode 0644 passes, while 0664 fails on the group's write bit whoever the owner is.
  return (uid == 0 || uid == ::geteuid()) && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

X509Ptr fromDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  // d2i_X509 moves p past what it parsed, so p short of the end means trailing bytes, and the
  // input is refused as a whole.
  if (x509 && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    x509.reset();
  }
  return x509;
}

// The host without the brackets of an IPv6 literal, and whether it is an address at all.
std::pair<std::string, bool> hostForm(const std::string& host) {
  std::string bare = host;
  // "[::1]" becomes "::1"; an empty pair "[]" has only two characters and stays as it is.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  // Sixteen bytes hold either family. Only the success of the parse matters; the value is dropped.
  unsigned char address[16];
  const bool isAddress =
      ::inet_pton(AF_INET, bare.c_str(), address) == 1 || ::inet_pton(AF_INET6, bare.c_str(), address) == 1;
  return {bare, isAddress};
}

// A connected stream socket to host:port within the deadline, blocking, with its reads and writes
// limited to what is left of it.
UniqueFd connectTo(const std::string& host, int port, std::chrono::steady_clock::time_point deadline) {
  // The zeroed family admits both IPv4 and IPv6 results, which are tried in the order getaddrinfo
  // gives.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return UniqueFd();
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
  for (const addrinfo* a = found; a; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and the wait for it can be bounded by poll.
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (fd.get() < 0) {
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd.get(), POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      // A negative timeout would make poll wait without end, so a passed deadline is caught first.
      // A socket also becomes writable when its connection failed, hence the look at SO_ERROR.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1 ||
          ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        continue;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    // A zero timeval would mean no limit at all in the options below.
    if (left.count() <= 0) {
      return UniqueFd();
    }
    // With 2.5 seconds left, 2500000 microseconds split into 2 seconds and 500000 microseconds.
    timeval limit{static_cast<time_t>(left.count() / 1000000),
                  static_cast<suseconds_t>(left.count() % 1000000)};
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
  }
  return UniqueFd();
}

// `asked` tells a server that requested a certificate without naming issuers from one that never
// got to a request.
struct IssuerProbe {
  bool asked = false;
  std::vector<std::string> issuers;
};

// Called once the server asks for a certificate: the names are all we wanted, so the handshake
// is suspended here and never goes on.
int takeIssuers(SSL* ssl, X509**, EVP_PKEY**) {
  // The pointer was attached by acceptableClientCertificateIssuers, whose local probe outlives the
  // SSL_connect call that leads here.
  auto* probe = static_cast<IssuerProbe*>(SSL_get_app_data(ssl));
  probe->asked = true;
  if (const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl)) {
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      unsigned char* der = nullptr;
      const int n = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
      if (n > 0) {
        probe->issuers.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
      }
      OPENSSL_free(der);
    }
  }
  return -1;
}

}  // namespace

// The file is opened relative to the folder descriptor just checked, so swapping the folder's path
// in between cannot pair one folder's check with another's file. Both must pass soundOwner, since
// write access to the folder is enough to replace the file.
std::optional<std::string> tlsAnchorsPem() {
  const auto path = sysPath(kTlsAnchorsFile);
  UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 || !soundOwner(st.st_uid, st.st_mode)) {
    return std::nullopt;
  }
  auto file = readSmallFileWithOwner(folder.get(), path.filename().c_str(), kMaxSecurityFileBytes);
  if (!file || !soundOwner(file->uid, file->mode)) {
    return std::nullopt;
  }
  return std::move(file->bytes);
}

TrustResult evaluateServerTrust(const std::vector<std::string>& chainDer, const std::string& host,
                                const std::string& anchorsPem,
                                std::optional<std::chrono::system_clock::time_point> when) {
  if (chainDer.empty()) {
    return {false, "no certificate"};
  }
  Store store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<BIO, int (*)(BIO*)> bio(
      BIO_new_mem_buf(anchorsPem.data(), static_cast<int>(anchorsPem.size())), BIO_free);
  // Counts certificates the store accepted. PEM entries of other kinds have a null x509 and do not
  // count, so a text holding only a key ends as "no anchors".
  int anchors = 0;
  if (STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr)) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      if (const X509_INFO* info = sk_X509_INFO_value(infos, i); info->x509 != nullptr) {
        anchors += X509_STORE_add_cert(store.get(), info->x509) == 1 ? 1 : 0;
      }
    }
    // The store holds its own references, so the parsed entries can go now.
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  // OpenSSL's error queue belongs to the thread; leftovers from parsing would confuse later calls
  // on it.
  ERR_clear_error();
  if (anchors == 0) {
    return {false, "no anchors"};
  }
  const X509Ptr leaf = fromDer(chainDer.front());
  if (!leaf) {
    return {false, "the server's certificate cannot be read"};
  }
  std::vector<X509Ptr> others;
  // The stack only borrows its certificates and its deleter frees no element; `others` owns them
  // and must live as long as the verification.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  // The leaf at index 0 is handed over separately. An unreadable extra is skipped; if the path
  // needed it, verification fails later.
  for (std::size_t i = 1; i < chainDer.size(); ++i) {
    if (auto other = fromDer(chainDer[i])) {
      sk_X509_push(untrusted.get(), other.get());
      others.push_back(std::move(other));
    }
  }
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> context(X509_STORE_CTX_new(),
                                                                     X509_STORE_CTX_free);
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
    return {false, "the evaluation cannot start"};
  }
  // The parameters belong to the context and must not be freed here.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const auto [name, isAddress] = hostForm(host);
  // An address has to match an IP entry of the certificate and a name a DNS one, so the wrong
  // setter would refuse a good certificate.
  if (isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1
                : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
    return {false, "the host name cannot be checked"};
  }
  if (when) {
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(*when));
  }
  if (X509_verify_cert(context.get()) == 1) {
    return {true, ""};
  }
  return {false, X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()))};
}

std::optional<std::vector<std::string>> acceptableClientCertificateIssuers(
    const std::string& host, int port, std::chrono::milliseconds timeout) {
  // One deadline covers the connection and sets the socket limits, instead of the timeout starting
  // anew for each address.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto [name, isAddress] = hostForm(host);
  UniqueFd fd = connectTo(name, port, deadline);
  if (fd.get() < 0) {
    return std::nullopt;
  }
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) {
    return std::nullopt;
  }
  // Nothing of this connection is believed or sent but the names the server lists.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_client_cert_cb(context.get(), &takeIssuers);
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(context.get()), SSL_free);
  IssuerProbe probe;
  // SSL_set_fd does not take over the descriptor; fd is declared before ssl and so is closed after
  // it is freed.
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
    return std::nullopt;
  }
  SSL_set_app_data(ssl.get(), &probe);
  // The server name extension carries host names only, not address literals.
  if (!isAddress) {
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  }
  const int connected = SSL_connect(ssl.get());
  ERR_clear_error();
  // Looked at before the result of SSL_connect, because the callback's -1 leaves the handshake
  // unfinished even though the names were obtained.
  if (probe.asked) {
    return probe.issuers;
  }
  // A handshake that completed without calling takeIssuers means the server asked for no
  // certificate.
  if (connected == 1) {
    return std::vector<std::string>{};
  }
  return std::nullopt;
}

}  // namespace kiv::platform::security
