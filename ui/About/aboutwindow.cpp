/*
 * Fills the About window from the application's main bundle and describes its content as a tree of
 * nodes. The factory at the end depends on its order: the labels are filled before the window
 * controller receives the content, and the title bar is adjusted once the controller holds its
 * window. The view reads the labels when it is asked for its tree. A missing bundle entry shows as
 * dashes and is logged, so the window is still made.
 */
#include "ui/About/aboutwindow.h"

#include "platform/foundation/bundle.h"
#include "platform/ui/core/window.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

// Three cases give nullopt alike: no main bundle, no such key, or a value that is not a string.
// The text is copied out because the pointer leads into a local value.
std::optional<std::string> bundleString(std::string_view key) {
  auto bundle = kp::Bundle::main();
  auto value = bundle ? bundle->info(key) : std::nullopt;
  const std::string* text = value ? value->get<std::string>() : nullptr;
  return text ? std::optional(*text) : std::nullopt;
}

}  // namespace

void AboutViewController::viewDidLoad(const std::string& appDisplayName) {
  appNameLabel = appDisplayName;
  if (auto version = bundleString("CFBundleShortVersionString")) {
    versionNumberLabel =
        localizedFormat("Version %@",
                        "Version number displayed to the user in the About Kiv dialog. %@ is "
                        "replaced with the version number as a string.",
                        {*version});
  } else {
    versionNumberLabel = "---";
    LUM_LOG_ERROR << "Unable to read app version number from bundle.";
  }
  if (auto copyright = bundleString("NSHumanReadableCopyright")) {
    copyrightLabel = *copyright;
  } else {
    copyrightLabel = "---";
    LUM_LOG_ERROR << "Unable to read copyright from bundle.";
  }
}

kpui::Node AboutViewController::view() const {
  kpui::Node root(kpui::kind::kVStack, "AboutView");
  root.child(kpui::Node(kpui::kind::kImage, "AboutAppIcon").prop("image", "AppIcon"));
  root.child(kpui::label("AboutAppName", appNameLabel));
  root.child(kpui::label("AboutVersion", versionNumberLabel));
  root.child(kpui::label("AboutCopyright", copyrightLabel));
  // The handler makes a fresh controller instead of capturing this, so it stays valid if the node
  // tree outlives the controller that built it. That works because viewLicenses reads none of the
  // labels.
  root.child(kpui::button("AboutAcknowledgementsButton",
                          localizedString("Acknowledgements", "About window button"),
                          [] { AboutViewController().viewLicenses(); }));
  return root;
}

void AboutViewController::viewLicenses() {
  LUM_LOG_INFO << "Opening licenses file";
  auto bundle = kp::Bundle::main();
  // A missing bundle and a missing resource both end as nullopt, so one check below covers them.
  auto path = bundle ? bundle->resource("KivDriveThirdPartyLicenses.txt", "") : std::nullopt;
  if (!path) {
    LUM_LOG_ERROR << "Can't get bundle url for resource KivDriveThirdPartyLicenses.txt";
    return;
  }
  const std::string url = "file://" + path->string();
  if (!kpui::Workspace::shared().openURL(url)) {
    LUM_LOG_ERROR << "Opening license path failed: " << url;
  }
}

AboutWindowController::AboutWindowController(std::shared_ptr<kpui::Window> window,
                                             std::shared_ptr<AboutViewController> content)
    : WindowController(std::move(window), std::move(content)) {}

void AboutWindowController::windowDidLoad() {
  if (const auto& w = window()) {
    w->setTitlebarAppearsTransparent(true);
    // Adds one flag to the present mask; setting it alone would drop the window's other style
    // bits.
    w->setStyleMask(w->styleMask() | kpui::Window::kFullSizeContentView);
  }
}

std::shared_ptr<WindowController> instantiateAboutWindowController(const std::string& appDisplayName) {
  auto content = std::make_shared<AboutViewController>();
  content->viewDidLoad(appDisplayName);
  auto controller = std::make_shared<AboutWindowController>(kpui::Window::create("aboutWindow"), content);
  controller->windowDidLoad();
  return controller;
}

}  // namespace kiv::ui
