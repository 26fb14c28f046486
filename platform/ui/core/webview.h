// A web view: loads a page with the caller's request headers and cookies, injects user scripts,
// hands the page's script messages to named handlers, and asks its owner about every navigation,
// response and new window. The headless backend is a scripted fake (FakeWebView) that records
// what was asked of it and lets a test drive the page's side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::platform::ui {

// Error domains and codes that callers classify load failures by.
inline constexpr char kWebKitErrorDomain[] = "WebKitErrorDomain";
inline constexpr char kURLErrorDomain[] = "NSURLErrorDomain";
inline constexpr char kWKErrorDomain[] = "WKErrorDomain";
// The load was interrupted because a policy decision cancelled it.
inline constexpr std::int64_t kWebKitErrorFrameLoadInterruptedByPolicyChange = 102;
inline constexpr std::int64_t kURLErrorCancelled = -999;
inline constexpr std::int64_t kURLErrorTimedOut = -1001;
inline constexpr std::int64_t kURLErrorNetworkConnectionLost = -1005;
inline constexpr std::int64_t kURLErrorNotConnectedToInternet = -1009;
inline constexpr std::int64_t kURLErrorBadURL = -1000;
inline constexpr std::int64_t kURLErrorCannotDecodeContentData = -1016;
inline constexpr std::int64_t kURLErrorFileDoesNotExist = -1100;
inline constexpr std::int64_t kURLErrorSecureConnectionFailed = -1200;
inline constexpr std::int64_t kURLErrorServerCertificateUntrusted = -1202;
// A script evaluated by evaluateJavaScript threw or gave no value that can be passed back.
inline constexpr std::int64_t kWKErrorJavaScriptExceptionOccurred = 4;

// Identifiers of the context menu's items.
inline constexpr char kMenuItemReload[] = "reload";

struct WebRequest {
  WebRequest() = default;
  explicit WebRequest(std::string address) : url(std::move(address)) {}

  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;  // in the order set
  std::int64_t timeoutSeconds = 60;
  // Neither a local nor a remote cache answers it.
  bool ignoreCaches = false;

  // Replaces a header of the same name (compared ignoring case) or adds it.
  void setHeader(const std::string& name, std::string value);
  std::optional<std::string> header(const std::string& name) const;
};

struct WebCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // "Strict", "Lax", "None" or empty
};

struct WebError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};

// Where a navigation would load: the main frame, a sub-frame, or a new window the page asks for.
enum class FrameTarget { mainFrame, subFrame, newWindow };

struct NavigationAction {
  std::optional<std::string> url;  // nothing when the request has no address
  FrameTarget target = FrameTarget::mainFrame;
};

struct NavigationResponse {
  std::string url;
  int statusCode = 0;  // 0 for a response that is not HTTP
  bool forMainFrame = true;
};

enum class NavigationPolicy { allow, cancel };

enum class UserScriptTime { documentStart, documentEnd };

struct UserScript {
  std::string source;
  UserScriptTime time = UserScriptTime::documentEnd;
  bool mainFrameOnly = true;
};

struct ScriptMessage {
  std::string name;
  std::string body = "null";            // the posted value as JSON text
  std::optional<std::string> frameUrl;  // the address of the sending frame's request
  bool isMainFrame = true;

  // The body when the page posted a string.
  std::optional<std::string> stringBody() const;
};

// The answer to a message posted with a reply: the value the page's promise resolves with (JSON
// text), or the error text that rejects it.
struct ScriptReply {
  std::string result = "null";
  std::optional<std::string> error;
};

// A request the page makes for an address of a scheme its owner serves.
struct SchemeRequest {
  std::optional<std::string> url;  // nothing when the request has no address
};

// The owner's answer to one: a response with its body in one piece, or the error the request
// fails with.
struct SchemeResponse {
  int statusCode = 200;
  std::string mimeType;
  std::string textEncoding;  // the name of the body's text encoding, or empty
  std::string body;
  std::optional<WebError> error;  // when set, the request fails with it and the rest is unused
};

// How a server asks the page's user to prove who they are.
inline constexpr char kAuthenticationMethodDefault[] = "NSURLAuthenticationMethodDefault";
inline constexpr char kAuthenticationMethodHTTPBasic[] = "NSURLAuthenticationMethodHTTPBasic";
inline constexpr char kAuthenticationMethodHTTPDigest[] = "NSURLAuthenticationMethodHTTPDigest";
inline constexpr char kAuthenticationMethodNTLM[] = "NSURLAuthenticationMethodNTLM";
inline constexpr char kAuthenticationMethodNegotiate[] = "NSURLAuthenticationMethodNegotiate";
inline constexpr char kAuthenticationMethodClientCertificate[] = "NSURLAuthenticationMethodClientCertificate";
inline constexpr char kAuthenticationMethodServerTrust[] = "NSURLAuthenticationMethodServerTrust";
inline constexpr char kAuthenticationMethodHTMLForm[] = "NSURLAuthenticationMethodHTMLForm";
// A way the engine asks that has no name here; only default handling answers it.
inline constexpr char kAuthenticationMethodUnknown[] = "KivAuthenticationMethodUnknown";

struct ProtectionSpace {
  std::string host;
  int port = 0;
  std::string protocol;  // "http", "https"
  std::string realm;
  std::string authenticationMethod = kAuthenticationMethodDefault;
  // The credential travels encrypted (https, or a digest).
  bool receivesCredentialSecurely = false;
  // For a client certificate: the issuers the server accepts, each a DER-encoded name.
  std::vector<std::string> distinguishedNames;
};

