/*
 * Draws the storage-location window as a node tree and carries out a change of location. body()
 * reads the volume manager, the preferences and the view's two flags afresh, so an action changes
 * a flag and asks for a redraw instead of touching nodes. changeLocation() marks the change as
 * under way and gives the handler ensureSecurityScopedAccess() as a callback, which accepts a
 * stored bookmark or falls back to the access panel. The handler's result then decides whether the
 * button comes back. A shared_ptr has to own the view, since its callbacks hold it weakly.
 */
#include "ui/ExternalDrive/Views/volumeselectionview.h"

#include <fstream>
#include <system_error>

#include "platform/foundation/bookmark.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/openpanel.h"
#include "platform/ui/core/workspace.h"
#include "platform/volumes/volumes.h"
#include "shared/logging/lumlog.h"
#include "ui/ExternalDrive/Views/volumepickerview.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/ExternalDrive/volumeselectionchangelocationhandler.h"
#include "ui/Model/desktoppreferences.h"
#include "ui/Model/knownfolderredirectionstrings.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/problemitemreasons.h"
#include "ui/Model/synclink.h"
#include "ui/Views/buttonfooterview.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
namespace fs = std::filesystem;
using kpui::Node;

namespace {

constexpr const char* kExternalDriveArticle = "/hc/articles/48656376839699";

// Wrapping is on because these texts are localized and can outgrow one line of the 500-point
// window.
Node text(const std::string& id, const std::string& value, const std::string& font) {
  return kpui::label(id, value).prop("font", font).prop("alignment", "leading").prop("wraps", "true");
}

// Written beside the file and renamed over it, so that a reader never finds half a bookmark.
void writeWhole(const fs::path& file, const std::string& data) {
  // The temporary lies in the same folder as the target, so the rename stays within one file
  // system and replaces the old file in one step.
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << data;
    // Closing before the check matters: buffered bytes may reach the disk only here, and a failure
    // to write them shows in the stream state afterwards.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw std::system_error(std::make_error_code(std::errc::io_error),
                              "cannot write " + temporary.string());
    }
  }
  std::error_code error;
  fs::rename(temporary, file, error);
  // The old bookmark is still in place when the rename fails; only the temporary is removed before
  // the error goes to the caller.
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::system_error(error, "cannot replace " + file.string());
  }
}

// The path without ".", ".." or a trailing separator.
fs::path standardized(const fs::path& path) {
  // Normalizing keeps a trailing separator: "/Volumes/Backup/" has an empty filename, and its
  // parent path is "/Volumes/Backup". The root "/" has no relative part and is left alone.
  fs::path normal = path.lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) {
    normal = normal.parent_path();
  }
  return normal;
}

}  // namespace

// `toggle` is used only when the check box is drawn; with the note there is nothing to press, and
// `preserve` has no effect on what is shown.
Node preserveUnsyncedContentChoice(const std::string& windowName, bool canPreserve, bool preserve,
                                   std::function<void()> toggle) {
  Node choice(kpui::kind::kHStack, windowName + "PreserveChoice");
  choice.prop("maxWidth", "infinity").prop("alignment", "leading").prop("padding", "0 32 24 32");
  if (canPreserve) {
    choice.child(Node(kpui::kind::kCheckBox, windowName + "PreserveUnsyncedContentToggle")
                     .prop("title", LocalizedStrings::preserveUnsyncedContent())
                     .prop("font", "system 13")
                     .prop("state", preserve ? "on" : "off")
                     .action("click", std::move(toggle)));
  } else {
    choice.child(text(windowName + "FilesNotUploadedText", LocalizedStrings::filesNotUploadedWontBeMoved(),
                      "system 13"));
  }
  return choice;
}

