// The menu-bar application's model of the storage volumes that can hold the drive: the volumes the
// listener reports, the ones offered to the user, the selected and the configured volume, the
// mount reports to the sync application, the start-up wait for a configured external drive and
// the bookmarks through which access to that drive comes back.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "shared/mac/volumeeventlistener.h"
#include "ui/ExternalDrive/domainstorageeligibility.h"

namespace kiv::ui {

class SyncAppLink;

// Foundation's standard text of a UUID: upper-case hexadecimal digits in groups of 8, 4, 4, 4 and
// 12 joined by hyphens, as the bookmark files and the sync application's requests carry it.
std::string uuidString(const boost::uuids::uuid& uuid);

// One instance per process, made with create() on the main thread. The published properties
// (volumes(), selectedVolumeName(), selectedVolumeUUID(), configuredVolumeUUID(),
// isKnownFolderRedirectionActive()) may be read from any thread and always give a whole value; the
// queries and actions are for the main thread. The volume list changes on the manager's serial
// queue "com.kiv.desktop.ui.volumemanager", one report at a time, while the main thread waits.
class VolumeManager : public std::enable_shared_from_this<VolumeManager> {
 public:
  using Task = std::function<void()>;
  using ObserverToken = std::uint64_t;

  // The in-process notification posted (on the main thread) when the configured volume's mount
  // state changes.
  static constexpr const char* volumeMountStatusChanged = "VolumeManager.volumeMountStatusChanged";
  static constexpr const char* queueLabel = "com.kiv.desktop.ui.volumemanager";
  // The wait's first look at the list comes this long after it starts, so that the listener's
  // reports of the volumes already connected are in.
  static constexpr std::uint64_t volumeMountCheckInitialDelayNanoseconds = 100'000'000;
  // Below the user's home folder.
  static constexpr const char* bookmarkDirectory = "Library/Application Support/Kiv/Kiv/Bookmarks";

  // What the manager reaches beyond itself; an empty member takes the application's own.
  struct Environment {
    // Runs a task on the main thread later, never inside the call, in the order of the calls.
    std::function<void(Task)> onMain;
    // The application whose link to the sync application the default sender uses.
    std::weak_ptr<SyncAppLink> link;
    // Sends the sync application volumeMountStateChanged; default: over `link` (nothing is sent
    // without one).
    std::function<void(bool currentlyMounted)> sendVolumeMountStateChanged;
    // Shows the configured-drive-disconnected notification; default: the notifier that was set.
    std::function<void()> showDisconnectedNotification;
    // Starts the volume listener with the given callbacks; default: a VolumeEventListener over
    // the machine's volumes, tracking none in particular.
    std::function<std::unique_ptr<VolumeEventListener>(VolumeEventListener::Callback appeared,
                                                       VolumeEventListener::Callback disappeared,
                                                       VolumeEventListener::Callback changed)>
        createVolumeEventListener;
  };

  // Builds the manager, starts the listener and loads the configured and selected volume.
  static std::shared_ptr<VolumeManager> create(Environment environment = {});
  // Completes any wait still pending.
  ~VolumeManager();
  VolumeManager(const VolumeManager&) = delete;
  VolumeManager& operator=(const VolumeManager&) = delete;

  // Shared, not owned; set by the application core right after creation.
  // How the configured-drive-disconnected notification is shown (the notification manager's).
  void setDisconnectedNotifier(std::function<void()> notify);

  // Published properties.
  // Every volume reported and not since removed, in order of first report.
  std::vector<VolumeInfo> volumes() const;
  std::optional<std::string> selectedVolumeName() const;
  std::optional<boost::uuids::uuid> selectedVolumeUUID() const;
  // Recomputes selectedVolumeName from the list.
  void setSelectedVolumeUUID(const std::optional<boost::uuids::uuid>& uuid);
  // The volume that holds the domain: the external drive in the preferences, else the boot volume.
  std::optional<boost::uuids::uuid> configuredVolumeUUID() const;
  bool isKnownFolderRedirectionActive() const;
  void setKnownFolderRedirectionActive(bool active);
  // Reads "preferences/known_folder_redirection_active" again (absent counts as false).
  void reloadKnownFolderRedirectionActive();

