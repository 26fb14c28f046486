/*
 * Builds the wizard's four pages as node trees. Pages one to three fill in a shared layout, a hero
 * of 600 by 343 above a column of text and buttons, while page four lays out its own setting rows.
 * The pages keep no navigation state: Back and Next write their target through the page binding,
 * and the binding's owner then builds the page that is current. Page three alone chooses between
 * going on and finishing. Building page four also writes to the user defaults, so it should be
 * built only to be shown.
 */
#include "ui/FTUX/freshinstallpages.h"

#include <filesystem>

#include "platform/foundation/os.h"
#include "platform/ui/core/workspace.h"
#include "ui/FTUX/externaldriveftux.h"
#include "ui/FTUX/freshinstallbuttons.h"
#include "ui/FTUX/ftuxitem.h"
#include "ui/FTUX/knownfolderredirectionftux.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/problemitemreasons.h"
#include "ui/Preferences/preferencesview.h"
#include "ui/Views/videoplayerview.h"

namespace kiv::ui {

namespace fs = std::filesystem;
namespace kp = kiv::platform;
namespace kpui = kiv::platform::ui;

namespace {

// Only the path, joined directly to helpSiteBaseURL on page three. It brings the leading slash
// itself, so the base must not end in one.
constexpr const char* kConnectingAIAppsArticle =
    "/kiv-drive/getting-started-with-kiv-drive/connecting-ai-apps-to-kiv-drive";

// The width of 528 is the page's 600 less a padding of 36 on each side. Page four uses the same
// title although its own padding is 24.
kpui::Node wizardPageTitle(const std::string& text) {
  return kpui::label("FTUXFreshInstallTitle", text)
      .prop("font", "Lato 22 semibold")
      .prop("textAlignment", "center")
      .prop("wraps", "true")
      .prop("maxWidth", "528");
}

// Takes the buttons by value so that each can be moved into the row. Their order in the vector is
// their order from left to right.
kpui::Node wizardButtonRow(std::vector<kpui::Node> buttons) {
  kpui::Node row(kpui::kind::kHStack, "FTUXFreshInstallButtons");
  row.prop("spacing", "12");
  for (auto& button : buttons) {
    row.child(std::move(button));
  }
  return row;
}

// The action holds copies of the binding and the target, because it runs after the page struct
// that made it may be gone. Back gets no key, which leaves Return to the primary button beside it.
kpui::Node wizardBackButton(const FTUXFreshInstallPageBinding& page, FTUXFreshInstallPage to, const char* id,
                            FTUXColorScheme colorScheme) {
  return FTUXFreshInstallButton(
      LocalizedStrings::back(), [page, to] { page.set(to); }, false, std::nullopt, id, colorScheme);
}

// Next is the primary button and answers Return, as Finish does. A row holds one of the two and
// never both, so the key is not claimed twice.
kpui::Node wizardNextButton(const FTUXFreshInstallPageBinding& page, FTUXFreshInstallPage to, const char* id,
                            FTUXColorScheme colorScheme) {
  return FTUXFreshInstallButton(
      LocalizedStrings::next(), [page, to] { page.set(to); }, true, "return", id, colorScheme);
}

// The bottom row: the step indicator on the left, the buttons at the right edge.
kpui::Node wizardBottomRow(int pageIndex, int totalPageCount, kpui::Node buttons) {
  // The spacer between indicator and buttons takes up the free width, which is what pushes the
  // buttons to the right edge.
  return kpui::Node(kpui::kind::kHStack, {})
      .prop("alignment", "center")
      .prop("spacing", "12")
      .child(stepIndicatorText(pageIndex, totalPageCount))
      .child(kpui::Node(kpui::kind::kSpacer, {}))
      .child(std::move(buttons));
}

// Marks an onboarding for existing users seen while the wizard shows its setting.
void markShownByWizard(const char* displayedKey) {
  // Page four calls this every time it is built, redraws included. Checking first means that only
  // the first build writes to the defaults.
  if (!ftuxdefaults::isSet(displayedKey)) {
    ftuxdefaults::set(displayedKey);
  }
}

}  // namespace

// Gives a video the variant for the colour scheme: ftux_freshinstall_page2.mp4 in dark becomes
// ftux_freshinstall_page2+dark.mp4. Other names come back unchanged, and body() relies on that to
// tell a picture from a video. The comparison is case-sensitive, so a name ending in .MP4 would
// count as a picture.
std::string FTUXFreshInstallPageLayout::heroMediaFileName(const std::string& heroVisualAssetFilename,
                                                          FTUXColorScheme colorScheme) {
  const fs::path name(heroVisualAssetFilename);
  if (name.extension() != ".mp4") {
    return heroVisualAssetFilename;
  }
  return name.stem().string() + (colorScheme == FTUXColorScheme::dark ? "+dark" : "+light") + ".mp4";
}

// Builds the hero first, then the text column, and stacks them without a gap. The hero has a fixed
// size, so the text starts at the same height on each page whose media is found.
kpui::Node FTUXFreshInstallPageLayout::body() const {
  kpui::Node hero(kpui::kind::kVStack, {});
  hero.prop("width", "600").prop("height", "343");
  const std::string media = heroMediaFileName(heroVisualAssetFilename, colorScheme);
  // A changed name means a video, since every video name gets a scheme suffix.
  if (media != heroVisualAssetFilename) {
    // Without a resource folder nothing stands in the hero's place.
    if (const std::string path = ftuxSlidePath(media); !path.empty()) {
      kpui::Node video = videoPlayerView(path);
      // The id is set on the finished player node so that videos and pictures are found under the
      // same one. Either is hidden from accessibility, because the title and text carry the
      // content.
      video.accessibilityId = "FTUXFreshInstallHero";
      hero.child(video.prop("width", "600").prop("height", "343").prop("accessibilityHidden", "true"));
    } else {
      // Replaces the whole stack and not just its content, since the sized stack would leave an
      // empty area of 600 by 343 above the text.
      hero = kpui::Node(kpui::kind::kBox, {});
    }
  } else {
    hero.child(kpui::Node(kpui::kind::kImage, "FTUXFreshInstallHero")
                   .prop("image", heroVisualAssetFilename)
                   .prop("contentMode", "fill")
                   .prop("width", "600")
                   .prop("height", "343")
                   .prop("size", "343")
                   .prop("accessibilityHidden", "true"));
  }

  // The height is a minimum, so a longer translation makes the page taller instead of being cut
  // off.
  kpui::Node column(kpui::kind::kVStack, {});
  column.prop("alignment", "leading")
      .prop("spacing", "14")
      .prop("paddingTop", "36")
      .prop("paddingBottom", "36")
      .prop("paddingLeading", "36")
      .prop("paddingTrailing", "36")
      .prop("width", "600")
      .prop("minHeight", "190");
  column.child(wizardPageTitle(title));
  column.child(kpui::label("FTUXFreshInstallBody", bodyText)
                   .prop("font", "Lato 15")
                   .prop("color", "secondaryLabel")
                   .prop("lineSpacing", "2")
                   .prop("wraps", "true")
                   .prop("maxWidth", "528"));
  if (articleURL) {
    // The click action captures the string itself by copy, not this reference, so the link still
    // works after the layout, a temporary inside PageThree, has gone.
    const std::string& url = *articleURL;
    column.child(
        kpui::button("FTUXFreshInstallConnectAIAppsLink",
                     localizedFormat("Learn how to connect AI apps to %@", "", {names.appDisplayName}),
                     [url] { kpui::Workspace::shared().openURL(url); })
            .prop("style", "link")
            .prop("font", "Lato 15")
            .prop("underline", "true")
            .prop("url", url));
  }
  // Takes up the height left when the text is shorter than the column's minimum, which keeps the
  // buttons at the bottom.
  column.child(kpui::Node(kpui::kind::kSpacer, {}));
  column.child(wizardBottomRow(pageIndex, totalPageCount, buttons));

  // The id follows the page index, so index 2 gives FTUXFreshInstallPage2. Page four writes its
  // own id in the same form.
  return kpui::Node(kpui::kind::kVStack, "FTUXFreshInstallPage" + std::to_string(pageIndex))
      .prop("alignment", "center")
      .prop("spacing", "0")
      .child(std::move(hero))
      .child(std::move(column));
}

// The numbers are turned into strings before formatting although the pattern says %lld, because
// the arguments are passed as strings. Page 2 with a total of 4 reads "2 of 4".
kpui::Node stepIndicatorText(int pageIndex, int totalPageCount) {
  return kpui::label(
             "FTUXFreshInstallStepIndicator",
             localizedFormat("%lld of %lld", "", {std::to_string(pageIndex), std::to_string(totalPageCount)}))
      .prop("font", "Lato 14")
      .prop("color", "secondaryLabel");
}

// Shares its style and key with Next, so pressing Return repeatedly leads through the wizard to
// its end. The action is passed in, and closing the window is left to it.
kpui::Node finishButton(std::function<void()> action, FTUXColorScheme colorScheme,
                        const std::string& company) {
  return FTUXFreshInstallButton(localizedFormat("Finish & Open %@", "", {company}), std::move(action), true,
                                "return", "FTUXFreshInstallFinishButton", colorScheme);
}

// The first page has no Back button. The numbered placeholders let a translation change the order
// of the names without a change to the argument list.
kpui::Node PageOne::body() const {
  return FTUXFreshInstallPageLayout{
      colorScheme,
      1,
      totalPageCount,
      localizedFormat("Work directly from %@", "", {"Finder"}),
      localizedFormat(
          "Work with your %1$@ files right in %2$@. Right-click to share, manage collaborators, or "
          "ask %3$@.",
          "", {names.companyName, "Finder", names.kivAiFeatureDisplayName}),
      "ftux_freshinstall_page1.mp4",
      wizardButtonRow({wizardNextButton(page, FTUXFreshInstallPage::two,
                                        "FTUXFreshInstallNextButtonOnPageOne", colorScheme)}),
      std::nullopt,
      names}
      .body();
}

// The two escapes in the text are the Option and Command signs, and ^ stands for Control. Back
// leads to page one and Next to page three, whatever the total.
kpui::Node PageTwo::body() const {
  return FTUXFreshInstallPageLayout{
      colorScheme,
      2,
      totalPageCount,
      localizedString("Quickly find the files you need", ""),
      localizedFormat(
          "Click \"%@\" in the menu bar, or use the shortcut (^ + \u2325 + \u2318 + Space) to search "
          "and find your recent files and folders.",
          "", {names.companyName}),
      "ftux_freshinstall_page2.mp4",
      wizardButtonRow({wizardBackButton(page, FTUXFreshInstallPage::one,
                                        "FTUXFreshInstallBackButtonOnPageTwo", colorScheme),
                       wizardNextButton(page, FTUXFreshInstallPage::three,
                                        "FTUXFreshInstallNextButtonOnPageTwo", colorScheme)}),
      std::nullopt,
      names}
      .body();
}

// The total and showPreferencesPage arrive separately and must agree: 3 with false, 4 with true.
// Otherwise the indicator could read "3 of 4" beside a Finish button. This is also the one page
// that passes an article address, so the layout adds its link only here.
kpui::Node PageThree::body() const {
  return FTUXFreshInstallPageLayout{
      colorScheme,
      3,
      totalPageCount,
      localizedString("Work on your files with AI agents and apps", ""),
      localizedFormat("Use your %1$@ files in any desktop AI app like %2$@, %3$@, and %4$@. %5$@ securely "
                      "connects your enterprise content to the AI tools you use every day.",
                      "", {names.companyName, "Claude Cowork", "Codex", "Cursor", names.appDisplayName}),
      "ftux_freshinstall_page3",
      wizardButtonRow({wizardBackButton(page, FTUXFreshInstallPage::two,
                                        "FTUXFreshInstallBackButtonOnPageThree", colorScheme),
                       showPreferencesPage
                           ? wizardNextButton(page, FTUXFreshInstallPage::four,
                                              "FTUXFreshInstallNextButtonOnPageThree", colorScheme)
                           : finishButton(closeWindowAndSendMetrics, colorScheme, names.companyName)}),
      helpSiteBaseURL + kConnectingAIAppsArticle,
      names}
      .body();
}

// Does without the shared layout because it has no hero and needs the height for its rows. Its
// side padding is 24, so the text may be 552 wide where the other pages allow 528.
kpui::Node PageFour::body() const {
  const std::string& company = names.companyName;
  kpui::Node header(kpui::kind::kVStack, {});
  header.prop("alignment", "leading").prop("spacing", "10").prop("paddingBottom", "24");
  header.child(wizardPageTitle(localizedString("Set your preferences", "")));
  header.child(
      kpui::label("FTUXFreshInstallBody",
                  localizedFormat("Choose how %@ works for you. You can revisit these settings anytime "
                                  "from the Preferences menu.",
                                  "", {company}))
          .prop("font", "Lato 14")
          .prop("color", "secondaryLabel")
          .prop("wraps", "true")
          .prop("maxWidth", "552"));

  // Makes the click action for one row. The inner function copies the callback instead of keeping
  // "this", so it outlives the page struct, and with no callback set a click does nothing.
  const auto open = [this](FTUXFreshInstallPreferenceType type) {
    return [openPreferences = openPreferences, type] {
      if (openPreferences) {
        openPreferences(type);
      }
    };
  };
  kpui::Node rows(kpui::kind::kVStack, "FTUXFreshInstallPreferenceRows");
  rows.prop("alignment", "leading").prop("spacing", "14");
  if (showExternalDrivePreference) {
    // Showing the row is enough to count the separate dialog as seen; no click is needed. Only
    // this setting's flag is set, so a dialog whose row is not shown can still qualify.
    markShownByWizard(FTUXExternalDrive::kDisplayedKey);
    // The subtitle is worked out anew on each build, so a redraw after a change in the volume
    // model shows the current name. With a null model it falls back to a stored name, then to the
    // boot volume's.
    rows.child(PreferencesRowButton{
        kpui::Node(kpui::kind::kImage, {}).prop("symbol", "internaldrive"),
        LocalizedStrings::folderLocationTitle(),
        localizedFormat("Default: %@", "", {PreferencesView::locationSubtitle(volumeManager)}),
        LocalizedStrings::folderLocationDescription(), LocalizedStrings::change(),
        open(FTUXFreshInstallPreferenceType::externalDrive), "FTUXFreshInstallExternalDriveButton"}
                   .body());
  }
  // This row sets no seen flag, unlike the rows before and after it. Version 26.0.0 itself already
  // takes the new icon, while any 15.x takes the older one.
  if (showHideUnhidePreference) {
    const bool tahoe = kp::os::version() >= kp::os::Version{26, 0, 0};
    rows.child(PreferencesRowButton{
        kpui::Node(kpui::kind::kImage, {})
            .prop("image", tahoe ? "folder_eye_slash_macOS26" : "folder_eye_slash_macOS15")
            .prop("contentMode", "fill"),
        LocalizedStrings::hideUnhideTitle(), std::nullopt, LocalizedStrings::hideUnhideDescription(),
        LocalizedStrings::manage(), open(FTUXFreshInstallPreferenceType::hideUnhide),
        "FTUXFreshInstallHideUnhideButton"}
                   .body());
  }
  if (showKnownFolderRedirectionPreference) {
    // Uses its own key, apart from the external drive's, so the two dialogs are retired
    // independently of each other.
    markShownByWizard(FTUXKnownFolderRedirection::kDisplayedKey);
    rows.child(PreferencesRowButton{kpui::Node(kpui::kind::kImage, {})
                                        .prop("image", "folder_icon_known_folder_redirection")
                                        .prop("contentMode", "fill"),
                                    LocalizedStrings::knownFolderRedirectionTitle(), std::nullopt,
                                    LocalizedStrings::knownFolderRedirectionDescription(),
                                    LocalizedStrings::setUp(),
                                    open(FTUXFreshInstallPreferenceType::knownFolderRedirection),
                                    "FTUXFreshInstallKnownFolderRedirectionButton"}
                   .body());
  }

  // The height is fixed here and not a minimum, so the window has the same size with one row as
  // with three; the spacer under the rows takes up the difference.
  return kpui::Node(kpui::kind::kVStack, "FTUXFreshInstallPage4")
      .prop("alignment", "leading")
      .prop("spacing", "0")
      .prop("paddingTop", "36")
      .prop("paddingLeading", "24")
      .prop("paddingTrailing", "24")
      .prop("paddingBottom", "24")
      .prop("width", "600")
      .prop("height", "537")
      .child(std::move(header))
      .child(std::move(rows))
      .child(kpui::Node(kpui::kind::kSpacer, {}))
      .child(wizardBottomRow(
          4, totalPageCount,
          wizardButtonRow({wizardBackButton(page, FTUXFreshInstallPage::three,
                                            "FTUXFreshInstallBackButtonOnPageFour", colorScheme),
                           finishButton(closeWindowAndSendMetrics, colorScheme, company)})));
}

}  // namespace kiv::ui
