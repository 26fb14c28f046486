/*
 * Backs the toolkit's WebView interface with WebKitGTK widgets: it turns the engine's signals into
 * the base class's policy, load, authentication and message calls, and the owner's requests into
 * engine calls. The factory set at the bottom makes the views, and each enters a map by number for
 * as long as it lives. Deferred answers to challenges carry that number instead of a pointer, so
 * an answer that arrives after the view has gone finds nothing. A load runs from load() through
 * the load-changed and load-failed handlers, which share the failure flag and the time-out timer
 * to report how it ended. A refused certificate takes a side path that may load the page a second
 * time.
 */
#include "platform/ui/webkit/webkitwebview.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/ui/core/application.h"
#include "platform/ui/core/webview.h"
#include "platform/ui/webkit/webkitchallenge.h"

namespace kiv::platform::ui::webkit {

namespace {

// Declared ahead of its definition because the map of live views and its lookup name it first.
class WebKitView;

// The live views by number (main thread only).
std::map<std::uint64_t, WebKitView*>& liveViews() {
  // Allocated once and never freed, so a view destroyed during process exit can still erase its
  // entry.
  static auto* views = new std::map<std::uint64_t, WebKitView*>;
  return *views;
}

// Constructing a std::string from a null pointer is undefined, and many of the engine's getters
// may return null; here null becomes an empty string.
std::string text(const char* value) {
  return value ? value : "";
}

// The live view of the number, or null once it is gone.
WebKitView* live(std::uint64_t number) {
  // Uses find rather than operator[], which would insert a null entry for a number that is gone.
  const auto it = liveViews().find(number);
  return it == liveViews().end() ? nullptr : it->second;
}

// The engine's errors in the domains and codes that callers classify.
WebError errorOf(const GError* error) {
  // A missing error still gives a value callers can classify: the WebKit domain with code 0 and no
  // description.
  if (!error) {
    return {kWebKitErrorDomain, 0, ""};
  }
  if (error->domain == WEBKIT_POLICY_ERROR) {
    return {kWebKitErrorDomain, error->code, text(error->message)};
  }
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    // Only cancellation and transport failures are translated. Other network codes leave the
    // switch, match none of the later domain tests, and reach the last return with the engine's
    // own domain name and code.
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED:
        return {kURLErrorDomain, kURLErrorCancelled, text(error->message)};
      case WEBKIT_NETWORK_ERROR_TRANSPORT:
        return {kURLErrorDomain, kURLErrorNetworkConnectionLost, text(error->message)};
      default:
        break;
    }
  }
  if (error->domain == G_TLS_ERROR) {
    return {kURLErrorDomain, kURLErrorSecureConnectionFailed, text(error->message)};
  }
  // Any resolver error counts as being offline, but of the I/O errors only the two unreachable
  // codes do. A G_IO_ERROR_TIMED_OUT, for example, keeps its own domain and code through the last
  // return.
  if (error->domain == G_RESOLVER_ERROR ||
      (error->domain == G_IO_ERROR &&
       (error->code == G_IO_ERROR_NETWORK_UNREACHABLE || error->code == G_IO_ERROR_HOST_UNREACHABLE))) {
    return {kURLErrorDomain, kURLErrorNotConnectedToInternet, text(error->message)};
  }
  return {text(g_quark_to_string(error->domain)), error->code, text(error->message)};
}

// Gives JSON text whatever comes in: a null pointer, undefined, or a value that cannot be
// serialized all become the JSON literal null, so receivers can parse the result without checking
// for emptiness. The value is only borrowed; the caller keeps its reference.
std::string jsonOf(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) {
    return "null";
  }
  gchar* json = jsc_value_to_json(value, 0);
  std::string out = json ? json : "null";
  g_free(json);
  return out;
}