// The constructor is private, which std::make_shared cannot reach, hence the plain new. Going
// through here also guarantees the shared ownership that weak_from_this() needs in body() and
// changeLocation().
std::shared_ptr<VolumeSelectionView> VolumeSelectionView::create(std::shared_ptr<VolumeManager> volumeManager,
                                                                 Environment environment) {
  return std::shared_ptr<VolumeSelectionView>(
      new VolumeSelectionView(std::move(volumeManager), std::move(environment)));
}

VolumeSelectionView::VolumeSelectionView(std::shared_ptr<VolumeManager> volumeManager,
                                         Environment environment)
    : volumeManager_(std::move(volumeManager)),
      environment_(std::move(environment)),
      learnMoreButtonLabel_(localizedString("Learn More",
                                            "Button of the storage-location window that opens "
                                            "the help article about external drives.")),
      changeLocationButtonLabel_(localizedString(
          "Change Location", "Button of the storage-location window that moves the drive's folder.")),
      grantAccessButtonLabel_(localizedString(
          "Grant Access", "Confirm button of the panel that grants access to an external drive.")) {
  // The default captures a copy of the weak link, not `this`, so the stored function neither
  // refers back to the view nor keeps the application's link alive. The client is looked up at
  // each call, not once at construction.
  if (!environment_.syncClient) {
    environment_.syncClient = [link = environment_.link] { return synclink::client(link); };
  }
}

// With known-folder redirection active only the boot volume may be chosen, so a move back to it
// stays possible while a move to an external drive is blocked. body() uses this to dim the button
// and changeLocation() to refuse the press; both must follow the same rule.
bool VolumeSelectionView::changeLocationDisabled() const {
  return volumeManager_->changeLocationButtonDisabled() || isChangeLocationInProgress_ ||
         (volumeManager_->isKnownFolderRedirectionActive() &&
          !volumeManager_->isSelectedVolumeTheBootVolume());
}

Node VolumeSelectionView::body() const {
  Node root(kpui::kind::kVStack, "VolumeSelectionView");
  root.prop("alignment", "center").prop("spacing", "0").prop("width", "500");
  root.child(text("VolumeSelectionTitle",
                  localizedFormat("Choose a location for your %@ folder",
                                  "Title of the storage-location window; %@ is the application's name.",
                                  {ProductNames::of(environment_.info).appDisplayName}),
                  "system 16 medium")
                 .prop("paddingTop", "32")
                 .prop("paddingBottom", "12")
                 .prop("maxWidth", "436"));
  root.child(text("VolumeSelectionInstruction",
                  localizedFormat("macOS may ask you for permission to enable syncing to selected drive. "
                                  "Select the drive and click %@.",
                                  "Instruction of the storage-location window; %@ is the Grant Access "
                                  "button's label.",
                                  {grantAccessButtonLabel_}),
                  "system 13")
                 .prop("paddingBottom", "24")
                 .prop("maxWidth", "436"));
  root.child(VolumePickerView{volumeManager_}.body());

  // Files not yet uploaded can go along only if their present place can be reached: either no
  // external drive is configured, or the configured one is mounted. With a drive configured but
  // unplugged, the note replaces the toggle.
  const bool canPreserve =
      !ComKivDesktopPreferences::getMacExternalDriveUUID() || volumeManager_->isConfiguredVolumeMounted();
  // The node tree may outlive the view, so the click holds it weakly and does nothing once it is
  // gone. As body() is const, weak_from_this() yields a pointer to const, and the cast restores
  // write access for the flag.
  Node preserve = preserveUnsyncedContentChoice(
      "VolumeSelection", canPreserve, preserveUnsyncedContent_,
      [weak = std::weak_ptr<const VolumeSelectionView>(weak_from_this())] {
        if (auto self = std::const_pointer_cast<VolumeSelectionView>(weak.lock())) {
          self->preserveUnsyncedContent_ = !self->preserveUnsyncedContent_;
          kpui::Application::shared().setNeedsDisplay();
        }
      });
  root.child(std::move(preserve));

  // The banner depends on redirection alone, not on the selected row, so it also shows while the
  // boot volume is selected and the button may still be enabled.
  if (volumeManager_->isKnownFolderRedirectionActive()) {
    Node banner(kpui::kind::kHStack, "VolumeSelectionKnownFolderRedirectionErrorBanner");
    banner.prop("alignment", "center")
        .prop("spacing", "8")
        .prop("padding", "12")
        .prop("maxWidth", "infinity")
        .prop("background", "red 0.1")
        .prop("outline", "rounded 8")
        .prop("margin", "0 32 24 32");
    banner.child(Node(kpui::kind::kImage, {})
                     .prop("symbol", "exclamationmark.triangle.fill")
                     .prop("color", "red")
                     .prop("font", "system 13"));
    banner.child(text("VolumeSelectionKnownFolderRedirectionErrorMessage",
                      KnownFolderRedirectionStrings::unavailableExternalDriveKFRActiveMessage(), "system 12")
                     .prop("color", "primary"));
    root.child(std::move(banner));
  }
  root.child(Node(kpui::kind::kBox, {}).prop("divider", "true"));

  // Both footer actions share this lookup. It gives null after the view is destroyed, and a strong
  // pointer otherwise, which keeps the view alive until the action returns.
  const std::weak_ptr<const VolumeSelectionView> weak = weak_from_this();
  const auto self = [weak] { return std::const_pointer_cast<VolumeSelectionView>(weak.lock()); };
  ButtonFooterView footer;
  footer.leadingButton = ButtonConfig{learnMoreButtonLabel_,
                                      [self] {
                                        if (auto view = self()) {
                                          view->learnMore();
                                        }
                                      },
                                      "VolumeSelectionLearnMoreButton"};
  footer.trailingButtonTitle = changeLocationButtonLabel_;
  footer.trailingButtonAction = [self] {
    if (auto view = self()) {
      view->changeLocation();
    }
  };
  footer.trailingButtonIdentifier = "VolumeSelectionChangeLocationButton";
  footer.trailingButtonKeyboardShortcut = "return";
  // The value is fixed when the footer is drawn; a later change of state reaches the button only
  // through another drawing.
  footer.trailingButtonDisabled = changeLocationDisabled();
  root.child(footer.body());
  return root;
}

