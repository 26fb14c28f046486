// The owner of the storage-location window, which the preferences, the first-run wizard and the
// external-drive onboarding open to let the user move the drive's folder to another volume.
#pragma once

#include <memory>

#include "ui/ExternalDrive/Views/volumeselectionview.h"
#include "ui/Views/basehostingwindow.h"

namespace kiv::ui {

class VolumeManager;

// Main thread only; made with std::make_shared.
class VolumeSelectionManager : public BaseHostingWindow {
 public:
  // `environment` reaches the window's view.
  explicit VolumeSelectionManager(std::shared_ptr<VolumeManager> volumeManager,
                                  VolumeSelectionView::Environment environment = {});

  const std::shared_ptr<VolumeManager>& volumeManager() const { return volumeManager_; }
  // The open window's view; null while the window is closed.
  std::shared_ptr<VolumeSelectionView> view() const;

  // Selects the volume that holds the drive now and reloads the known-folder redirection flag,
  // then brings the window forward or builds and shows a new one.
  void showVolumeSelectionWindow();

 private:
  void createAndShowVolumeSelectionWindow();

  std::shared_ptr<VolumeManager> volumeManager_;
  VolumeSelectionView::Environment environment_;
  std::weak_ptr<VolumeSelectionView> view_;
};

}  // namespace kiv::ui