// Owns one reference each to a web context, a content manager and the widget. The engine's signals
// and the timer hold a raw pointer to this object, so the destructor has to detach them all before
// the members go.
class WebKitView : public WebView {
 public:
  explicit WebKitView(const WebViewConfiguration& configuration) {
    // Each view gets a context of its own, so a scheme registered on one view is not registered on
    // another. The ephemeral kind keeps its website data off the disk.
    context_ =
        configuration.nonPersistentDataStore ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
    content_ = webkit_user_content_manager_new();
    // A new widget carries a floating reference that the first container would take over. Sinking
    // it here makes the reference this object's own, so the widget survives being moved between
    // containers. The context and content manager can only be given at construction.
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                           "user-content-manager", content_, nullptr)));
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_),
                                                configuration.developerExtrasEnabled);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitView::onDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&WebKitView::onCreate), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitView::onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&WebKitView::onLoadFailed), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&WebKitView::onContextMenu), this);
    g_signal_connect(view_, "authenticate", G_CALLBACK(&WebKitView::onAuthenticate), this);
    // A certificate the engine's authorities do not vouch for fails the load unless the owner's
    // answer and the platform's added authorities let it through (onTlsErrors); never wholesale.
    webkit_website_data_manager_set_tls_errors_policy(webkit_web_context_get_website_data_manager(context_),
                                                      WEBKIT_TLS_ERRORS_POLICY_FAIL);
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(&WebKitView::onTlsErrors), this);
    // Entered last, when the members are set and the signals connected, so a lookup by number
    // cannot find a half-built view.
    liveViews()[number()] = this;
  }

  // The order matters. The timer and the map entry go first, so no late callback reaches this
  // object; the signals are disconnected before the load is stopped, since stopping can emit
  // load-failed into an object being destroyed; the references are dropped last because the
  // earlier steps still use them.
  ~WebKitView() override {
    disarmTimeout();
    liveViews().erase(number());
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_web_view_stop_loading(view_);
    // A container holds its own reference to the widget, so without this removal the widget would
    // stay on screen after the view has gone.
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_))) {
      gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_));
    }
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(context_);
  }

  GtkWidget* widget() const { return GTK_WIDGET(view_); }

  void setCustomUserAgent(std::optional<std::string> userAgent) override {
    // Passing null restores the engine's default user agent.
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view_),
                                   userAgent ? userAgent->c_str() : nullptr);
  }

  void addUserScript(UserScript script) override {
    // Any time other than documentEnd injects at document start. The two null lists mean no allow
    // list and no block list, so the script is not limited to certain addresses.
    WebKitUserScript* user = webkit_user_script_new(
        script.source.c_str(),
        script.mainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        script.time == UserScriptTime::documentEnd ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END
                                                   : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, user);
    // The content manager holds its own reference to the script, so the one from creation is
    // released here.
    webkit_user_script_unref(user);
  }

  void addMessageHandler(const std::string& name,
                         std::function<void(const ScriptMessage&)> handler) override {
    // The engine registration and signal connection happen once per name. Adding a handler for the
    // same name again only replaces the function below; a second connection would deliver each
    // message twice.
    if (!handlers_.count(name)) {
      webkit_user_content_manager_register_script_message_handler(content_, name.c_str());
      const std::string signal = "script-message-received::" + name;
      g_signal_connect(content_, signal.c_str(), G_CALLBACK(&WebKitView::onScriptMessage), this);
    }
    handlers_[name] = std::move(handler);
  }

  void addMessageHandlerWithReply(const std::string& name,
                                  std::function<void(const ScriptMessage&, Reply)> handler) override {
    // As for handlers without a reply, one connection per name, but kept in a separate map and on
    // a separate signal. The null world name means the page's default script world.
    if (!replyHandlers_.count(name)) {
      webkit_user_content_manager_register_script_message_handler_with_reply(content_, name.c_str(), nullptr);
      const std::string signal = "script-message-with-reply-received::" + name;
      g_signal_connect(content_, signal.c_str(), G_CALLBACK(&WebKitView::onScriptMessageWithReply), this);
    }
    replyHandlers_[name] = std::move(handler);
  }

  void registerScheme(const std::string& scheme, SchemeHandler handler) override {
    // The handler is moved to the heap and handed to the context, which deletes it through the
    // destroy callback. The request callback therefore receives the handler itself as its data,
    // not this view.
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &WebKitView::onSchemeRequest,
                                           new SchemeHandler(std::move(handler)),
                                           [](gpointer data) { delete static_cast<SchemeHandler*>(data); });
    // Pages of the scheme are a secure context and may load their own modules and data.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  void setCookie(WebCookie cookie, std::function<void()> done) override {
    // A maximum age of -1 makes a session cookie without an expiry date.
    SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                       cookie.path.c_str(), -1);
    soup_cookie_set_secure(soup, cookie.secure);
    soup_cookie_set_http_only(soup, cookie.httpOnly);
    // Only the exact texts Strict and Lax are recognized; anything else, an empty text included,
    // is stored as None.
    soup_cookie_set_same_site_policy(soup, cookie.sameSite == "Strict" ? SOUP_SAME_SITE_POLICY_STRICT
                                           : cookie.sameSite == "Lax"  ? SOUP_SAME_SITE_POLICY_LAX
                                                                       : SOUP_SAME_SITE_POLICY_NONE);
    // The callback must outlive this method, so it goes to the heap; the completion lambda takes
    // it back into a unique_ptr, which frees it on every path. It runs on failure as well as on
    // success.
    auto* pending = new std::function<void()>(std::move(done));
    webkit_cookie_manager_add_cookie(
        webkit_web_context_get_cookie_manager(context_), soup, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void()>> callback(static_cast<std::function<void()>*>(data));
          GError* error = nullptr;
          webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
          g_clear_error(&error);  // the caller checks what the store holds
          if (*callback) {
            (*callback)();
          }
        },
        pending);
    soup_cookie_free(soup);
  }

  void allCookies(std::function<void(std::vector<WebCookie>)> done) override {
    auto* pending = new std::function<void(std::vector<WebCookie>)>(std::move(done));
    webkit_cookie_manager_get_all_cookies(
        webkit_web_context_get_cookie_manager(context_), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::vector<WebCookie>)>> callback(
              static_cast<std::function<void(std::vector<WebCookie>)>*>(data));
          GError* error = nullptr;
          // On failure the list is null, the loop does not run, and the caller gets an empty
          // vector, the same as for an empty store.
          GList* list =
              webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
          g_clear_error(&error);
          std::vector<WebCookie> cookies;
          for (GList* item = list; item; item = item->next) {
            auto* c = static_cast<SoupCookie*>(item->data);
            const auto policy = soup_cookie_get_same_site_policy(c);
            cookies.push_back({text(soup_cookie_get_name(c)), text(soup_cookie_get_value(c)),
                               text(soup_cookie_get_domain(c)), text(soup_cookie_get_path(c)),
                               soup_cookie_get_secure(c) != FALSE, soup_cookie_get_http_only(c) != FALSE,
                               policy == SOUP_SAME_SITE_POLICY_STRICT ? "Strict"
                               : policy == SOUP_SAME_SITE_POLICY_LAX  ? "Lax"
                                                                      : "None"});
          }
          // The caller owns both the list and the cookies in it, so both are freed once the values
          // have been copied out.
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          if (*callback) {
            (*callback)(std::move(cookies));
          }
        },
        pending);
  }

  void load(WebRequest request) override {
    // Kept so that settleServerTrust() can repeat the load with the same headers and time-out
    // after letting a certificate through.
    lastRequest_ = request;
    // A load is always a GET: the engine offers no other method for a page request.
    WebKitURIRequest* uri = webkit_uri_request_new(request.url.c_str());
    // The engine gives no header object for a request that is not HTTP; the headers are then left
    // out and the load goes on. Replacing means that if a name occurs twice in the list, the last
    // value wins.
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(uri)) {
      for (const auto& [name, value] : request.headers) {
        soup_message_headers_replace(headers, name.c_str(), value.c_str());
      }
    }
    // The engine has no cache choice per request: a page of an ephemeral context is kept in no
    // disk cache. Nor has it a time-out: armTimeout() keeps the request's.
    timeoutSeconds_ = request.timeoutSeconds;
    // Replaces any timer left from an earlier load, so that load's deadline cannot stop this one.
    armTimeout();
    webkit_web_view_load_request(view_, uri);
    g_object_unref(uri);
  }

  void evaluateJavaScript(
      const std::string& script,
      std::function<void(std::optional<std::string>, std::optional<WebError>)> done) override {
    using Done = std::function<void(std::optional<std::string>, std::optional<WebError>)>;
    // The length -1 tells the engine to read the script up to its terminating zero. The null world
    // name runs it in the page's default world.
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> callback(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::optional<std::string> json;
          std::optional<WebError> failure;
          // Exactly one of the two results is set. A script that ends in undefined succeeds with
          // the JSON null; a missing value is reported as a JavaScript exception whatever the
          // cause, with the engine's message when there is one.
          if (value) {
            json = jsonOf(value);
            g_object_unref(value);
          } else {
            failure = WebError{kWKErrorDomain, kWKErrorJavaScriptExceptionOccurred,
                               error ? text(error->message) : std::string()};
          }
          g_clear_error(&error);
          if (*callback) {
            (*callback)(json, failure);
          }
        },
        new Done(std::move(done)));
  }

  // Identifiers are only collected here; onContextMenu() applies them when a menu opens, and acts
  // on kMenuItemReload alone.
  void hideContextMenuItem(const std::string& identifier) override { hidden_.push_back(identifier); }

  std::optional<std::string> url() const override {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? std::optional<std::string>(uri) : std::nullopt;
  }

 private:
  // Settles each decision before returning. A response is judged by address, status and whether it
  // is the main frame's main resource; anything else is treated as a navigation, whose target is a
  // new window or the main frame.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    NavigationPolicy policy = NavigationPolicy::allow;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
      policy = self->decide(NavigationResponse{
          text(webkit_uri_response_get_uri(response)),
          static_cast<int>(webkit_uri_response_get_status_code(response)),
          webkit_response_policy_decision_is_main_frame_main_resource(responseDecision) != FALSE});
    } else {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      // The engine asks about the navigations of every frame, sub-frames too, and does not say
      // which frame navigates: each counts as the main frame's, so a policy that keeps the main
      // frame on one origin keeps every frame there.
      policy = self->decide(NavigationAction{uri ? std::optional<std::string>(uri) : std::nullopt,
                                             type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                                                 ? FrameTarget::newWindow
                                                 : FrameTarget::mainFrame});
    }
    // Every policy other than allow makes the engine drop the navigation or response.
    if (policy == NavigationPolicy::allow) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    // TRUE tells the engine that the decision has been taken, so its default handler does not run.
    return TRUE;
  }

  // Reached when a page opens a window that the policy let through. The address goes to the owner
  // as a new-window request, and the null return tells the engine that no view was made for it.
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    static_cast<WebKitView*>(data)->requestNewWindow(
        {uri ? std::optional<std::string>(uri) : std::nullopt, FrameTarget::newWindow});
    return nullptr;  // never a second web view
  }

  // The engine also reports a failed load as finished. A failing load thus arrives as started,
  // load-failed, finished: the flag is cleared, then set, and finish() is skipped, so the owner
  // hears of the failure only.
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->loadFailed_ = false;
    } else if (event == WEBKIT_LOAD_REDIRECTED) {
      self->armTimeout();  // the next server has the same time to answer
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      // Committed means content has begun to arrive, so the time-out no longer applies however
      // long the rest takes.
      self->disarmTimeout();
    } else if (event == WEBKIT_LOAD_FINISHED) {
      self->disarmTimeout();
      if (!self->loadFailed_) {
        self->finish(text(webkit_web_view_get_uri(view)));
      }
    }
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    self->disarmTimeout();
    self->loadFailed_ = true;
    // Read and cleared in one step, so that a later load that fails for another reason is not
    // reported as timed out. Stopping the load makes the engine report a cancellation, which this
    // flag overrides.
    const bool timedOut = std::exchange(self->timedOut_, false);
    // The second argument is true when the load failed before it was committed, as after started
    // or redirected, and false once the page had begun to replace the old one.
    self->fail(
        timedOut ? WebError{kURLErrorDomain, kURLErrorTimedOut, "The request timed out."} : errorOf(error),
        event != WEBKIT_LOAD_COMMITTED);
    // FALSE leaves the engine's own handling of the failure in place.
    return FALSE;
  }

  // A page whose server has not begun to answer (a response, a challenge, a certificate) within
  // the request's time-out is stopped, and its load fails as timed out.
  void armTimeout() {
    // At most one timer is pending: arming always drops the previous one. A time-out of zero or
    // less then leaves none running.
    disarmTimeout();
    if (timeoutSeconds_ > 0) {
      // Capped at one day, which also keeps the 64-bit count within the timer's unsigned range: 30
      // stays 30, 100000 becomes 86400.
      timeout_ = g_timeout_add_seconds(static_cast<guint>(std::min<std::int64_t>(timeoutSeconds_, 86400)),
                                       &WebKitView::onTimeout, this);
    }
  }
  void disarmTimeout() {
    // Zero means no timer. Resetting the number after removal lets this be called repeatedly
    // without removing a source that no longer exists.
    if (timeout_ != 0) {
      g_source_remove(timeout_);
      timeout_ = 0;
    }
  }
  static gboolean onTimeout(gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    // Cleared first because returning G_SOURCE_REMOVE ends this source; a disarmTimeout() reached
    // through the stop below must not remove it as well. The timed-out flag also has to be set
    // before the stop, for onLoadFailed() to find it.
    self->timeout_ = 0;
    self->timedOut_ = true;
    webkit_web_view_stop_loading(self->view_);
    return G_SOURCE_REMOVE;
  }

  // The owner answers later, on the main thread, never inside the engine's signal; a request
  // whose view is gone meanwhile gets default handling.
  static gboolean onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
    static_cast<WebKitView*>(data)->disarmTimeout();  // the server answered; the user may take time
    // Holds the view's number and the completion, not the view. If the view has gone by the time
    // this runs, the completion is dropped unanswered.
    auto ask = [number = static_cast<WebKitView*>(data)->number(),
                completion = completionFor(request)](AuthenticationChallenge challenge) {
      if (WebKitView* view = live(number)) {
        view->authenticate(challenge, completion);
      }
    };
    AuthenticationChallenge challenge = challengeOf(request);
    if (challenge.protectionSpace.authenticationMethod == kAuthenticationMethodClientCertificate) {
      // The engine does not pass on which issuers the server accepts; the server says it again.
      clientCertificateIssuers(std::move(challenge), std::move(ask));
    } else {
      Application::shared().performOnMain(
          [ask = std::move(ask), challenge = std::move(challenge)] { ask(challenge); });
    }
    // TRUE tells the engine that the request is being handled, so it waits for the completion.
    return TRUE;
  }

  // The engine's authorities refused the server's certificate: the owner is asked as for a
  // server-trust challenge, and its answer settles the load (settleServerTrust).
  static gboolean onTlsErrors(WebKitWebView*, gchar* failingUri, GTlsCertificate* certificate,
                              GTlsCertificateFlags, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    self->disarmTimeout();
    self->loadFailed_ = true;  // the engine still ends the load as finished
    const std::string uri = text(failingUri);
    AuthenticationChallenge challenge = serverTrustChallenge(uri);
    // The certificate is lent only for the duration of the signal, and the answer comes later. The
    // shared pointer takes a reference that the last copy of the completion releases.
    std::shared_ptr<GTlsCertificate> held(G_TLS_CERTIFICATE(g_object_ref(certificate)), g_object_unref);
    // The credential is ignored; only the disposition, which is cancel or not, counts in
    // settleServerTrust().
    ChallengeCompletion completion = [number = self->number(), uri, host = challenge.protectionSpace.host,
                                      held](ChallengeDisposition disposition, std::optional<Credential>) {
      if (WebKitView* view = live(number)) {
        view->settleServerTrust(disposition, uri, host, held.get());
      }
    };
    Application::shared().performOnMain(
        [number = self->number(), challenge = std::move(challenge), completion = std::move(completion)] {
          if (WebKitView* view = live(number)) {
            view->authenticate(challenge, completion);
          }
        });
    // TRUE marks the failure as handled here; settleServerTrust() reports it or starts the load
    // again.
    return TRUE;
  }

  // A credential trusts no more than default handling does: the engine's authorities refused the
  // certificate, so only the platform's added ones may let it through, once per host and
  // certificate; then the page loads again.
  void settleServerTrust(ChallengeDisposition disposition, const std::string& uri, const std::string& host,
                         GTlsCertificate* certificate) {
    if (disposition == ChallengeDisposition::cancel) {
      fail({kURLErrorDomain, kURLErrorCancelled, "The load was cancelled."}, true);
      return;
    }
    const auto chain = chainOf(certificate);
    // The key joins the host and the leaf's DER bytes with a line break, so the same certificate
    // on another host, or a renewed one on this host, is judged afresh.
    const std::string allowed = host + "\n" + (chain.empty() ? std::string() : chain.front());
    // The tests run left to right. An empty chain is refused, and so is a pair already let
    // through: if the engine refuses it again after the repeated load, this ends in a failure
    // instead of loading forever. The added authorities are asked last.
    if (!chain.empty() && !allowedCertificates_.count(allowed) && trustedByAddedAnchors(certificate, host)) {
      allowedCertificates_.insert(allowed);
      webkit_web_context_allow_tls_certificate_for_host(context_, certificate, host.c_str());
      // The stored request is repeated only if it named the failing address. After a redirect from
      // page A to page B the two differ, so B is loaded by address alone, without A's headers but
      // with its time-out. load() takes its request by value, so assigning lastRequest_ inside it
      // is harmless.
      if (lastRequest_ && lastRequest_->url == uri) {
        load(*lastRequest_);
      } else {
        armTimeout();
        webkit_web_view_load_uri(view_, uri.c_str());
      }
      return;
    }
    fail({kURLErrorDomain, kURLErrorServerCertificateUntrusted,
          "The certificate for this server is invalid: " + host + " may not be the server it claims to be."},
         true);
  }

  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    for (const auto& hidden : self->hidden_) {
      if (hidden != kMenuItemReload) {
        continue;
      }
      for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
        if (webkit_context_menu_item_get_stock_action(entry) == WEBKIT_CONTEXT_MENU_ACTION_RELOAD) {
          webkit_context_menu_remove(menu, entry);
          // The removal invalidates the list node being visited, so the walk must stop here.
          break;
        }
      }
    }
    // FALSE lets the engine show the menu with the entries that remain.
    return FALSE;
  }

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    // The handler's name is not passed with the message: it is the detail the signal was connected
    // with, read back from the running emission.
    GSignalInvocationHint* hint = g_signal_get_invocation_hint(self->content_);
    const std::string name = hint && hint->detail ? g_quark_to_string(hint->detail) : "";
    auto it = self->handlers_.find(name);
    if (it == self->handlers_.end()) {
      return;
    }
    ScriptMessage message;
    message.name = name;
    message.body = jsonOf(webkit_javascript_result_get_js_value(result));
    // The engine does not say which frame posted. Every frame's navigation passed the policy as
    // the main frame's (onDecidePolicy), so whichever frame it was holds what the view's address
    // is allowed to hold: the message is given that address.
    message.frameUrl = self->url();
    message.isMainFrame = true;
    // Called through a copy, because the handler may replace its own entry by calling
    // addMessageHandler() while it is still running.
    auto handler = it->second;
    handler(message);
  }

  static gboolean onScriptMessageWithReply(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    GSignalInvocationHint* hint = g_signal_get_invocation_hint(self->content_);
    const std::string name = hint && hint->detail ? g_quark_to_string(hint->detail) : "";
    auto it = self->replyHandlers_.find(name);
    if (it == self->replyHandlers_.end()) {
      // FALSE tells the engine that this handler did not take the message.
      return FALSE;
    }
    ScriptMessage message;
    message.name = name;
    message.body = jsonOf(value);
    // The engine does not say which frame posted: as for the messages without reply.
    message.frameUrl = self->url();
    message.isMainFrame = true;
    // The reply may come later; it keeps the page's promise and the script context alive until
    // then. A handler that drops it without answering rejects the promise.
    struct Pending {
      // Both members hold a reference of their own, released in the destructor, since the reply
      // may be given long after the signal has returned.
      WebKitScriptMessageReply* reply;
      JSCContext* context;
      bool settled = false;
      void answer(const ScriptReply& answer) {
        // Only the first answer counts; later ones, including the one from the destructor, do
        // nothing.
        if (settled) {
          return;
        }
        settled = true;
        // An error takes precedence over a result and rejects the page's promise.
        if (answer.error) {
          webkit_script_message_reply_return_error_message(reply, answer.error->c_str());
          return;
        }
        JSCValue* result = jsc_value_new_from_json(context, answer.result.c_str());
        // If no value can be made from the text, the promise is resolved with null.
        if (!result) {
          result = jsc_value_new_null(context);
        }
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
      }
      ~Pending() {
        // Has an effect only if nothing was answered before. It must come before the two releases,
        // since answering uses the reply and may use the context.
        answer(ScriptReply{"null", std::string("No reply")});
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      }
    };
    // Shared because the reply function can be copied: the destructor, and with it the automatic
    // rejection, waits until the last copy is gone.
    std::shared_ptr<Pending> pending(new Pending{webkit_script_message_reply_ref(reply),
                                                 JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    auto settle = [pending](ScriptReply answer) { pending->answer(answer); };
    auto handler = it->second;
    handler(message, std::move(settle));
    return TRUE;
  }

  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    const auto& handler = *static_cast<SchemeHandler*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The handler answers within this call. An empty one is not invoked, which would throw, but
    // gives an error response that takes the branch below.
    const SchemeResponse answer =
        handler ? handler(SchemeRequest{uri ? std::optional<std::string>(uri) : std::nullopt})
                : SchemeResponse{0, "", "", "", WebError{kURLErrorDomain, -1000, "No handler"}};
    if (answer.error) {
      GError* error =
          g_error_new_literal(g_quark_from_string(answer.error->domain.c_str()),
                              static_cast<gint>(answer.error->code), answer.error->description.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // Copies the body, so the stream stays valid after the local answer is destroyed, when the
    // engine may still be reading.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.statusCode), nullptr);
    // With the type text/html and the encoding utf-8 this gives "text/html; charset=utf-8";
    // without an encoding the type stands alone.
    const std::string type =
        answer.textEncoding.empty() ? answer.mimeType : answer.mimeType + "; charset=" + answer.textEncoding;
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::map<std::string, std::function<void(const ScriptMessage&)>> handlers_;
  std::map<std::string, std::function<void(const ScriptMessage&, Reply)>> replyHandlers_;
  std::vector<std::string> hidden_;
  // Set by onLoadFailed() and onTlsErrors(), cleared when a load starts; while set, it keeps
  // onLoadChanged() from reporting success.
  bool loadFailed_ = false;
  std::optional<WebRequest> lastRequest_;
  // Outlives load(), because a redirect and a repeated load by address arm the timer again with
  // the same value.
  std::int64_t timeoutSeconds_ = 0;
  guint timeout_ = 0;
  bool timedOut_ = false;
  // Host and leaf certificate pairs let through by the added authorities.
  std::set<std::string> allowedCertificates_;
};

}  // namespace

void install() {
  // The factory returns shared ownership, while the map of live views holds plain pointers and so
  // does not keep a view alive.
  WebView::setFactory([](const WebViewConfiguration& configuration) -> std::shared_ptr<WebView> {
    return std::make_shared<WebKitView>(configuration);
  });
}

GtkWidget* widgetFor(std::uint64_t number) {
  auto it = liveViews().find(number);
  if (it == liveViews().end()) {
    return nullptr;
  }
  GtkWidget* widget = it->second->widget();
  // GTK allows a widget one parent, so it leaves the earlier container first. That container's
  // reference goes with it, but the view's own keeps the widget alive.
  if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
    gtk_container_remove(GTK_CONTAINER(parent), widget);
  }
  return widget;
}

}  // namespace kiv::platform::ui::webkit
