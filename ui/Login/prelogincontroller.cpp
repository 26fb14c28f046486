/*
 * Builds the welcome window shown before a sign-in in the user's browser and opens the browser on
 * a click. create() makes the controller and gives its window a closure that builds the
 * PreLoginView tree. showWindowForRequest() then puts the prompt's user name, state and code
 * challenge into auth, and the button leads to onClickLogin(), which derives the URL from auth and
 * passes it to openInSystemBrowser. The request therefore has to be set before a click can carry
 * its state.
 */
#include "ui/Login/prelogincontroller.h"

#include "platform/foundation/bundle.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "shared/logging/lumlog.h"
#include "sync_ui_types.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"
#include "ui/Views/roundedbutton.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

// One styled text of the panel. leftPanel() fills it by position, so the order of the fields
// matters: 50, 588, "bold", 56, "Lato" set the size, width, weight, top padding and font.
struct CustomText {
  std::string id;
  std::string text;
  int size = 0;
  std::optional<int> width;
  std::string weight;
  int paddingTop = 0;
  std::optional<std::string> customFont;
  std::string color;

  kpui::Node body() const {
    kpui::Node node = kpui::label(id, text);
    const std::string family = customFont.value_or("system");
    // Joins family, size and optional weight with single spaces: "Lato 50 bold" for the headline,
    // and "Lato 24" for the subtitle, whose empty weight adds no trailing space.
    node.prop("font", family + " " + std::to_string(size) + (weight.empty() ? "" : " " + weight))
        .prop("color", color)
        .prop("alignment", "leading")
        .prop("paddingTop", std::to_string(paddingTop))
        .prop("minimumScaleFactor", "0.5")
        .prop("wraps", "true");
    // Without a width the property is left off altogether, rather than set to 0.
    if (width) {
      node.prop("width", std::to_string(*width));
    }
    return node;
  }
};

kpui::Node leftPanel(const std::function<void()>& logIn, const ProductNames& product) {
  kpui::Node panel(kpui::kind::kVStack, "PreLoginLeftPanel");
  panel.prop("alignment", "leading").prop("spacing", "0");
  panel.child(kpui::Node(kpui::kind::kImage, "KivLogo")
                  .prop("image", "KivLogo")
                  .prop("contentMode", "fill")
                  .prop("width", "90")
                  .prop("height", "48")
                  .prop("paddingTop", "120")
                  .prop("accessibilityLabel", "Kiv"));
  panel.child(
      CustomText{"PreLoginHeadline",
                 localizedString("Create, collaborate, and iterate from your desktop",
                                 "Main headline shown to users before they log in, describing what the "
                                 "desktop app does"),
                 50, 588, "bold", 56, "Lato", "PreLoginHeadline"}
          .body());
  panel.child(
      CustomText{"PreLoginSubtitle",
                 localizedFormat("%@ keeps your files securely synced and always up to date as you work "
                                 "across %@, desktop apps, and AI agents.",
                                 "Secondary text shown before login, describing sync capabilities and "
                                 "integrations. First %@ is the product name (Kiv Drive), second %@ is the "
                                 "file manager name (Finder)",
                                 {product.appDisplayName, "Finder"}),
                 24, 588, "", 20, "Lato", "PreLoginSubtitle"}
          .body());
  panel.child(RoundedButton{localizedString("Log In", "PreLoginView Login button label"), logIn}
                  .body("PreLoginLogInButton")
                  .prop("paddingTop", "32"));
  // CustomText has a field for top padding only, so the bottom padding is added to the finished
  // node.
  panel.child(CustomText{
      "PreLoginNote",
      localizedString("Your web browser will be opened to complete login.", "PreLoginView bottom note"), 16,
      549, "", 12, "Lato", "PreLoginSubtitle"}
                  .body()
                  .prop("paddingBottom", "20"));
  panel.child(kpui::Node(kpui::kind::kSpacer, ""));
  return panel;
}

}  // namespace

