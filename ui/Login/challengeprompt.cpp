/*
 * Answers a web view's authentication challenges by asking the user, either for a certificate or
 * for a user name and password. The certificate path searches the keychain, lists the matches in a
 * modal dialog and calls the completion handler exactly once before it returns: with the chosen
 * identity, or with default handling when the search fails, the user cancels or no valid row is
 * chosen. The password path shows a sheet on the window and moves the completion handler into the
 * sheet's own handler, which answers with what was typed.
 */
#include "ui/Login/challengeprompt.h"

#include <chrono>
#include <sstream>

#include "platform/security/keychain.h"
#include "platform/ui/core/alert.h"
#include "platform/ui/core/window.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
namespace keychain = kiv::platform::security::keychain;

// The unsigned type matters: a signed char above 0x7f would shift to a negative index. The high
// half comes first, so the byte 0xa7 gives the digits at 10 and 7, "a7".
std::string toHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// The serial number tells apart certificates that share a common name: the name "ann" with the
// serial bytes 01 a7 reads "ann-01a7". Without a certificate or a common name the identity's own
// description is used, so the certificate is only dereferenced once a name has proved it present.
std::string identityDescription(const keychain::Identity& identity) {
  const auto& certificate = identity.certificate();
  const auto name = certificate ? certificate->commonName() : std::nullopt;
  if (!name) {
    return identity.description();
  }
  const auto serial = certificate->serialNumber();
  return serial ? *name + "-" + toHex(*serial) : *name;
}

void ClientCertificateAuthentication::process(kpui::WebView*,
                                              const std::vector<std::string>& issuerDistinguishedNames,
                                              kpui::WebView::ChallengeCompletion completionHandler) {
  // The names are written to the log as hex because their raw bytes need not be printable.
  std::ostringstream issuers;
  for (std::size_t i = 0; i < issuerDistinguishedNames.size(); ++i) {
    issuers << (i ? ", " : "") << toHex(issuerDistinguishedNames[i]);
  }
  LUM_LOG_INFO << "issuerDNs: [" << issuers.str() << "]";
  const auto search = keychain::identities(issuerDistinguishedNames, std::chrono::system_clock::now());
  if (search.status != keychain::kSuccess) {
    LUM_LOG_ERROR << "Search failed: " << search.status;
    completionHandler(kpui::ChallengeDisposition::performDefaultHandling, std::nullopt);
    return;
  }
  // Row i describes identity i, and the chosen index is later used on both lists. Sorting or
  // filtering just one of them would hand over a different certificate from the one the user
  // picked.
  std::vector<std::string> rows;
  std::ostringstream described;
  for (const auto& identity : search.identities) {
    rows.push_back(identityDescription(*identity));
    described << (rows.size() > 1 ? ", " : "") << rows.back();
  }
  LUM_LOG_INFO << "Identities: [" << described.str() << "]";

  auto panel = std::make_shared<kpui::Alert>();
  panel->accessibilityId = "CertificateChooser";
  panel->messageText = localizedString(
      "This website requires a certificate to validate your identity. Select the certificate to use when you "
      "connect to this website, and then click Continue.",
      "Dialog message shown when a user must choose a certificate to connect to a website.");
  panel->setChoices(rows, "CertificateChooserList");
  // Continue has to be added first, because the answer is compared with the first button's value
  // and anything else counts as cancelling.
  panel->addButton(LocalizedStrings::continue_(), "CertificateChooserContinue");
  panel->addButton(LocalizedStrings::cancel(), "CertificateChooserCancel");
  const int response = panel->runModal();
  if (response != kpui::Alert::kFirstButtonReturn) {
    LUM_LOG_WARNING << "User cancelled";
    completionHandler(kpui::ChallengeDisposition::performDefaultHandling, std::nullopt);
    return;
  }
  const auto chosen = panel->selectedChoice();
  // Also covers a search that succeeded without matches: the list is then empty, and no index is
  // below its size of 0.
  if (!chosen || *chosen >= search.identities.size()) {
    LUM_LOG_ERROR << "Failed to obtain chosen identity";
    completionHandler(kpui::ChallengeDisposition::performDefaultHandling, std::nullopt);
    return;
  }
  const auto& identity = search.identities[*chosen];
  LUM_LOG_INFO << "Chose " << rows[*chosen];
  kpui::Credential credential;
  // The identity travels as PEM text, with the row's text as its name, so the credential does not
  // refer back to the search result.
  credential.identityPem = identity->pem();
  credential.identityName = rows[*chosen];
  completionHandler(kpui::ChallengeDisposition::useCredential, std::move(credential));
}

void ChallengePrompt::promptForCredentials(const std::shared_ptr<kpui::Window>& window,
                                           const kpui::AuthenticationChallenge& challenge,
                                           kpui::WebView::ChallengeCompletion completionHandler) {
  // An earlier error or failure response is only logged; the user is asked again either way.
  if (challenge.error) {
    LUM_LOG_INFO << "Challenge error: " << challenge.error->description << " (" << challenge.error->code
                 << ")";
  }
  if (challenge.failureResponseStatus) {
    LUM_LOG_INFO << "Challenge failure response: status " << *challenge.failureResponseStatus;
  }
  const auto& space = challenge.protectionSpace;
  Metrics::send(link_, Metrics::MetricName::loginHttpAuth, {{Metrics::MetricParam::track, space.host}});
  auto alert = std::make_shared<kpui::Alert>();
  alert->accessibilityId = "LoginCredentialsSheet";
  alert->messageText =
      localizedFormat("Log in to %@", "Alert title when user is prompted for web credentials",
                      {space.host + ":" + std::to_string(space.port)});
  // The flag chooses the wording alone; the fields and the button are the same in both cases.
  alert->informativeText =
      space.receivesCredentialSecurely
          ? localizedString("Your login information will be sent securely.",
                            "Alert info text when user is prompted for credentials on a secure site")
          : localizedString("Your login information may be sent insecurely.",
                            "Alert info text when user is prompted for credentials on an insecure site");
  // The handler below reads the fields by position, user name at 0 and password at 1, so they must
  // be added in this order. A proposed user name is filled in beforehand, while the password
  // starts empty.
  alert->addTextField({localizedString("Username",
                                       "Alert username text field placeholder when user is prompted for "
                                       "credentials"),
                       "LoginCredentialsUsername", challenge.proposedUser.value_or(""), false});
  alert->addTextField({localizedString("Password",
                                       "Alert password text field placeholder when user is prompted for "
                                       "credentials"),
                       "LoginCredentialsPassword", "", true});
  alert->addButton(
      localizedString("Log In", "Alert default button title when user is prompted for credentials"),
      "LoginCredentialsLogIn");
  // The handler is given to the alert itself, so a strong pointer inside it could keep the alert
  // alive through its own handler.
  std::weak_ptr<kpui::Alert> weak = alert;
  // The response number is ignored because the alert has a single button. The completion handler
  // is moved in, since the answer may come after this function has returned.
  alert->beginSheetModal(window, [weak, completionHandler = std::move(completionHandler)](int) {
    auto shown = weak.lock();
    LUM_LOG_INFO << "User chose log in";
    kpui::Credential credential;
    if (shown) {
      credential.user = shown->textFields().at(0).value;
      credential.password = shown->textFields().at(1).value;
    }
    completionHandler(kpui::ChallengeDisposition::useCredential, std::move(credential));
  });
}

}  // namespace kiv::ui
