// What a server asks of the WebKitGTK web views, in the web view's terms: an authentication request
// as a challenge with its answer, and a certificate the engine could not trust as a server-trust
// challenge judged against the platform's added TLS authorities. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/core/webview.h"

typedef struct _WebKitAuthenticationRequest WebKitAuthenticationRequest;
typedef struct _GTlsCertificate GTlsCertificate;

namespace kiv::platform::ui::webkit {

// The request's protection space, proposed user and earlier failure. A client-certificate request
// carries no acceptable issuers: the engine does not pass them on (clientCertificateIssuers).
AuthenticationChallenge challengeOf(WebKitAuthenticationRequest* request);

// The answer to the request, given exactly once: a user name and password or a client identity
// for the session, no credential for default handling, or a cancel. Answering a request the
// engine has cancelled meanwhile does nothing; a completion dropped unanswered gives default
// handling.
WebView::ChallengeCompletion completionFor(WebKitAuthenticationRequest* request);

// The issuers the server of a client-certificate challenge accepts, asked of the server itself;
// `done` gets the challenge with them (none on failure) later on the main thread.
void clientCertificateIssuers(AuthenticationChallenge challenge,
                              std::function<void(AuthenticationChallenge)> done);

// A server-trust challenge for the page at `uri`.
AuthenticationChallenge serverTrustChallenge(const std::string& uri);

// The certificates the server sent, DER, leaf first.
std::vector<std::string> chainOf(GTlsCertificate* certificate);

// Whether the platform's added TLS authorities vouch for the chain for `host`; what they are
// consulted for when the engine's own authorities do not.
bool trustedByAddedAnchors(GTlsCertificate* certificate, const std::string& host);

}  // namespace kiv::platform::ui::webkit