void VolumeSelectionView::learnMore() const {
  const std::string site =
      environment_.helpSiteBaseURL ? environment_.helpSiteBaseURL() : std::string(kDefaultHelpSiteBaseURL);
  // An empty base address would leave a bare path that no browser can open, so the button does
  // nothing then.
  if (site.empty()) {
    return;
  }
  // The article path brings its own leading slash, so the base address needs none at its end.
  kpui::Workspace::shared().openURL(site + kExternalDriveArticle);
}

// The redraw is part of the change: without it the button would keep the enabled state of the last
// drawing.
void VolumeSelectionView::setChangeLocationInProgress(bool inProgress) {
  isChangeLocationInProgress_ = inProgress;
  kpui::Application::shared().setNeedsDisplay();
}

void VolumeSelectionView::changeLocation() {
  // A press while a change is under way (Return reaching a disabled button, a second click queued
  // behind the first) starts nothing.
  if (changeLocationDisabled()) {
    return;
  }
  // Set before the handler runs, because the handler may open the modal access panel, and a second
  // press arriving meanwhile must meet the check above.
  setChangeLocationInProgress(true);
  const auto client = environment_.syncClient();
  std::weak_ptr<VolumeSelectionView> weak = weak_from_this();
  // The handler asks for access through the callback and reports a refusal as accessNotGranted. A
  // view that is already gone counts as a refusal.
  const auto result = VolumeSelectionChangeLocationHandler::performChangeLocation(
      *volumeManager_, client, preserveUnsyncedContent_,
      [weak](const fs::path& mountURL, const boost::uuids::uuid& volumeUUID) {
        auto view = weak.lock();
        return view && view->ensureSecurityScopedAccess(mountURL, volumeUUID);
      });
  switch (result) {
    case VolumeSelectionChangeLocationHandler::Result::sent:
      // The flag stays set, so the button remains disabled and the same request cannot be sent
      // twice from this window.
      break;  // what follows comes from the sync application
    case VolumeSelectionChangeLocationHandler::Result::accessNotGranted:
      LUM_LOG_INFO << "User clicked Cancel in Grant Permission dialog";
      setChangeLocationInProgress(false);
      break;
    case VolumeSelectionChangeLocationHandler::Result::failed:
      setChangeLocationInProgress(false);
      break;
  }
}