struct AuthenticationChallenge {
  ProtectionSpace protectionSpace;
  // The user name of the credential the server refused last, when it refused one.
  std::optional<std::string> proposedUser;
  int previousFailureCount = 0;
  std::optional<WebError> error;
  // The status of the response that refused the last credential, when there was one.
  std::optional<int> failureResponseStatus;
};

// A user name and password, or a client identity; kept for the session only.
struct Credential {
  std::string user;
  std::string password;
  // A client identity: its certificate followed by its private key, PEM.
  std::optional<std::string> identityPem;
  // How logs and drivers name the identity (never its key).
  std::string identityName;
};

enum class ChallengeDisposition { useCredential, performDefaultHandling, cancel };

struct WebViewConfiguration {
  // Cookies and page storage live only as long as the web view.
  bool nonPersistentDataStore = true;
  bool developerExtrasEnabled = false;
};

// Main thread only. Asynchronous completions and every handler run later on the main thread,
// never inside the call that started them.
class WebView {
 public:
  using ActionPolicy = std::function<NavigationPolicy(const NavigationAction&)>;
  using ResponsePolicy = std::function<NavigationPolicy(const NavigationResponse&)>;

  // The backend of the running view layer (the scripted fake when headless).
  static std::shared_ptr<WebView> create(const WebViewConfiguration& configuration = {});
  // A drawing backend with a web engine installs its web views here, once, before the application
  // runs; until then create() makes fakes.
  using Factory = std::function<std::shared_ptr<WebView>(const WebViewConfiguration&)>;
  static void setFactory(Factory factory);
  virtual ~WebView() = default;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // The number a driver addresses this web view by.
  std::uint64_t number() const { return number_; }

  // Nothing keeps the engine's own user agent.
  virtual void setCustomUserAgent(std::optional<std::string> userAgent) = 0;
  virtual void addUserScript(UserScript script) = 0;
  // Scripts post with window.webkit.messageHandlers.<name>.postMessage(value).
  virtual void addMessageHandler(const std::string& name,
                                 std::function<void(const ScriptMessage&)> handler) = 0;
  // A post to <name> gives the page a promise that the handler settles by calling `reply` once.
  using Reply = std::function<void(ScriptReply)>;
  virtual void addMessageHandlerWithReply(const std::string& name,
                                          std::function<void(const ScriptMessage&, Reply reply)> handler) = 0;
  // Every request of the page for an address of the scheme (lower case, without ":") is answered
  // by the handler, synchronously, on the main thread. Register before the first load.
  using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;
  virtual void registerScheme(const std::string& scheme, SchemeHandler handler) = 0;
  virtual void setCookie(WebCookie cookie, std::function<void()> done) = 0;
  virtual void allCookies(std::function<void(std::vector<WebCookie>)> done) = 0;
  virtual void load(WebRequest request) = 0;
  // The result as JSON text, or the error.
  virtual void evaluateJavaScript(
      const std::string& script,
      std::function<void(std::optional<std::string>, std::optional<WebError>)> done) = 0;
  // Leaves the item out of the page's context menu.
  virtual void hideContextMenuItem(const std::string& identifier) = 0;
  // The address of the page shown or being loaded.
  virtual std::optional<std::string> url() const = 0;

  // No policy allows.
  void setNavigationPolicy(ActionPolicy policy) { actionPolicy_ = std::move(policy); }
  void setResponsePolicy(ResponsePolicy policy) { responsePolicy_ = std::move(policy); }
  // The page asks for a new window the navigation policy allowed; no second web view is made.
  void setNewWindowHandler(std::function<void(const NavigationAction&)> handler) {
    newWindow_ = std::move(handler);
  }
  // A server's challenge; the handler answers through `completion` exactly once, now or later.
  // Without a handler every challenge gets the engine's default handling.
  using ChallengeCompletion = std::function<void(ChallengeDisposition, std::optional<Credential>)>;
  using ChallengeHandler = std::function<void(const AuthenticationChallenge&, ChallengeCompletion)>;
  void setChallengeHandler(ChallengeHandler handler) { challenge_ = std::move(handler); }
  // A main-frame navigation finished loading.
  void onFinished(std::function<void(const std::string& url)> handler) { finished_ = std::move(handler); }
  // A navigation failed; `provisional` when it failed before the page began to arrive.
  void onFailed(std::function<void(const WebError&, bool provisional)> handler) {
    failed_ = std::move(handler);
  }

 protected:
  WebView();

  // For backends: what the owner decides and is told.
  NavigationPolicy decide(const NavigationAction& action) const;
  NavigationPolicy decide(const NavigationResponse& response) const;
  void requestNewWindow(const NavigationAction& action) const;
  void finish(const std::string& url) const;
  void fail(const WebError& error, bool provisional) const;
  void authenticate(const AuthenticationChallenge& challenge, ChallengeCompletion completion) const;

 private:
  std::uint64_t number_;
  ActionPolicy actionPolicy_;
  ResponsePolicy responsePolicy_;
  std::function<void(const NavigationAction&)> newWindow_;
  std::function<void(const std::string&)> finished_;
  std::function<void(const WebError&, bool)> failed_;
  ChallengeHandler challenge_;
};

}  // namespace kiv::platform::ui
