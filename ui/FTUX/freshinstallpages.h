// The four pages of the fresh-install wizard: pages one to three share a layout (a hero video or
// picture above a text column), page four offers up to three settings. Every page ends in a row
// with the step indicator and its buttons, which move the wizard through the page binding or end
// it through the root view's callbacks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/core/node.h"
#include "ui/FTUX/ftuxviews.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/problemitemreasons.h"

namespace kiv::ui {

class VolumeManager;

enum class FTUXFreshInstallPage { one, two, three, four };
enum class FTUXFreshInstallPreferenceType { hideUnhide, externalDrive, knownFolderRedirection };

// A two-way binding to the wizard's current page, which the root view owns.
struct FTUXFreshInstallPageBinding {
  std::function<FTUXFreshInstallPage()> get;
  std::function<void(FTUXFreshInstallPage)> set;
};

// The layout of pages one to three. `heroVisualAssetFilename` names a video ending in ".mp4" in
// the onboarding media or a picture of the application's images.
struct FTUXFreshInstallPageLayout {
  FTUXColorScheme colorScheme = FTUXColorScheme::light;
  int pageIndex = 1;
  int totalPageCount = 3;
  std::string title;
  std::string bodyText;
  std::string heroVisualAssetFilename;
  kiv::platform::ui::Node buttons;
  // The address of the article the page links to below its text; none shows no link.
  std::optional<std::string> articleURL;
  // The names of the wizard's application that the link's text names.
  ProductNames names;

  kiv::platform::ui::Node body() const;
  // The video file for the colour scheme ("page1+dark.mp4" for "page1.mp4"); other names as
  // they are.
  static std::string heroMediaFileName(const std::string& heroVisualAssetFilename,
                                       FTUXColorScheme colorScheme);
};

// "1 of 3".
kiv::platform::ui::Node stepIndicatorText(int pageIndex, int totalPageCount);
// "Finish & Open <company>", the primary button of the last page; answers Return.
kiv::platform::ui::Node finishButton(std::function<void()> action, FTUXColorScheme colorScheme,
                                     const std::string& company);

// Each page names the product with `names`, its application's.

struct PageOne {
  FTUXFreshInstallPageBinding page;
  int totalPageCount = 3;
  FTUXColorScheme colorScheme = FTUXColorScheme::light;
  ProductNames names;
  kiv::platform::ui::Node body() const;
};

struct PageTwo {
  FTUXFreshInstallPageBinding page;
  int totalPageCount = 3;
  FTUXColorScheme colorScheme = FTUXColorScheme::light;
  ProductNames names;
  kiv::platform::ui::Node body() const;
};

// Ends the wizard with Finish unless a page of settings follows.
struct PageThree {
  FTUXFreshInstallPageBinding page;
  int totalPageCount = 3;
  bool showPreferencesPage = false;
  std::function<void()> closeWindowAndSendMetrics;
  FTUXColorScheme colorScheme = FTUXColorScheme::light;
  std::string helpSiteBaseURL = kDefaultHelpSiteBaseURL;
  ProductNames names;
  kiv::platform::ui::Node body() const;
};

// The settings page. A row shown for the storage location or known-folder redirection marks
// that onboarding for existing users as seen, so that it never repeats what the wizard offered.
struct PageFour {
  FTUXFreshInstallPageBinding page;
  int totalPageCount = 4;
  std::function<void(FTUXFreshInstallPreferenceType)> openPreferences;
  std::function<void()> closeWindowAndSendMetrics;
  bool showExternalDrivePreference = false;
  bool showHideUnhidePreference = false;
  bool showKnownFolderRedirectionPreference = false;
  std::shared_ptr<VolumeManager> volumeManager;
  FTUXColorScheme colorScheme = FTUXColorScheme::light;
  ProductNames names;
  kiv::platform::ui::Node body() const;
};

}  // namespace kiv::ui