  // Calls `callback` on the main thread after each change of a published property (a burst of
  // changes may come as one call). Any thread.
  ObserverToken onChange(Task callback);
  // Once it returns, the callback is not called again. Any thread.
  void removeObserver(ObserverToken token);

  // Queries (main thread).
  // The offered volumes, plus a placeholder (not mounted, no path) for a configured external drive
  // that is not connected but whose name is stored.
  std::vector<VolumeInfo> getBrowsableVolumes() const;
  // The mounted, browsable volumes without a role, the boot volume first, the others in the order
  // they appeared.
  std::vector<VolumeInfo> getFilteredVolumes() const;
  bool isVolumeBrowsable(const std::optional<std::filesystem::path>& url) const;
  // Why the volume cannot hold the domain, or nothing.
  std::optional<std::string> getUserErrorMessage(const VolumeInfo& volume) const;
  DomainStorageEligibility defaultGetDomainStorageEligibility(const std::filesystem::path& url,
                                                              bool isConfiguredOnSameVolume) const;
  std::optional<std::string> getVolumeName(const std::optional<boost::uuids::uuid>& volumeUUID) const;
  std::optional<std::filesystem::path> getSelectedVolumePathURL() const;
  bool isSelectedVolumeTheBootVolume() const;
  // The listener's UUID of the volume mounted at "/"; nothing without a listener.
  std::optional<boost::uuids::uuid> bootVolumeUUID() const;
  bool changeLocationButtonDisabled() const;
  // True when nothing external is configured.
  bool isConfiguredVolumeMounted() const;
  // The bookmark file of the volume; makes its folder when missing.
  std::filesystem::path getBookmarkPath(const boost::uuids::uuid& uuid) const;
  // The volume's bookmark data, the file whole; nothing when it cannot be read.
  std::optional<std::string> readBookmark(const boost::uuids::uuid& uuid) const;
  bool isSelectedVolumeSameAsCurrentMountLocation() const;
  bool isConfiguredOnSameVolume(const VolumeInfo& volume) const;

  // Actions (main thread).
  // Reloads the configured volume and makes it the selected one.
  void setSelectedAndConfiguredVolumeUUID();
  // Calls `mounted` on the main thread once the configured volume is mounted (at once when none is
  // configured). Waits that overlap complete together; one still pending when the manager goes is
  // completed then.
  void waitForConfiguredVolumeToMount(Task mounted);
  // Regains access to the configured external drive through its bookmark; true when none is
  // configured. A stale or unreadable bookmark is deleted.
  bool restoreSecurityScopedAccessForConfiguredVolume();

 private:
  explicit VolumeManager(Environment environment);
  bool setupListener();
  void handleVolumeAppeared(const VolumeInfo& volumeInfo);
  void handleVolumeDisappeared(const VolumeInfo& volumeInfo);
  void handleVolumeDescriptionChanged(const VolumeInfo& volumeInfo);
  void handleConfiguredVolumeMountStateChange(const boost::uuids::uuid& volumeUUID, bool currentlyMounted,
                                              std::optional<bool> previouslyMounted);
  // Runs the handler on the queue from the main thread, when the manager still exists.
  VolumeEventListener::Callback reportTo(void (VolumeManager::*handler)(const VolumeInfo&), const char* what);
  void checkWaitOnQueue();
  void publish();
  void postMountStatusChanged();
  void showDisconnectedNotification();

  Environment environment_;
  std::shared_ptr<platform::dispatch::Queue> queue_;

  mutable std::mutex mutex_;  // guards everything below
  std::shared_ptr<const std::vector<VolumeInfo>> volumes_;
  std::optional<std::string> selectedVolumeName_;
  std::optional<boost::uuids::uuid> selectedVolumeUUID_;
  std::optional<boost::uuids::uuid> configuredVolumeUUID_;
  bool isKnownFolderRedirectionActive_ = false;
  std::function<void()> disconnectedNotifier_;
  // The waits pending; they complete together.
  std::vector<Task> volumeMountContinuations_;
  std::map<ObserverToken, std::shared_ptr<Task>> observers_;
  ObserverToken nextObserver_ = 1;

  // Last: destroying it stops the reports before anything above goes.
  std::unique_ptr<VolumeEventListener> listener_;
};

}  // namespace kiv::ui
