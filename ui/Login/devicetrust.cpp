/*
 * Carries a question from the web page to the posture checks and the answer back. Each of the two
 * questions goes the same way: the page's address is checked, a script reads the value, the
 * callback parses it, a posture runner made for that one call works on it, and a second script
 * passes the text to the page's receiver. The address is checked again just before that second
 * script, because the page can change in between. Nothing is stored in the object; the callback
 * carries the page check and a weak pointer to the view.
 */
#include "ui/Login/devicetrust.h"

#include <nlohmann/json.hpp>

#include "platform/kivlogger/kivlogger.h"
#include "shared/logging/lumlog.h"
#include "submodules/kiv-device-trust/Classes/Shared/kivposturecheckrunner.h"
#include "submodules/kiv-device-trust/Classes/Shared/posturetext.h"
#include "ui/Model/webappurls.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
namespace kl = kiv::platform::kivlogger;
using nlohmann::json;

namespace {

// The page's value as JSON: none for a value nested deeper than any request, which the answer
// would walk recursively.
json parsedValue(const std::optional<std::string>& value) {
  // The depth is tested on the raw text, before any parsing. Exceptions are off, so malformed text
  // gives a discarded value; that and the null of a missing value are neither string nor object,
  // which the callers' type tests turn away.
  return value && devicetrust::text::nestsAtMost(*value, devicetrust::text::kMaxRequestNesting)
             ? json::parse(*value, nullptr, false)
             : json();
}

}  // namespace

void DeviceTrustLogHelper::logMessage(const std::string& message, int level, const char* file,
                                      const char* function, std::int32_t line) {
  // Indexed by the level, so the order matters: level 2 is logged as a warning.
  static constexpr int kLevels[] = {kl::kKivLogDebug, kl::kKivLogInfo, kl::kKivLogWarning, kl::kKivLogError};
  if (level < 0 || level > 3) {
    // A level outside 0 to 3 must not index the table. Level 7 logs "Unknown log level 7" as an
    // error, then the message itself as information, so its text is not lost.
    kl::KivLogMessage(kl::kKivLogError, file, line, function, "Unknown log level " + std::to_string(level));
    kl::KivLogMessage(kl::kKivLogInfo, file, line, function, message);
    return;
  }
  kl::KivLogMessage(kLevels[level], file, line, function, message);
}

// For the answer ok the script is receiver(["ok"][0]). Invalid UTF-8 is replaced rather than
// making the writer throw.
std::string DeviceTrust::answerScript(const std::string& receiver, const std::string& answer) {
  // The JSON writer escapes the text; [0] hands the page the plain string.
  return receiver + "(" + json::array({answer}).dump(-1, ' ', false, json::error_handler_t::replace) + "[0])";
}

bool DeviceTrust::mayAnswer(const PageCheck& isSignInPage, const kpui::WebView& webView, const char* what) {
  const auto url = webView.url();
  // No address or an empty check counts as a refusal; calling an empty std::function would throw.
  if (url && isSignInPage && isSignInPage(*url)) {
    return true;
  }
  LUM_LOG_WARNING << "Not answering the " << what << " questions of " << (url ? sanitizeURL(*url) : "no page")
                  << ": not the sign-in page";
  return false;
}

void DeviceTrust::runDeviceTrustChecks(const std::shared_ptr<kpui::WebView>& webView,
                                       PageCheck isSignInPage) {
  if (!webView || !mayAnswer(isSignInPage, *webView, "device-trust")) {
    return;
  }
  // Weak, so that a pending callback does not keep the view alive.
  std::weak_ptr<kpui::WebView> weak = webView;
  webView->evaluateJavaScript(kDeviceTrustRequirementsScript, [check = std::move(isSignInPage), weak](
                                                                  std::optional<std::string> value,
                                                                  std::optional<kpui::WebError> error) {
    const auto view = weak.lock();
    const json parsed = parsedValue(value);
    // The requirements arrive as a string that itself holds a JSON document. A page without them
    // gives null and ends here, with a log line only when there was an error.
    if (!parsed.is_string()) {
      if (error) {
        LUM_LOG_INFO << "Evaluate error: " << error->description;
      }
      return;
    }
    // Failed checks give an empty text, which is still sent, so the page's receiver is called
    // either way.
    const std::string answer = checkDeviceTrust(parsed.get<std::string>());
    LUM_LOG_INFO << "Result: " << answer;
    // The page may have moved on while the checks ran.
    if (!view || !mayAnswer(check, *view, "device-trust")) {
      return;
    }
    const std::string script = answerScript("window.deviceTrust.receiveResults", answer);
    LUM_LOG_INFO << "Evaluating script: " << script;
    view->evaluateJavaScript(script, [](std::optional<std::string>, std::optional<kpui::WebError>) {});
  });
}

void DeviceTrust::runIdentityParametersCheck(const std::shared_ptr<kpui::WebView>& webView,
                                             PageCheck isSignInPage) {
  if (!webView || !mayAnswer(isSignInPage, *webView, "identity")) {
    return;
  }
  std::weak_ptr<kpui::WebView> weak = webView;
  webView->evaluateJavaScript(
      kIdentityParametersScript, [check = std::move(isSignInPage), weak](
                                     std::optional<std::string> value, std::optional<kpui::WebError> error) {
        const auto view = weak.lock();
        const json parsed = parsedValue(value);
        // Here the page gives an object, not a string holding one.
        if (!parsed.is_object()) {
          if (error) {
            LUM_LOG_INFO << "Evaluate error: " << error->description;
          } else {
            LUM_LOG_ERROR << "Wrong parameter";
          }
          return;
        }
        const std::string answer = getIdentityParameters(parsed);
        LUM_LOG_INFO << "Identity parameters read";
        if (!view || !mayAnswer(check, *view, "identity")) {
          return;
        }
        LUM_LOG_INFO << "Evaluating script";
        view->evaluateJavaScript(answerScript("window.identity.receiveResults", answer),
                                 [](std::optional<std::string>, std::optional<kpui::WebError>) {});
      });
}

std::string DeviceTrust::checkDeviceTrust(const std::string& requirements) {
  LUM_LOG_INFO << "Check device trust: " << requirements;
  auto runner =
      devicetrust::KIVPostureCheckRunner::macPostureCheckRunner(std::make_shared<DeviceTrustLogHelper>());
  const auto answer = runner->runPostureCheckFromDocumentString(requirements);
  if (!answer) {
    LUM_LOG_ERROR << "Device trust results failed";
    return "";
  }
  LUM_LOG_INFO << "Device trust result: " << *answer;
  return *answer;
}

std::string DeviceTrust::getIdentityParameters(const json& parameters) {
  LUM_LOG_INFO << "Get Identity parameters: " << parameters.dump();
  const std::string text = parameters.dump(2, ' ', false, json::error_handler_t::replace);
  // The unsigned type matters, since a signed char is never 0x80 or more. An "ï" is the bytes C3
  // AF and stops at the first.
  for (const unsigned char c : text) {
    if (c >= 0x80) {
      LUM_LOG_ERROR << "Error while encoding data to ASCII string";
      return "";
    }
  }
  auto runner =
      devicetrust::KIVPostureCheckRunner::macPostureCheckRunner(std::make_shared<DeviceTrustLogHelper>());
  const auto answer = runner->runPostureCheckFromDocumentString(text);
  if (!answer) {
    LUM_LOG_ERROR << "Identity parameters failed";
    return "";
  }
  LUM_LOG_INFO << "Identity parameters result: " << *answer;
  return *answer;
}

}  // namespace kiv::ui