// The image and the row are siblings in the content box, and the image takes the same 1280 by 687
// as the root. The leading 77 is set here on the panel's node, so leftPanel() does not depend on
// where it is placed.
kpui::Node PreLoginView::body() const {
  kpui::Node root(kpui::kind::kBox, "PreLoginView");
  root.prop("width", std::to_string(kWidth)).prop("height", std::to_string(kHeight));
  root.prop("backgroundImage", "PreLoginBackground");
  kpui::Node content(kpui::kind::kBox, "PreLoginContentView");
  content.child(kpui::Node(kpui::kind::kImage, "PreLoginImage")
                    .prop("image", "PreLoginImage")
                    .prop("contentMode", "fill")
                    .prop("width", std::to_string(kWidth))
                    .prop("height", std::to_string(kHeight)));
  kpui::Node row(kpui::kind::kHStack, "PreLoginRow");
  row.child(leftPanel(onLogIn, names).prop("paddingLeading", "77"));
  row.child(kpui::Node(kpui::kind::kSpacer, ""));
  content.child(std::move(row));
  root.child(std::move(content));
  return root;
}

std::shared_ptr<PreLoginController> PreLoginController::create(ProductNames names,
                                                               std::weak_ptr<SyncAppLink> link) {
  // Uses new because the constructor is private and out of reach of std::make_shared. The content
  // is installed here and not in the constructor, since a weak pointer to the controller can be
  // taken only once a shared_ptr owns it.
  std::shared_ptr<PreLoginController> controller(new PreLoginController(std::move(names), std::move(link)));
  // The button belongs to this window's controller, held weakly: the window is the controller's.
  std::weak_ptr<PreLoginController> weak = controller;
  // The names are copied into the closure, so building the view does not need the controller. A
  // strong pointer here would form a cycle of controller, window and content, and none of them
  // would be freed.
  controller->window()->setContent([weak, names = controller->names_] {
    return PreLoginView{[weak] {
                          if (auto self = weak.lock()) {
                            self->onClickLogin();
                          }
                        },
                        names}
        .body();
  });
  return controller;
}

// The base class is initialized first and receives the window, so window() can already be used in
// the body.
PreLoginController::PreLoginController(ProductNames names, std::weak_ptr<SyncAppLink> link)
    : BaseLoginController(kpui::Window::create("PreLoginWindow")),
      openInSystemBrowser{std::move(link)},
      names_(std::move(names)) {
  const auto& w = window();
  w->setStyleMask(kpui::Window::kTitled | kpui::Window::kClosable | kpui::Window::kMiniaturizable);
  w->setTitlebarAppearsTransparent(true);
  // Reads the member, as the parameter of nearly the same name has been moved from by now.
  w->setTitle(localizedFormat("Get Started with %@ on your Desktop",
                              "Title of pre-login window. %@ is replaced with the company name.",
                              {names_.companyName}));
  // The same constants size the view's root and image, so the window and its content change
  // together.
  w->setContentSize(PreLoginView::kWidth, PreLoginView::kHeight);
  w->center();
}

// Can run many times on one controller, because the presenter reuses it for successive browser
// prompts; each field set here replaces what the previous prompt left. The id is stored before the
// window is checked, and closeLogin() compares against it. The request's password and override
// address are not read in this flow.
void PreLoginController::showWindowForRequest(const LoginRequest& request) {
  requestId = request.requestId;
  flow = request.flow;
  // The sync application's own state and challenge, against the service's own site: the browser
  // must never be sent to an address a prompt names.
  auth = LoginAuth(std::nullopt, request.username, request.state, request.codeChallenge);
  didAuth = false;
  const auto& w = window();
  if (!w) {
    LUM_LOG_ERROR << "Can't get controller window";
    return;
  }
  shutdownOnClose = true;
  observeWindowClose();
  w->center();
  w->show();
  kpui::Application::shared().activate(true);
}

// The metric goes out before the URL is derived, so a click is reported even if no browser opens.
// auth is left in place, which lets the user click again after closing the browser page.
void PreLoginController::onClickLogin() {
  LUM_LOG_INFO << "Opening browser for login";
  Metrics::send(openInSystemBrowser.link, Metrics::MetricName::externalBrowserLoginDialog,
                {{Metrics::MetricParam::status, "Login"}});
  const auto url = auth.externalBrowserUrl();
  // Does not return: openBrowser() takes the empty value, logs its own warning and opens nothing.
  if (!url) {
    LUM_LOG_ERROR << "Can't get login url from auth";
  }
  openBrowser(url);
}

void PreLoginController::openBrowser(const std::optional<std::string>& url) {
  if (!url) {
    LUM_LOG_WARNING << "Open in browser: No url specified to open";
    return;
  }
  openInSystemBrowser.openUrl(*url, 0);
}

}  // namespace kiv::ui
