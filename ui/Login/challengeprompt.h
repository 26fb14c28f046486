// The sign-in page's authentication challenges: a client certificate chosen from the keychain's
// identities that an acceptable issuer issued, or a user name and password asked for in a sheet.
// Each answers the web view exactly once; a credential lives for the session only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/core/webview.h"
#include "platform/ui/core/window.h"

namespace kiv::platform::security::keychain {
class Identity;
}

namespace kiv::ui {

class SyncAppLink;

// Each byte as two lower-case hexadecimal digits.
std::string toHex(const std::string& bytes);

// The certificate's common name, "-" and its serial number in hexadecimal; the identity's own
// description when the name cannot be read.
std::string identityDescription(const kiv::platform::security::keychain::Identity& identity);

// Main thread only.
struct ClientCertificateAuthentication {
  // Runs the identity chooser modally; every failure and a cancel end in default handling.
  static void process(kiv::platform::ui::WebView* webView,
                      const std::vector<std::string>& issuerDistinguishedNames,
                      kiv::platform::ui::WebView::ChallengeCompletion completionHandler);
};

// Main thread only.
class ChallengePrompt {
 public:
  // Its metric goes over `link`, the link of its window's application.
  explicit ChallengePrompt(std::weak_ptr<SyncAppLink> link) : link_(std::move(link)) {}

  // A sheet on the window; its "Log In" answers with the two fields' texts, empty ones included.
  void promptForCredentials(const std::shared_ptr<kiv::platform::ui::Window>& window,
                            const kiv::platform::ui::AuthenticationChallenge& challenge,
                            kiv::platform::ui::WebView::ChallengeCompletion completionHandler);

 private:
  std::weak_ptr<SyncAppLink> link_;
};

}  // namespace kiv::ui
