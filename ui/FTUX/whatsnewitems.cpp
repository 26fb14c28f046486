/*
 * Builds the windows of two what's-new dialogs, co-authoring and Spotlight search, out of small
 * node helpers. Each item gets a flag at construction, and `createWindowController` returns null
 * when that flag is off. The content functions need only the owner, which the window's builder
 * keeps as a copy and which supplies the names shown and the way to close. Building or closing a
 * window here does not record the dialog as seen; that takes a separate call to `markFTUXSeen`.
 */
#include "ui/FTUX/whatsnewitems.h"

#include "ui/FTUX/ftuxviews.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"
#include "ui/Views/videoplayerview.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

// A symbol beside a title and a short text.
kpui::Node coauthBlurb(const std::string& id, const std::string& imageName, const std::string& imageColor,
                       const std::string& title, const std::string& info, int imageSize) {
  // The identifiers of the parts derive from `id`: "FPEWhatsNewCoauthPlace" gives
  // "FPEWhatsNewCoauthPlace.image", ".title" and ".info". Two blurbs with the same `id` would
  // therefore share all of these too. The text column has a fixed width of 310, at which the info
  // text wraps.
  return kpui::Node(kpui::kind::kHStack, id)
      .prop("alignment", "top")
      .prop("spacing", "20")
      .child(kpui::Node(kpui::kind::kImage, id + ".image")
                 .prop("symbol", imageName)
                 .prop("color", imageColor)
                 .prop("size", std::to_string(imageSize)))
      .child(kpui::Node(kpui::kind::kVStack, {})
                 .prop("alignment", "leading")
                 .prop("width", "310")
                 .child(kpui::label(id + ".title", title).prop("font", "semibold"))
                 .child(kpui::label(id + ".info", info).prop("font", "light").prop("wraps", "true")));
}

