/*
 * Builds two modal windows, each from an animation, a title, a body text and a single button that
 * runs the owner's closeWindow. Each item's createWindowController passes on a builder, which
 * calls the matching free function to make the node tree from the owner's names and colour scheme.
 */
#include "ui/FTUX/engineftux.h"

#include "ui/FTUX/ftuxviews.h"
#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

std::shared_ptr<WindowController> ShareFTUX::createWindowController(const FTUXWindowOwner& owner) {
  // The builder holds its own copy of owner, since the reference parameter may be gone by the time
  // it runs.
  return createWhatsNewWindowController([owner] { return ShareFTUXView(owner); });
}

std::shared_ptr<WindowController> AXCenterInWebFTUX::createWindowController(const FTUXWindowOwner& owner) {
  return createWhatsNewWindowController([owner] { return AXCenterInWebFTUXView(owner); });
}

kpui::Node ShareFTUXView(const FTUXWindowOwner& owner) {
  const ProductNames names = owner.names();
  const std::string& app = names.appDisplayName;
  const std::string& company = names.companyName;
  // Arguments fill the placeholders in order: the body's first %@ takes app and its second takes
  // company.
  return FTUXModalWindow(
      FTUXVideoData{"ftux_share", 426, 240, "FTUXShareAnimation"},
      localizedFormat("Share Files and Folders Directly from %@", "", {app}),
      localizedFormat("You can now invite collaborators and manage shared links right from %@. Get the same "
                      "sharing experience you use on the web without opening %@ in your browser.",
                      "", {app, company}),
      {FTUXConfirmButton(LocalizedStrings::ok(), owner.closeWindow, "FTUXShareOkButton")},
      owner.colorScheme());
}

kpui::Node AXCenterInWebFTUXView(const FTUXWindowOwner& owner) {
  const ProductNames names = owner.names();
  const std::string& app = names.appDisplayName;
  const std::string& ai = names.kivAiFeatureDisplayName;
  // The body's four placeholders take app, the ask label, the summarize label and ai, in that
  // order; rewording the text means matching the argument list to it.
  return FTUXModalWindow(
      FTUXVideoData{"ftux_ax_center_in_web", 426, 240, "FTUXAXCenterInWebAnimation"},
      localizedFormat("%@ is now available in %@", "", {ai, app}),
      localizedFormat(
          "Right-click any file or folder in Finder or in %@ search results to use %@ or %@. %@ opens "
          "in your browser, ready to answer questions or summarize the files you selected.",
          "", {app, LocalizedStrings::askKivAI(), LocalizedStrings::summarizeWithKivAI(), ai}),
      {FTUXConfirmButton(LocalizedStrings::gotIt(), owner.closeWindow, "FTUXAXCenterInWebGotItButton")},
      owner.colorScheme());
}

}  // namespace kiv::ui
