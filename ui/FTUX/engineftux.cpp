#include "ui/FTUX/engineftux.h"

#include "ui/FTUX/ftuxviews.h"
#include "ui/FTUX/whatsnewitems.h"
#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

std::shared_ptr<WindowController> ShareFTUX::createWindowController() {
  return createWhatsNewWindowController([] { return ShareFTUXView(ftuxCloseWindow()); });
}

std::shared_ptr<WindowController> AXCenterInWebFTUX::createWindowController() {
  return createWhatsNewWindowController([] { return AXCenterInWebFTUXView(ftuxCloseWindow()); });
}

kpui::Node ShareFTUXView(std::function<void()> closeWindow) {
  const ProductNames names = ProductNames::current();
  const std::string& app = names.appDisplayName;
  const std::string& company = names.companyName;
  return FTUXModalWindow(
      FTUXVideoData{"ftux_share", 426, 240, "FTUXShareAnimation"},
      localizedFormat("Share Files and Folders Directly from %@", "", {app}),
      localizedFormat("You can now invite collaborators and manage shared links right from %@. Get the same "
                      "sharing experience you use on the web without opening %@ in your browser.",
                      "", {app, company}),
      {FTUXConfirmButton(LocalizedStrings::ok(), std::move(closeWindow), "FTUXShareOkButton")},
      ftuxColorScheme());
}

kpui::Node AXCenterInWebFTUXView(std::function<void()> closeWindow) {
  const ProductNames names = ProductNames::current();
  const std::string& app = names.appDisplayName;
  const std::string& ai = names.kivAiFeatureDisplayName;
  return FTUXModalWindow(
      FTUXVideoData{"ftux_ax_center_in_web", 426, 240, "FTUXAXCenterInWebAnimation"},
      localizedFormat("%@ is now available in %@", "", {ai, app}),
      localizedFormat(
          "Right-click any file or folder in Finder or in %@ search results to use %@ or %@. %@ opens "
          "in your browser, ready to answer questions or summarize the files you selected.",
          "", {app, LocalizedStrings::askKivAI(), LocalizedStrings::summarizeWithKivAI(), ai}),
      {FTUXConfirmButton(LocalizedStrings::gotIt(), std::move(closeWindow), "FTUXAXCenterInWebGotItButton")},
      ftuxColorScheme());
}

}  // namespace kiv::ui