// The number gets a fixed width of 16, so the titles of successive steps start at the same place
// whatever the digit. The nodes carry no identifiers of their own; only the column holding the
// steps is named.
kpui::Node spotlightStep(const std::string& number, const std::string& title,
                         const std::string& description) {
  return kpui::Node(kpui::kind::kHStack, {})
      .prop("alignment", "top")
      .prop("spacing", "8")
      .child(kpui::label({}, number).prop("font", "system 14 semibold").prop("width", "16"))
      .child(kpui::Node(kpui::kind::kVStack, {})
                 .prop("alignment", "leading")
                 .prop("spacing", "4")
                 .child(kpui::label({}, title).prop("font", "system 14 semibold"))
                 .child(kpui::label({}, description).prop("font", "system 14").prop("wraps", "true")));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Co-authoring.

FPECoAuthWhatsNewFTUX::FPECoAuthWhatsNewFTUX(const uiipc::EngineFeatures& engineFeatures)
    : willShowCoAuthWhatsNew(engineFeatures.coAuthEnabled && !ftuxdefaults::isSet(kDisplayedKey)) {}

std::shared_ptr<WindowController> FPECoAuthWhatsNewFTUX::createWindowController(
    const FTUXWindowOwner& owner) {
  // A null result means that the item does not qualify, so the caller has to test for it before
  // using the window.
  if (!willShowCoAuthWhatsNew) {
    return nullptr;
  }
  // `owner` is copied because the builder can run after the caller's reference has ended.
  return createWhatsNewWindowController([owner] { return FPEWhatsNewCoauth(owner); });
}

// Close receives `owner.closeWindow` directly, with no step in between; unlike the Spotlight
// dialog's button, it sends no metric from here. Both blurbs use the symbol size 32, and the fixed
// `spacing` and text width in the helper give them the same layout.
kpui::Node FPEWhatsNewCoauth(const FTUXWindowOwner& owner) {
  return kpui::Node(kpui::kind::kVStack, "FPEWhatsNewCoauth")
      .prop("alignment", "center")
      .prop("spacing", "30")
      .prop("fixedSize", "true")
      .prop("paddingTop", "30")
      .prop("paddingBottom", "30")
      .prop("paddingLeading", "30")
      .prop("paddingTrailing", "30")
      .child(FTUXTitleImage("FPEFTUX2Coauth"))
      .child(FTUXTitle(true, owner.names().appDisplayName))
      .child(kpui::Node(kpui::kind::kBox, {}).prop("divider", "true"))
      .child(
          coauthBlurb("FPEWhatsNewCoauthRealTime", "person.2.fill", "#2486FC",
                      localizedString("Real-Time Co-Authoring", "What's new section title"),
                      localizedString("Co-author Microsoft Excel, Powerpoint, and Word on desktop, mobile, "
                                      "and web. All changes automatically save to Kiv.",
                                      ""),
                      32))
      .child(
          coauthBlurb("FPEWhatsNewCoauthPlace", "plus.rectangle.fill.on.folder.fill", "#D93F02",
                      localizedString("Add Kiv as a Place in Office", "What's new section title"),
                      localizedString("Choose Kiv as an optional or default storage location for automatic "
                                      "file saves.",
                                      "What's new section info"),
                      32))
      .child(FTUXPrimaryButton(owner.colorScheme(), owner.closeWindow, localizedString("Close", ""),
                               "FPEWhatsNewCoauthCloseButton"));
}

// ---------------------------------------------------------------------------------------------
// Spotlight.

bool FTUXSpotlightSearch::shouldShow(const uiipc::EngineFeatures& engineFeatures) {
  // The stored flag is decisive on its own. Otherwise the feature must have been sent as well as
  // be on, which is stricter than the co-authoring constructor above, where the value alone
  // counts.
  if (ftuxdefaults::isSet(kDisplayedKey)) {
    return false;
  }
  return engineFeatures.__isset.spotlightSearchIntegrationEnabled &&
         engineFeatures.spotlightSearchIntegrationEnabled;
}

std::shared_ptr<WindowController> FTUXSpotlightSearch::createWindowController(const FTUXWindowOwner& owner) {
  // This tests the flag given at construction and does not call `shouldShow` again, so a change in
  // the features after that has no effect on this item.
  if (!willShowSpotlightSearch) {
    return nullptr;
  }
  return createWhatsNewWindowController([owner] { return FTUXSpotlightSearchView(owner); });
}

kpui::Node FTUXSpotlightSearchView(const FTUXWindowOwner& owner) {
  const std::string company = owner.names().companyName;
  // The player's node is adapted to this dialog: it gets the dialog's own identifier, is hidden
  // from accessibility and is made 600 wide like the column below. With its height of 288, the
  // column's minimum of 307 and a spacing of 0, the content is at least 595 high.
  kpui::Node video = localizedVideoPlayerView("ftux_spotlightsearch", kFTUXSlidesFolder);
  video.accessibilityId = "FTUXSpotlightSearchImage";
  video.prop("width", "600").prop("height", "288").prop("accessibilityHidden", "true");

  kpui::Node steps(kpui::kind::kVStack, "FTUXSpotlightSearchSteps");
  steps.prop("alignment", "leading").prop("spacing", "16");
  // The escapes are the Command sign and the open-box sign for the space bar.
  steps.child(
      spotlightStep(localizedString("1.", ""), localizedString("Open Spotlight Search", ""),
                    localizedString("Click the magnifying glass in the menu bar or use keyboard shortcut "
                                    "Cmd \u2318 + Space \u2423",
                                    "")));
  // The hint has two numbered placeholders, so the name is passed twice. For a company named Acme
  // it reads: click "Search Acme" in the results, or type "Acme" and hit Tab.
  steps.child(spotlightStep(
      localizedString("2.", ""), localizedFormat("Scope the search results to %@ content", "", {company}),
      localizedFormat(
          "Scroll down and click \"Search %1$@\" in the results, or type \"%2$@\" and hit Tab \u21b9", "",
          {company, company})));

  // The closure copies `owner`, since the parameter is a reference that may end before the button
  // is pressed. The metric belongs to this button; closing the window another way does not run
  // this code.
  auto close = [owner] {
    Metrics::send(owner.context, Metrics::MetricName::spotlightSearchFtuxDismissed, {}, 1);
    owner.close();
  };
  // When the steps are short, the spacer after them takes up what is left of the minimum height
  // and keeps the button row at the bottom. The spacer inside that row pushes the button to the
  // trailing edge.
  kpui::Node column(kpui::kind::kVStack, {});
  column.prop("alignment", "leading")
      .prop("spacing", "16")
      .prop("paddingTop", "36")
      .prop("paddingLeading", "36")
      .prop("paddingTrailing", "36")
      .prop("paddingBottom", "24")
      .prop("width", "600")
      .prop("minHeight", "307")
      .child(kpui::label("FTUXSpotlightSearchTitle",
                         localizedFormat("Search %@ files with Spotlight", "", {company}))
                 .prop("font", "system 22 semibold"))
      .child(std::move(steps))
      .child(kpui::Node(kpui::kind::kSpacer, {}))
      .child(kpui::Node(kpui::kind::kHStack, {})
                 .child(kpui::Node(kpui::kind::kSpacer, {}))
                 .child(FTUXButton(LocalizedStrings::close(), close, "return",
                                   "FTUXSpotlightSearchCloseButton")));
  // The finished subtrees are moved into the root, so `video` and `column` must not be used after
  // this.
  return kpui::Node(kpui::kind::kVStack, "FTUXSpotlightSearchView")
      .prop("alignment", "center")
      .prop("spacing", "0")
      .prop("fixedSize", "true")
      .child(std::move(video))
      .child(std::move(column));
}

}  // namespace kiv::ui