bool VolumeSelectionView::ensureSecurityScopedAccess(const fs::path& mountURL,
                                                     const boost::uuids::uuid& volumeUUID) {
  // The stored bookmark is tried first so that the user sees the panel only when there is none
  // that fits.
  if (hasValidSecurityScopedBookmark(mountURL, volumeUUID)) {
    LUM_LOG_INFO << "Using existing valid bookmark for volume: " << uuidString(volumeUUID);
    return true;
  }
  return createAndSaveSecurityScopedBookmark(mountURL, volumeUUID);
}

bool VolumeSelectionView::hasValidSecurityScopedBookmark(const fs::path& mountURL,
                                                         const boost::uuids::uuid& volumeUUID) {
  const auto data = volumeManager_->readBookmark(volumeUUID);
  if (!data) {
    return false;
  }
  const fs::path file = volumeManager_->getBookmarkPath(volumeUUID);
  std::error_code ignored;
  std::string error;
  // The lookup function lets the resolver compare the volume now at the path with the one the
  // bookmark was made on; a different volume mounted at the same place makes it stale.
  const auto resolved = kp::url::resolve(*data, platform::volumes::volumeUUIDAt, &error);
  if (!resolved) {
    LUM_LOG_WARNING << "Failed to resolve bookmark: " << error;
    // A bookmark that cannot be resolved would fail the same way at each attempt, so it is
    // deleted. A failed removal is ignored: the answer is false either way, and the panel's new
    // bookmark replaces the file.
    fs::remove(file, ignored);
    return false;
  }
  if (resolved->stale) {
    fs::remove(file, ignored);
    LUM_LOG_INFO << "Removed stale bookmark for volume: " << uuidString(volumeUUID);
    return false;
  }
  // Both sides are normalized, so "/Volumes/Backup/" and "/Volumes/Backup" match. A bookmark to
  // some other folder does not count; its file stays until a new one is written over it.
  return standardized(resolved->path) == standardized(mountURL);
}

// Blocks in the modal panel until the user answers. False covers a cancelled panel, a missing
// choice and a bookmark that could not be made or written; the caller treats them alike.
bool VolumeSelectionView::createAndSaveSecurityScopedBookmark(const fs::path& mountURL,
                                                              const boost::uuids::uuid& volumeUUID) {
  auto panel = kpui::OpenPanel::create();
  // The panel opens at the volume itself, so that confirming without browsing grants what was
  // asked for.
  panel->directory = mountURL.string();
  panel->canChooseDirectories = true;
  panel->canChooseFiles = false;
  panel->prompt = grantAccessButtonLabel_;
  if (panel->runModal() != kpui::OpenPanel::kModalResponseOK || !panel->url()) {
    LUM_LOG_INFO << "User cancelled external volume access prompt";
    return false;
  }
  try {
    const fs::path chosen = *panel->url();
    // Making the bookmark and writing it can both throw. The handler below turns that into false,
    // so a button press never ends in an exception from here.
    writeWhole(volumeManager_->getBookmarkPath(volumeUUID),
               kp::url::bookmark(chosen, platform::volumes::volumeUUIDAt(chosen)));
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Failed to save security-scoped bookmark: " << e.what();
    return false;
  }
  LUM_LOG_INFO << "Saved security-scoped bookmark for volume: " << uuidString(volumeUUID);
  return true;
}

}  // namespace kiv::ui
