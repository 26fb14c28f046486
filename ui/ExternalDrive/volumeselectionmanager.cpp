#include "ui/ExternalDrive/volumeselectionmanager.h"

#include "platform/ui/core/application.h"
#include "ui/ExternalDrive/volumemanager.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

VolumeSelectionManager::VolumeSelectionManager(std::shared_ptr<VolumeManager> volumeManager,
                                               VolumeSelectionView::Environment environment)
    : volumeManager_(std::move(volumeManager)), environment_(std::move(environment)) {
  if (volumeManager_) {
    // The list, the highlight and the button follow the volumes while the window is open.
    volumeManager_->onChange([] { kpui::Application::shared().setNeedsDisplay(); });
  }
}

std::shared_ptr<VolumeSelectionView> VolumeSelectionManager::view() const {
  return windowController_ ? view_.lock() : nullptr;
}

void VolumeSelectionManager::showVolumeSelectionWindow() {
  volumeManager_->setSelectedAndConfiguredVolumeUUID();
  volumeManager_->reloadKnownFolderRedirectionActive();
  if (windowController_) {
    bringForward(windowController_);
    return;
  }
  createAndShowVolumeSelectionWindow();
}

void VolumeSelectionManager::createAndShowVolumeSelectionWindow() {
  // The window holds the view; a window opened afresh starts with a fresh view.
  auto view = VolumeSelectionView::create(volumeManager_, environment_);
  view_ = view;
  auto window =
      makeHostedWindow("VolumeSelectionWindow", "Kiv",
                       kpui::Window::kTitled | kpui::Window::kClosable | kpui::Window::kMiniaturizable);
  window->setContent([view] { return view->body(); });
  windowController_ = window;
  bringForward(window);
}

}  // namespace kiv::ui
