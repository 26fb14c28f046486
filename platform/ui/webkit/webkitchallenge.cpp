/*
 * Carries WebKitGTK's authentication requests to the application's challenge type and the owner's
 * decision back to the engine. A request is copied into an AuthenticationChallenge, while the
 * completion made for it keeps the request alive until it is answered, cancelled or dropped.
 * Client certificate challenges can first take a detour over a worker thread, which asks the
 * server for its accepted issuers and returns to the main thread. Server certificates go another
 * way: a challenge is built from the address alone, and the certificate's chain is checked against
 * the added anchors.
 */
#include "platform/ui/webkit/webkitchallenge.h"

#include <webkit2/webkit2.h>

#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/security/tlstrust.h"
#include "platform/ui/core/application.h"

namespace kiv::platform::ui::webkit {

namespace {

// How long a server may take to say which client certificates it accepts.
constexpr auto kIssuerProbeTimeout = std::chrono::seconds(10);

// The getters used here may return null, from which a std::string must not be built.
std::string orEmpty(const char* value) {
  return value ? value : "";
}

const char* methodOf(WebKitAuthenticationScheme scheme) {
  switch (scheme) {
    case WEBKIT_AUTHENTICATION_SCHEME_DEFAULT:
      return kAuthenticationMethodDefault;
    case WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC:
      return kAuthenticationMethodHTTPBasic;
    case WEBKIT_AUTHENTICATION_SCHEME_HTTP_DIGEST:
      return kAuthenticationMethodHTTPDigest;
    case WEBKIT_AUTHENTICATION_SCHEME_HTML_FORM:
      return kAuthenticationMethodHTMLForm;
    case WEBKIT_AUTHENTICATION_SCHEME_NTLM:
      return kAuthenticationMethodNTLM;
    case WEBKIT_AUTHENTICATION_SCHEME_NEGOTIATE:
      return kAuthenticationMethodNegotiate;
    case WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED:
      return kAuthenticationMethodClientCertificate;
    case WEBKIT_AUTHENTICATION_SCHEME_SERVER_TRUST_EVALUATION_REQUESTED:
      return kAuthenticationMethodServerTrust;
    default:
      // A certificate's PIN and schemes the engine cannot name: no owner knows an answer, so
      // they get default handling under a name no owner handles.
      return kAuthenticationMethodUnknown;
  }
}

// A request held until it is answered, once; unanswered it gets default handling when dropped.
class PendingAuthentication {
 public:
  // Takes its own reference, so the request outlives the signal that delivered it and can be
  // answered later.
  explicit PendingAuthentication(WebKitAuthenticationRequest* request)
      : request_(WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(request))) {
    cancelled_ =
        g_signal_connect(request_, "cancelled", G_CALLBACK(&PendingAuthentication::onCancelled), this);
  }
  // The order matters: the answer still needs the request, and the handler must be disconnected
  // before the reference goes, or a later "cancelled" could call into a destroyed object.
  ~PendingAuthentication() {
    answer(ChallengeDisposition::performDefaultHandling, std::nullopt);
    g_signal_handler_disconnect(request_, cancelled_);
    g_object_unref(request_);
  }
  // The signal handler holds this object's address, and a copy would release the same reference
  // twice.
  PendingAuthentication(const PendingAuthentication&) = delete;
  PendingAuthentication& operator=(const PendingAuthentication&) = delete;

  void answer(ChallengeDisposition disposition, const std::optional<Credential>& credential) {
    if (answered_) {
      return;
    }
    // Set before the engine is called, so an answer or "cancelled" signal arriving during the call
    // finds the request already settled.
    answered_ = true;
    if (disposition == ChallengeDisposition::cancel) {
      webkit_authentication_request_cancel(request_);
      return;
    }
    // Stays null for default handling, for useCredential without a credential, and for a PEM text
    // that cannot be read.
    WebKitCredential* given = disposition == ChallengeDisposition::useCredential && credential
                                  ? credentialOf(*credential)
                                  : nullptr;
    // Without a credential the load goes on without one: the page the server answers with shows.
    webkit_authentication_request_authenticate(request_, given);
    // The engine does not take ownership of the credential, so it is freed here.
    if (given) {
      webkit_credential_free(given);
    }
  }

 private:
  // The engine has withdrawn the request; marking it answered turns a later answer, and the one in
  // the destructor, into nothing.
  static void onCancelled(WebKitAuthenticationRequest*, gpointer data) {
    static_cast<PendingAuthentication*>(data)->answered_ = true;
  }

