/*
 * Builds a page script that enters a user name and password into a sign-in form, and hands it to a
 * web view. Both texts first become quoted script literals, so their characters stay data inside
 * the script source; if either cannot be converted, nothing is evaluated. A counter limits how
 * often one object does this, and it rises only when a script is really handed over. The script
 * then works on its own timers in the page, so nothing here learns whether the sign-in succeeded.
 */
#include "ui/Login/autologin.h"

#include <nlohmann/json.hpp>

#include "platform/foundation/text.h"
#include "shared/logging/lumlog.h"

namespace kiv::ui {

namespace {

// Runs once, a second after evaluation; fills the user name and then the password, and submits.
// A form that asks for the user name first gets it submitted, and its password field is looked
// for every 500 ms, 20 times at most.
constexpr char kScriptRemainder[] = R"(;
    function find(selectors, root) {
        for (var i = 0; i < selectors.length; i++) {
            var element = (root || document).querySelector(selectors[i]);
            if (element) { return element; }
        }
        return null;
    }
    var usernameSelectors = ["#oauth-first-party-email", "#oauth-login-email", "input[name=login]"];
    var passwordSelectors = ["#oauth-first-party-password", "#oauth-login-password", "input[name=password]"];
    var submitSelectors = ["#login-submit-password", "#login-submit", "button[type=\"submit\"]",
        "input[type=\"submit\"]", ".oauth-login-page__form-frame button[type=\"submit\"]",
        "form button[type=\"submit\"]", "[type=submit]"];
    function setValue(field, value) {
        var descriptor = Object.getOwnPropertyDescriptor(window.HTMLInputElement.prototype, "value");
        if (descriptor && descriptor.set) {
            descriptor.set.call(field, value);
        } else {
            field.value = value;
        }
        field.dispatchEvent(new Event("input", { bubbles: true }));
        field.dispatchEvent(new Event("change", { bubbles: true }));
    }
    function clickSubmit(field) {
        var submit = (field && field.form) ? find(submitSelectors, field.form) : null;
        if (!submit) { submit = find(submitSelectors); }
        if (submit) { submit.click(); return true; }
        return false;
    }
    function fillPassword() {
        var passwordField = find(passwordSelectors);
        if (!passwordField) { return false; }
        setValue(passwordField, password);
        clickSubmit(passwordField);
        return true;
    }
    var usernameField = find(usernameSelectors);
    if (usernameField) { setValue(usernameField, username); }
    if (!fillPassword()) {
        clickSubmit(usernameField);
        var tries = 0;
        var timer = setInterval(function() {
            tries++;
            if (fillPassword() || tries >= 20) { clearInterval(timer); }
        }, 500);
    }
}, 1000);)";

}  // namespace

// The check comes first because dump() throws on invalid UTF-8 by default. The result includes its
// own quotes: the three characters a"b become "a\"b", ready to stand after an equals sign.
std::optional<std::string> AutoLogin::javaScriptLiteral(const std::string& text) {
  if (!kiv::platform::text::isValidUtf8(text)) {
    return std::nullopt;
  }
  std::string literal = nlohmann::json(text).dump();
  // JSON allows these two inside strings; older script engines end a line at them.
  for (const auto& [raw, escaped] :
       {std::pair<std::string, std::string>{"\u2028", "\\u2028"}, {"\u2029", "\\u2029"}}) {
    // Each separator is three bytes in UTF-8 and its escape is six characters, so the search
    // resumes behind the replacement: after one at offset 4 it goes on from 10.
    for (auto at = literal.find(raw); at != std::string::npos; at = literal.find(raw, at + escaped.size())) {
      literal.replace(at, raw.size(), escaped);
    }
  }
  return literal;
}

std::optional<std::string> AutoLogin::script(const std::string& username, const std::string& password) {
  const auto user = javaScriptLiteral(username);
  const auto secret = javaScriptLiteral(password);
  if (!user || !secret) {
    return std::nullopt;
  }
  // The pieces form one statement: the remainder begins with the semicolon that ends the password
  // line, and ends by closing the function and giving setTimeout its delay. The literals bring
  // their own quotes, so none are added here.
  return "setTimeout(function() {\n    var username = " + *user + ";\n    var password = " + *secret +
         kScriptRemainder;
}

void AutoLogin::injectCredentials(kiv::platform::ui::WebView& webView) {
  LUM_LOG_INFO << "Inject credentials - auto login count: " << autoLoginCount_;
  // Counts 0 and 1 pass and 2 stops, which gives two injections per object.
  if (autoLoginCount_ > 1) {
    LUM_LOG_WARNING << "Exceeded auto login attempts - skipping password injection";
    return;
  }
  const auto page = script(username_, password_);
  if (!page) {
    LUM_LOG_WARNING << "Failed to encode credentials as JavaScript literals - skipping password injection";
    return;
  }
  // Counted before the evaluation, so a script that fails in the page still uses up an attempt,
  // while the encoding failure above does not.
  ++autoLoginCount_;
  // The callback captures nothing, so it may run after this object is gone. It sees errors from
  // scheduling the script; what goes wrong inside the delayed function comes after the evaluation
  // has ended.
  webView.evaluateJavaScript(*page, [](std::optional<std::string>,
                                       std::optional<kiv::platform::ui::WebError> error) {
    if (error) {
      LUM_LOG_WARNING << "Error evaluating javascript: " << error->description << " (" << error->code << ")";
    }
  });
}

}  // namespace kiv::ui
