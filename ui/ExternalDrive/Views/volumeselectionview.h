// The content of the storage-location window: the volume list, whether files not yet uploaded are
// kept, the known-folder redirection warning and the footer whose Change Location makes sure a
// bookmark grants access to the chosen external volume and then asks for the move.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/core/node.h"
#include "ui/IPC/uitosyncclient.h"

namespace kiv::ui {

class AppInfo;
class SyncAppLink;
class VolumeManager;

// The choice whether files not yet uploaded go along: the toggle when they can, else the note that
// they stay behind. `windowName` prefixes the identifiers ("VolumeSelection", ...); `toggle` flips
// the state the window keeps.
kiv::platform::ui::Node preserveUnsyncedContentChoice(const std::string& windowName, bool canPreserve,
                                                      bool preserve, std::function<void()> toggle);

// Main thread only. The view's state lives as long as its window; the window's content function
// draws body() afresh.
class VolumeSelectionView : public std::enable_shared_from_this<VolumeSelectionView> {
 public:
  struct Environment {
    // The application whose link the default client is.
    std::weak_ptr<SyncAppLink> link;
    // The UIToSync client of the application's link (null without one); default: `link`'s.
    std::function<std::shared_ptr<UIToSyncConnection>()> syncClient;
    // The application's help site, where Learn More's article lives; default: the service's own.
    std::function<std::string()> helpSiteBaseURL;
    // The application whose names the window shows; none: the product's own.
    std::weak_ptr<AppInfo> info;
  };

  static std::shared_ptr<VolumeSelectionView> create(std::shared_ptr<VolumeManager> volumeManager,
                                                     Environment environment = {});
  VolumeSelectionView(const VolumeSelectionView&) = delete;
  VolumeSelectionView& operator=(const VolumeSelectionView&) = delete;

  kiv::platform::ui::Node body() const;

  bool preserveUnsyncedContent() const { return preserveUnsyncedContent_; }
  // From a press of Change Location until access is refused or the request fails; for good once
  // the request went out.
  bool isChangeLocationInProgress() const { return isChangeLocationInProgress_; }

  // The footer's actions.
  void learnMore() const;
  void changeLocation();

  // True when a valid bookmark for the mount path exists or the user confirmed a folder in the
  // access panel and its bookmark was saved under the volume's UUID. Starts no access.
  bool ensureSecurityScopedAccess(const std::filesystem::path& mountURL,
                                  const boost::uuids::uuid& volumeUUID);

 private:
  VolumeSelectionView(std::shared_ptr<VolumeManager> volumeManager, Environment environment);
  bool hasValidSecurityScopedBookmark(const std::filesystem::path& mountURL,
                                      const boost::uuids::uuid& volumeUUID);
  bool createAndSaveSecurityScopedBookmark(const std::filesystem::path& mountURL,
                                           const boost::uuids::uuid& volumeUUID);
  bool changeLocationDisabled() const;
  void setChangeLocationInProgress(bool inProgress);

  std::shared_ptr<VolumeManager> volumeManager_;
  Environment environment_;
  bool preserveUnsyncedContent_ = true;
  bool isChangeLocationInProgress_ = false;
  const std::string learnMoreButtonLabel_;
  const std::string changeLocationButtonLabel_;
  const std::string grantAccessButtonLabel_;
};

}  // namespace kiv::ui