  // For the session only, never stored.
  static WebKitCredential* credentialOf(const Credential& credential) {
    // An identity takes precedence: when one is present the user and password are ignored.
    if (!credential.identityPem) {
      return webkit_credential_new(credential.user.c_str(), credential.password.c_str(),
                                   WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    }
    GError* error = nullptr;
    // The length of -1 says that the text ends at its NUL. The error is released unread, as a null
    // identity already tells of the failure.
    GTlsCertificate* identity = g_tls_certificate_new_from_pem(credential.identityPem->c_str(), -1, &error);
    g_clear_error(&error);
    if (!identity) {
      return nullptr;
    }
    WebKitCredential* made =
        webkit_credential_new_for_certificate(identity, WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    g_object_unref(identity);
    return made;
  }

  WebKitAuthenticationRequest* request_;
  gulong cancelled_ = 0;
  // Not locked, so answers, the signal and the dropping of the last completion belong on one
  // thread.
  bool answered_ = false;
};

}  // namespace

AuthenticationChallenge challengeOf(WebKitAuthenticationRequest* request) {
  AuthenticationChallenge challenge;
  ProtectionSpace& space = challenge.protectionSpace;
  space.host = orEmpty(webkit_authentication_request_get_host(request));
  space.port = static_cast<int>(webkit_authentication_request_get_port(request));
  space.realm = orEmpty(webkit_authentication_request_get_realm(request));
  // Kept for two decisions below: whether an answer travels protected, and whether a refusal has a
  // status. Over plain http, Basic gives false and Digest gives true.
  const WebKitAuthenticationScheme scheme = webkit_authentication_request_get_scheme(request);
  space.authenticationMethod = methodOf(scheme);
  // The origin is handed over to the caller, hence the unref. Without one the protocol keeps its
  // initial value.
  if (WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(request)) {
    space.protocol = orEmpty(webkit_security_origin_get_protocol(origin));
    webkit_security_origin_unref(origin);
  }
  // Only a plain password travels as it is typed; https carries anything encrypted.
  space.receivesCredentialSecurely =
      space.protocol == "https" ||
      (scheme != WEBKIT_AUTHENTICATION_SCHEME_DEFAULT && scheme != WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC &&
       scheme != WEBKIT_AUTHENTICATION_SCHEME_HTML_FORM);
  if (WebKitCredential* proposed = webkit_authentication_request_get_proposed_credential(request)) {
    const std::string user = orEmpty(webkit_credential_get_username(proposed));
    // An empty name counts as no proposal, so proposedUser stays unset.
    if (!user.empty()) {
      challenge.proposedUser = user;
    }
    webkit_credential_free(proposed);
  }
  if (webkit_authentication_request_is_retry(request)) {
    // The engine offers a flag and no count, so a third refusal is reported as 1 too.
    challenge.previousFailureCount = 1;
    // The engine says only that the server refused the last answer; for a password that is the
    // status the server or its proxy refuses with.
    if (scheme != WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED) {
      challenge.failureResponseStatus = webkit_authentication_request_is_for_proxy(request) ? 407 : 401;
    }
  }
  return challenge;
}

// std::function needs a copyable target, so the copies share one pending request. The first call
// answers it and later ones do nothing; if the last copy goes uncalled, the request gets default
// handling.
WebView::ChallengeCompletion completionFor(WebKitAuthenticationRequest* request) {
  auto pending = std::make_shared<PendingAuthentication>(request);
  return [pending](ChallengeDisposition disposition, std::optional<Credential> credential) {
    pending->answer(disposition, credential);
  };
}

// Returns at once. Both arguments are taken by value and moved along, since the caller's frame is
// gone when the probe ends; done then runs on the main thread.
void clientCertificateIssuers(AuthenticationChallenge challenge,
                              std::function<void(AuthenticationChallenge)> done) {
  // The handshake blocks, so it runs on the pool; the engine waits for the answer meanwhile.
  dispatch::Queue::global().async([challenge = std::move(challenge), done = std::move(done)]() mutable {
    const auto issuers = security::acceptableClientCertificateIssuers(
        challenge.protectionSpace.host, challenge.protectionSpace.port,
        std::chrono::duration_cast<std::chrono::milliseconds>(kIssuerProbeTimeout));
    // A probe without a result leaves the list empty, and the challenge still goes on to done.
    challenge.protectionSpace.distinguishedNames = issuers.value_or(std::vector<std::string>{});
    Application::shared().performOnMain(
        [challenge = std::move(challenge), done = std::move(done)]() mutable { done(std::move(challenge)); });
  });
}

// An address that cannot be parsed still gives a server trust challenge, with host, port and
// protocol left at their initial values.
AuthenticationChallenge serverTrustChallenge(const std::string& uri) {
  AuthenticationChallenge challenge;
  ProtectionSpace& space = challenge.protectionSpace;
  space.authenticationMethod = kAuthenticationMethodServerTrust;
  space.receivesCredentialSecurely = true;
  if (GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    space.protocol = orEmpty(g_uri_get_scheme(parsed));
    space.host = orEmpty(g_uri_get_host(parsed));
    const int port = g_uri_get_port(parsed);
    space.port = port > 0 ? port : 443;
    g_uri_unref(parsed);
  }
  return challenge;
}

// Gives the certificates as binary DER, the server's own first and its issuers after it.
std::vector<std::string> chainOf(GTlsCertificate* certificate) {
  std::vector<std::string> chain;
  // The limit of 16 ends the walk even if issuers refer to each other in a circle. The issuer is
  // borrowed, so it is not released.
  for (GTlsCertificate* c = certificate; c && chain.size() < 16; c = g_tls_certificate_get_issuer(c)) {
    GByteArray* der = nullptr;
    g_object_get(c, "certificate", &der, nullptr);
    if (!der) {
      break;
    }
    // The length is passed along because DER may contain zero bytes.
    chain.emplace_back(reinterpret_cast<const char*>(der->data), der->len);
    g_byte_array_unref(der);
  }
  return chain;
}

// Without added anchors the answer is false and nothing is evaluated; otherwise the chain is
// judged for this host.
bool trustedByAddedAnchors(GTlsCertificate* certificate, const std::string& host) {
  const auto anchors = security::tlsAnchorsPem();
  return anchors && security::evaluateServerTrust(chainOf(certificate), host, *anchors).trusted;
}

}  // namespace kiv::platform::ui::webkit
