/*
 * Stands in for a real web view: it records the loads, scripts and cookies its owner hands over
 * instead of carrying them out, and lets a driver play the part of the page and the server. A JSON
 * request enters through drive(), which finds the view by number in a registry of weak references
 * and calls the matching method, such as navigate() or postMessage(). Those methods call the
 * owner's handlers and change the recorded state, which toJson() reports. Completions of cookie
 * and script calls go through the application's main loop. A load is finished by its scheme's
 * handler if one is registered; otherwise it stays open until finishLoading() or failLoading() is
 * called.
 */
#include "platform/ui/core/fakewebview.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/foundation/text.h"
#include "platform/ui/core/application.h"

namespace kiv::platform::ui {

namespace {

// The live fakes by number (main thread only).
std::map<std::uint64_t, std::weak_ptr<FakeWebView>>& registry() {
  // The map is allocated once and not destroyed, so a view that dies during process exit can still
  // erase its entry. Being ordered by number, it also gives live() its order.
  static auto* fakes = new std::map<std::uint64_t, std::weak_ptr<FakeWebView>>;
  return *fakes;
}

nlohmann::json cookieJson(const WebCookie& c) {
  return {{"name", c.name},     {"value", c.value},       {"domain", c.domain},    {"path", c.path},
          {"secure", c.secure}, {"httpOnly", c.httpOnly}, {"sameSite", c.sameSite}};
}

// The scheme of an address in lower case; empty when it has none.
std::string fakeSchemeOf(const std::string& url) {
  const auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  for (auto& c : scheme) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return scheme;
}

// Turns pairs of hexadecimal digits, in either case, into bytes: "4a6F" gives 4*16+10 = 74 and
// 6*16+15 = 111, the text "Jo". An odd length or any other character gives nullopt; empty text is
// valid and gives no bytes.
std::optional<std::string> hexToBytes(const std::string& hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  const auto digit = [](char c) {
    // The -1 lies outside the range 0 to 15, so the caller can tell a bad character from the digit
    // 0.
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

}  // namespace

std::shared_ptr<FakeWebView> FakeWebView::create(const WebViewConfiguration& configuration) {
  std::shared_ptr<FakeWebView> view(new FakeWebView(configuration));
  // The entry is weak, so the registry does not keep a view alive; the caller holds the only
  // reference made here. It can be added only now, because the constructor has no shared owner to
  // refer to yet.
  registry()[view->number()] = view;
  return view;
}

FakeWebView::FakeWebView(const WebViewConfiguration& configuration) : configuration_(configuration) {
  // Results are kept as JSON text by the exact script, so the user agent is stored with its
  // quotes, as a JSON string. This makes the one script answerable from the start.
  results_["navigator.userAgent"] = nlohmann::json(kFakeUserAgent).dump();
}

FakeWebView::~FakeWebView() {
  // Until this runs the entry exists but has expired, which is why find() and live() both go
  // through lock().
  registry().erase(number());
}

std::shared_ptr<FakeWebView> FakeWebView::find(std::uint64_t number) {
  auto it = registry().find(number);
  return it == registry().end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<FakeWebView>> FakeWebView::live() {
  // The list holds strong references, so the views in it stay alive while a caller walks it, even
  // if their owners let go meanwhile.
  std::vector<std::shared_ptr<FakeWebView>> list;
  for (const auto& entry : registry()) {
    if (auto view = entry.second.lock()) {
      list.push_back(std::move(view));
    }
  }
  return list;
}

void FakeWebView::addMessageHandler(const std::string& name,
                                    std::function<void(const ScriptMessage&)> handler) {
  if (!handlers_.count(name)) {
    handlerOrder_.push_back(name);
  }
  handlers_[name] = std::move(handler);
}

void FakeWebView::addMessageHandlerWithReply(const std::string& name,
                                             std::function<void(const ScriptMessage&, Reply)> handler) {
  // A name that already has a handler of either kind keeps its place in the order.
  if (!handlers_.count(name) && !replyHandlers_.count(name)) {
    handlerOrder_.push_back(name);
  }
  // The plain handler goes away, so that the name is answered by the replying one alone.
  handlers_.erase(name);
  replyHandlers_[name] = std::move(handler);
}

std::vector<std::string> FakeWebView::messageHandlerNames() const {
  return handlerOrder_;
}

void FakeWebView::registerScheme(const std::string& scheme, SchemeHandler handler) {
  // The key is stored as given, while lookups use the lower-case scheme of the address: register
  // schemes in lower case. Registering one again replaces its handler.
  schemes_[scheme] = std::move(handler);
}

std::vector<std::string> FakeWebView::schemes() const {
  std::vector<std::string> names;
  for (const auto& entry : schemes_) {
    names.push_back(entry.first);
  }
  return names;
}

std::optional<SchemeResponse> FakeWebView::requestScheme(const SchemeRequest& request) {
  // A request without an address is looked up under the empty scheme, like an address without a
  // colon.
  auto it = schemes_.find(request.url ? fakeSchemeOf(*request.url) : std::string());
  if (it == schemes_.end()) {
    return std::nullopt;
  }
  // Recorded before the handler runs, and only when there is one, so the list shows the requests
  // that reached a handler.
  schemeRequests_.push_back(request.url.value_or(""));
  // The handler may drop the last reference to this view or register its scheme anew; the
  // reference and the copy of the function keep both valid until it returns.
  auto keep = shared_from_this();
  auto handler = it->second;
  return handler(request);
}

void FakeWebView::setCookie(WebCookie cookie, std::function<void()> done) {
  // Name, domain and path together identify a cookie: setting one with the same three replaces the
  // old one and moves it to the end. The erasing must come before the move below, since it still
  // reads the new cookie.
  std::erase_if(cookies_, [&](const WebCookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  cookies_.push_back(std::move(cookie));
  Application::shared().performOnMain([done = std::move(done)] {
    if (done) {
      done();
    }
  });
}

void FakeWebView::allCookies(std::function<void(std::vector<WebCookie>)> done) {
  // The cookies are copied at the time of the call, so a later setCookie() does not change what
  // the callback receives.
  Application::shared().performOnMain([done = std::move(done), cookies = cookies_] {
    if (done) {
      done(cookies);
    }
  });
}

void FakeWebView::load(WebRequest request) {
  // Set at once, before any answer, because the queued task compares it to tell whether this load
  // is still the current one.
  url_ = request.url;
  if (schemes_.count(fakeSchemeOf(request.url)) != 0) {
    // The weak reference lets the view go away while the task waits. The address is copied here
    // because the request is moved into the record at the end.
    Application::shared().performOnMain([weak = weak_from_this(), url = request.url] {
      auto view = weak.lock();
      if (!view || view->url_ != url) {
        return;  // gone, or another load took its place
      }
      const auto response = view->requestScheme(SchemeRequest{url});
      if (response && response->error) {
        // An error from the handler counts as a provisional failure; any other response finishes
        // the load.
        view->failLoading(*response->error, true);
      } else if (response) {
        view->finishLoading();
      }
    });
  }
  requests_.push_back(std::move(request));
}

void FakeWebView::evaluateJavaScript(
    const std::string& script,
    std::function<void(std::optional<std::string>, std::optional<WebError>)> done) {
  // Recorded whether or not a result is known for it.
  evaluated_.push_back(script);
  auto it = results_.find(script);
  std::optional<std::string> result;
  std::optional<WebError> error;
  if (it != results_.end()) {
    result = it->second;
  } else {
    // Nothing is executed: a script without a stored result, compared character by character, is
    // reported as one that threw.
    error = WebError{kWKErrorDomain, kWKErrorJavaScriptExceptionOccurred, "A JavaScript exception occurred"};
  }
  Application::shared().performOnMain([done = std::move(done), result, error] {
    if (done) {
      done(result, error);
    }
  });
}

std::vector<std::string> FakeWebView::contextMenu() const {
  // A fixed menu less the hidden entries; the order of the rest stays the same.
  std::vector<std::string> items{"back", "forward", kMenuItemReload, "copy", "selectAll"};
  std::erase_if(items, [&](const std::string& item) { return hiddenMenuItems_.count(item) != 0; });
  return items;
}

NavigationPolicy FakeWebView::navigate(const NavigationAction& action) {
  // The owner's decision comes first, and a cancelled navigation changes nothing. An allowed one
  // asks for a window if it targets a new one, or moves the address if it targets the main frame;
  // a sub-frame navigation leaves the address alone. No request is added to the recorded loads.
  const NavigationPolicy policy = decide(action);
  if (policy == NavigationPolicy::allow) {
    if (action.target == FrameTarget::newWindow) {
      requestNewWindow(action);
    } else if (action.target == FrameTarget::mainFrame && action.url) {
      url_ = action.url;
    }
  }
  return policy;
}

NavigationPolicy FakeWebView::respond(int statusCode) {
  const NavigationPolicy policy = decide(NavigationResponse{url_.value_or(""), statusCode, true});
  if (policy == NavigationPolicy::cancel) {
    // A refused response ends the load the way WebKit reports it, as an interrupted frame load,
    // still in its provisional stage.
    failLoading(
        {kWebKitErrorDomain, kWebKitErrorFrameLoadInterruptedByPolicyChange, "Frame load interrupted"}, true);
  }
  return policy;
}

void FakeWebView::finishLoading() {
  finish(url_.value_or(""));
}

void FakeWebView::failLoading(const WebError& error, bool provisional) {
  fail(error, provisional);
}

bool FakeWebView::postMessage(const ScriptMessage& message, std::function<void(const ScriptReply&)> settled) {
  // The handler may drop the last reference to this view.
  auto keep = shared_from_this();
  if (auto it = replyHandlers_.find(message.name); it != replyHandlers_.end()) {
    // Copied, so that the handler can be replaced while it runs. True means that a handler was
    // called, not that it has replied; a plain handler below never calls `settled`.
    auto handler = it->second;
    handler(message, [settled = std::move(settled)](ScriptReply reply) {
      if (settled) {
        settled(reply);
      }
    });
    return true;
  }
  auto it = handlers_.find(message.name);
  if (it == handlers_.end()) {
    return false;
  }
  auto handler = it->second;
  handler(message);
  return true;
}

void FakeWebView::receiveChallenge(const AuthenticationChallenge& challenge) {
  // The owner answers once, maybe after this view is gone.
  authenticate(challenge, [weak = weak_from_this(), space = challenge.protectionSpace](
                              ChallengeDisposition disposition, std::optional<Credential> credential) {
    auto view = weak.lock();
    if (!view) {
      return;
    }
    nlohmann::json answer{
        {"method", space.authenticationMethod},
        {"host", space.host},
        {"disposition", disposition == ChallengeDisposition::useCredential ? "useCredential"
                        : disposition == ChallengeDisposition::cancel      ? "cancel"
                                                                           : "performDefaultHandling"}};
    if (credential) {
      answer["user"] = credential->user;
      // Only the length of the password is kept, so the report can show that one was given without
      // revealing it.
      answer["passwordLength"] = credential->password.size();
      answer["identity"] =
          credential->identityPem ? nlohmann::json(credential->identityName) : nlohmann::json();
    }
    view->challengeAnswers_.push_back(std::move(answer));
  });
}

nlohmann::json FakeWebView::toJson() const {
  nlohmann::json json{{"number", number()}};
  json["url"] = url_ ? nlohmann::json(*url_) : nlohmann::json();
  json["userAgent"] = userAgent_ ? nlohmann::json(*userAgent_) : nlohmann::json();
  json["nonPersistentDataStore"] = configuration_.nonPersistentDataStore;
  json["developerExtrasEnabled"] = configuration_.developerExtrasEnabled;
  auto& requests = json["requests"] = nlohmann::json::array();
  for (const auto& r : requests_) {
    auto headers = nlohmann::json::array();
    for (const auto& [name, value] : r.headers) {
      // Each header becomes a two-element array instead of an object member, so order and repeated
      // names survive.
      headers.push_back({name, value});
    }
    requests.push_back({{"url", r.url},
                        {"method", r.method},
                        {"headers", headers},
                        {"timeoutSeconds", r.timeoutSeconds},
                        {"ignoreCaches", r.ignoreCaches}});
  }
  auto& cookies = json["cookies"] = nlohmann::json::array();
  for (const auto& c : cookies_) {
    cookies.push_back(cookieJson(c));
  }
  auto& scripts = json["userScripts"] = nlohmann::json::array();
  for (const auto& s : scripts_) {
    scripts.push_back({{"source", s.source},
                       {"atDocumentEnd", s.time == UserScriptTime::documentEnd},
                       {"mainFrameOnly", s.mainFrameOnly}});
  }
  json["messageHandlers"] = handlerOrder_;
  json["contextMenu"] = contextMenu();
  json["evaluated"] = evaluated_;
  json["schemes"] = schemes();
  json["schemeRequests"] = schemeRequests_;
  json["challengeAnswers"] = challengeAnswers_;
  return json;
}

nlohmann::json FakeWebView::drive(const nlohmann::json& request) {
  const std::string action = request.value("action", "");
  if (action == "list") {
    auto list = nlohmann::json::array();
    for (const auto& view : live()) {
      list.push_back(view->toJson());
    }
    return {{"ok", true}, {"webViews", list}};
  }
  const auto number = request.find("number");
  // The number must be an unsigned JSON integer: 3 parsed from text matches, while -3 or "3" finds
  // no view.
  auto view =
      number != request.end() && number->is_number_unsigned() ? find(number->get<std::uint64_t>()) : nullptr;
  if (!view) {
    return {{"ok", false}, {"error", "no such web view"}};
  }
  // A value of another type than string counts as missing, so the defaults below apply to it too.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>())
                                                  : std::nullopt;
  };
  const auto policyText = [](NavigationPolicy p) {
    return p == NavigationPolicy::allow ? "allow" : "cancel";
  };
  if (action == "navigate") {
    const std::string target = text("target").value_or("main");
    NavigationAction navigation{text("url"), target == "new"   ? FrameTarget::newWindow
                                             : target == "sub" ? FrameTarget::subFrame
                                                               : FrameTarget::mainFrame};
    return {{"ok", true}, {"policy", policyText(view->navigate(navigation))}};
  }
  // A missing or non-integer status skips this branch and ends in the "unknown web view request"
  // answer at the bottom; "fail", "message" and "scheme" treat their required fields the same way.
  if (action == "respond" && request.contains("status") && request["status"].is_number_integer()) {
    return {{"ok", true}, {"policy", policyText(view->respond(request["status"].get<int>()))}};
  }
  if (action == "finish") {
    view->finishLoading();
    return {{"ok", true}};
  }
  if (action == "fail" && request.contains("code") && request["code"].is_number_integer()) {
    view->failLoading({text("domain").value_or(kURLErrorDomain), request["code"].get<std::int64_t>(),
                       text("description").value_or("")},
                      request.value("provisional", true));
    return {{"ok", true}};
  }
  if (action == "message" && text("name")) {
    // The body travels as JSON text: the string hi becomes "hi" with its quotes, and a missing
    // body becomes null.
    ScriptMessage message{*text("name"), request.contains("body") ? request["body"].dump() : "null",
                          text("frameUrl"), request.value("mainFrame", true)};
    if (!message.frameUrl) {
      message.frameUrl = view->url();
    }
    nlohmann::json answer{{"ok", true}};
    const bool delivered = view->postMessage(message, [&answer](const ScriptReply& reply) {
      answer["reply"] = {{"result", nlohmann::json::parse(reply.result, nullptr, false)},
                         {"error", reply.error ? nlohmann::json(*reply.error) : nlohmann::json()}};
    });
    if (delivered) {
      return answer;
    }
    return {{"ok", false}, {"error", "no handler " + message.name}};
  }
  if (action == "challenge") {
    AuthenticationChallenge challenge;
    ProtectionSpace& space = challenge.protectionSpace;
    space.authenticationMethod = text("method").value_or(kAuthenticationMethodDefault);
    space.host = text("host").value_or("");
    space.port = request.value("port", 0);
    space.protocol = text("protocol").value_or("https");
    space.realm = text("realm").value_or("");
    // Read after the protocol because it depends on it: without "secure", https gives true and
    // http gives false.
    space.receivesCredentialSecurely = request.value("secure", space.protocol == "https");
    for (const auto& issuer : request.value("issuers", nlohmann::json::array())) {
      const auto bytes = issuer.is_string() ? hexToBytes(issuer.get<std::string>()) : std::nullopt;
      if (!bytes) {
        // One bad issuer refuses the whole request, before anything is queued.
        return {{"ok", false}, {"error", "an issuer is no hexadecimal text"}};
      }
      space.distinguishedNames.push_back(*bytes);
    }
    challenge.proposedUser = text("proposedUser");
    challenge.previousFailureCount = request.value("failures", 0);
    if (request.contains("failureStatus") && request["failureStatus"].is_number_integer()) {
      challenge.failureResponseStatus = request["failureStatus"].get<int>();
    }
    // Delivered from the main loop, so "ok" only says that the challenge was queued; the owner's
    // answer appears later under "challengeAnswers" of the view. The task does not keep the view
    // alive.
    Application::shared().performOnMain([weak = std::weak_ptr<FakeWebView>(view), challenge] {
      if (auto live = weak.lock()) {
        live->receiveChallenge(challenge);
      }
    });
    return {{"ok", true}};
  }
  if (action == "scheme" && text("url")) {
    const auto response = view->requestScheme(SchemeRequest{text("url")});
    if (!response) {
      return {{"ok", false}, {"error", "no handler for the scheme"}};
    }
    if (response->error) {
      // An error given by the handler is still "ok", since the request did reach it; only a scheme
      // without a handler is not.
      return {{"ok", true},
              {"error",
               {{"domain", response->error->domain},
                {"code", response->error->code},
                {"description", response->error->description}}}};
    }
    nlohmann::json answer{{"ok", true},
                          {"statusCode", response->statusCode},
                          {"mimeType", response->mimeType},
                          {"textEncoding", response->textEncoding},
                          {"length", response->body.size()}};
    // JSON text must be UTF-8, and writing out other bytes would throw, so a binary body is
    // described by its length in bytes alone.
    if (kiv::platform::text::isValidUtf8(response->body)) {
      answer["body"] = response->body;
    }
    return answer;
  }
  return {{"ok", false}, {"error", "unknown web view request"}};
}

}  // namespace kiv::platform::ui
