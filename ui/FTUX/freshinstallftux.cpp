/*
 * Runs a wizard of up to four pages. The item turns the engine's feature fields into three
 * settings flags and builds a view that the window's content closure keeps alive. The view holds
 * the current page: pages change it through binding(), setPage() stores it and asks for a redraw,
 * and body() then builds the page now current. The settings page calls back into
 * openPreferences(), and finishing reports a dismissal and closes through the owner.
 */
#include "ui/FTUX/freshinstallftux.h"

#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/ExternalDrive/volumeselectionmanager.h"
#include "ui/FTUX/whatsnewitems.h"
#include "ui/HideUnhide/hideunhidemanager.h"
#include "ui/KnownFolderRedirection/knownfolderredirectionmanager.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/metrics.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

bool wizardSettingSentAsOn(bool value, bool isSet) {
  // A field that was not sent counts as off, even if its member holds true.
  return isSet && value;
}

}  // namespace

FTUXFreshInstall::FTUXFreshInstall(const uiipc::EngineFeatures& engineFeatures)
    : showExternalDrivePreference(wizardSettingSentAsOn(engineFeatures.externalDriveEnabled,
                                                        engineFeatures.__isset.externalDriveEnabled)),
      showHideUnhidePreference(
          wizardSettingSentAsOn(engineFeatures.hideUnhideEnabled, engineFeatures.__isset.hideUnhideEnabled)),
      showKnownFolderRedirectionPreference(
          wizardSettingSentAsOn(engineFeatures.macKnownFolderRedirectionEnabled,
                                engineFeatures.__isset.macKnownFolderRedirectionEnabled)) {}

std::shared_ptr<WindowController> FTUXFreshInstall::createWindowController(const FTUXWindowOwner& owner) {
  const auto delegate = owner.context.lock();
  // The volume manager is required here, although the view itself copes without one; null means no
  // window is made.
  if (!delegate || !delegate->volumeManager()) {
    LUM_LOG_ERROR << "VolumeManager is nil, cannot create FTUXFreshInstallView";
    return nullptr;
  }
  auto view = FTUXFreshInstallView::create(showExternalDrivePreference, showHideUnhidePreference,
                                           showKnownFolderRedirectionPreference, owner);
  // This strong capture keeps the view alive; the closures made inside the view hold it only
  // weakly.
  return createWhatsNewWindowController([view] { return view->body(); });
}

void FTUXFreshInstall::markSeen() {
  ftuxdefaults::set(kDisplayedKey);
  // The wizard also counts as a showing of the co-authoring item, so both keys are set together.
  ftuxdefaults::set(FPECoAuthWhatsNewFTUX::kDisplayedKey);
}

std::shared_ptr<FTUXFreshInstallView> FTUXFreshInstallView::create(bool showExternalDrivePreference,
                                                                   bool showHideUnhidePreference,
                                                                   bool showKnownFolderRedirectionPreference,
                                                                   FTUXWindowOwner owner) {
  // binding() and body() rely on weak_from_this(), which gives a usable pointer only while a
  // shared_ptr owns the view, so views have to come from here.
  return std::shared_ptr<FTUXFreshInstallView>(
      new FTUXFreshInstallView(showExternalDrivePreference, showHideUnhidePreference,
                               showKnownFolderRedirectionPreference, std::move(owner)));
}

FTUXFreshInstallView::FTUXFreshInstallView(bool showExternalDrivePreference, bool showHideUnhidePreference,
                                           bool showKnownFolderRedirectionPreference, FTUXWindowOwner owner)
    : showExternalDrivePreference_(showExternalDrivePreference),
      showHideUnhidePreference_(showHideUnhidePreference),
      showKnownFolderRedirectionPreference_(showKnownFolderRedirectionPreference),
      owner_(std::move(owner)) {
  if (const auto delegate = owner_.context.lock()) {
    volumeManager_ = delegate->volumeManager();
  }
  if (volumeManager_) {
    // The storage row names the configured volume once the volume list knows it.
    volumeObserver_ = volumeManager_->onChange([] { kpui::Application::shared().setNeedsDisplay(); });
  }
}

FTUXFreshInstallView::~FTUXFreshInstallView() {
  // Mirrors the constructor's condition, so volumeObserver_ is used only if onChange() gave it a
  // value. Without the removal the callback would stay registered after the wizard is gone.
  if (volumeManager_) {
    volumeManager_->removeObserver(volumeObserver_);
  }
}

FTUXFreshInstallPageBinding FTUXFreshInstallView::binding() {
  // Page controls may outlive the view, so they get a weak pointer: reading then yields page one
  // and writing does nothing.
  std::weak_ptr<FTUXFreshInstallView> weak = weak_from_this();
  return {[weak] {
            auto self = weak.lock();
            return self ? self->page_ : FTUXFreshInstallPage::one;
          },
          [weak](FTUXFreshInstallPage page) {
            if (auto self = weak.lock()) {
              self->setPage(page);
            }
          }};
}

void FTUXFreshInstallView::setPage(FTUXFreshInstallPage page) {
  if (page == FTUXFreshInstallPage::four && !showPreferencesPage()) {
    return;  // page three ends a wizard without settings
  }
  // page_ is stored before the redraw is requested because body() picks the page from it; choosing
  // the current page again costs no redraw.
  if (page != page_) {
    page_ = page;
    kpui::Application::shared().setNeedsDisplay();
  }
}

kpui::Node FTUXFreshInstallView::body() {
  const int total = totalPageCount();
  const FTUXColorScheme scheme = owner_.colorScheme();
  // The actions end up in the node tree, so they capture the view weakly and do nothing once it is
  // gone.
  std::weak_ptr<FTUXFreshInstallView> weak = weak_from_this();
  const auto finish = [weak] {
    if (auto self = weak.lock()) {
      self->closeWindowAndSendMetrics();
    }
  };
  kpui::Node content;
  switch (page_) {
    case FTUXFreshInstallPage::one:
      content = PageOne{binding(), total, scheme, owner_.names()}.body();
      break;
    case FTUXFreshInstallPage::two:
      content = PageTwo{binding(), total, scheme, owner_.names()}.body();
      break;
    case FTUXFreshInstallPage::three:
      // Page three gets finish as well as the flag, since it is the last page when there are no
      // settings to offer.
      content =
          PageThree{binding(),     total, showPreferencesPage(), finish, scheme, owner_.helpSiteBaseURL(),
                    owner_.names()}
              .body();
      break;
    case FTUXFreshInstallPage::four:
      content = PageFour{binding(),
                         total,
                         [weak](FTUXFreshInstallPreferenceType type) {
                           if (auto self = weak.lock()) {
                             self->openPreferences(type);
                           }
                         },
                         finish,
                         showExternalDrivePreference_,
                         showHideUnhidePreference_,
                         showKnownFolderRedirectionPreference_,
                         volumeManager_,
                         scheme,
                         owner_.names()}
                    .body();
      break;
  }
  return kpui::Node(kpui::kind::kVStack, "FTUXFreshInstallView")
      .prop("spacing", "0")
      .prop("fixedSize", "true")
      .child(std::move(content));
}

void FTUXFreshInstallView::openPreferences(FTUXFreshInstallPreferenceType preferenceType) const {
  // Marked before anything opens, so the wizard counts as seen even when no manager is found or
  // the user never finishes it.
  FTUXFreshInstall::markSeen();
  const auto delegate = owner_.context.lock();
  // Starts as the hide/unhide metric, which that case leaves alone; the other two cases overwrite
  // it.
  Metrics::MetricName metric = Metrics::MetricName::hideUnhidePreferencesOpened;
  switch (preferenceType) {
    case FTUXFreshInstallPreferenceType::hideUnhide:
      if (auto manager = delegate ? delegate->hideUnhideManager() : nullptr) {
        manager->showHideUnhideSettings();
      }
      break;
    case FTUXFreshInstallPreferenceType::externalDrive:
      metric = Metrics::MetricName::changeVolumeLocationButtonClicked;
      if (auto manager = delegate ? delegate->volumeSelectionManager() : nullptr) {
        manager->showVolumeSelectionWindow();
      }
      break;
    case FTUXFreshInstallPreferenceType::knownFolderRedirection:
      metric = Metrics::MetricName::knownFolderRedirectionSetupWindowOpened;
      if (auto manager = delegate ? delegate->knownFolderRedirectionManager() : nullptr) {
        manager->showKnownFolderRedirectionSetupWindow();
      }
      break;
  }
  // Reached for each type, whether or not a manager was there to open a window. The value
  // opened_from_ftux_fresh_install tells this source apart from the external-drive dialog, which
  // sends changeVolumeLocationButtonClicked with opened_from_ftux.
  Metrics::send(owner_.context, metric,
                {{Metrics::MetricParam::user_response, "opened_from_ftux_fresh_install"}}, 1);
}

// Reached through the finish action that body() hands to pages three and four.
void FTUXFreshInstallView::closeWindowAndSendMetrics() const {
  Metrics::send(owner_.context, Metrics::MetricName::freshInstallFtuxDismissed, {}, 1);
  owner_.close();
}

}  // namespace kiv::ui
