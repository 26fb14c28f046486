/*
 * Keeps the list of storage volumes and follows the mount state of the one that is configured. A
 * listener report is passed to the main thread, then run on a serial queue, where a handler swaps
 * in a new list, tells the observers and compares the configured volume's old and new mount state.
 * From that comparison come the in-process notification, the message to the sync engine, the
 * disconnected notice and the completion of pending waits. The mutex guards the shared state and
 * is released before outside callbacks run, because they may call back into the manager.
 * Construction goes in steps: object, listener, then the configured and selected UUID.
 */
#include "ui/ExternalDrive/volumemanager.h"

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/foundation/bookmark.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/paths.h"
#include "platform/ui/core/application.h"
#include "platform/volumes/volumes.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/desktoppreferences.h"
#include "ui/Model/synclink.h"

namespace kiv::ui {

std::string uuidString(const boost::uuids::uuid& uuid) {
  std::string text = boost::uuids::to_string(uuid);
  // Boost writes the digits in lower case, so "3f25..." becomes "3F25...". The same text names the
  // bookmark files, so a change of case here could leave existing ones unfound. The unsigned char
  // parameter matters because toupper is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

namespace {

std::string describeVolume(const VolumeInfo& v) {
  std::ostringstream out;
  out << uuidString(v.uuid()) << ", name: " << v.name() << ", isInternal: " << v.isInternal()
      << ", isMounted: " << v.isMounted() << ", isDefault: " << v.isDefault()
      << ", pathURL: " << (v.pathURL() ? v.pathURL()->string() : "nil") << ", hasRole: " << v.hasRole();
  return out.str();
}

// Takes the link weakly, so a sender stored in the environment does not keep the application
// alive. With no client the change is dropped, not queued for later. Exceptions end here because
// the caller is a volume handler whose report has already been applied to the list.
void sendMountStateThroughLink(const std::weak_ptr<SyncAppLink>& link, bool currentlyMounted) {
  const auto client = synclink::client(link);
  if (!client) {
    return;
  }
  try {
    client->call([currentlyMounted](auto& c) { c.volumeMountStateChanged(currentlyMounted); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Error notifying engine about volume mount state change: " << e.what();
  }
}

}  // namespace

std::shared_ptr<VolumeManager> VolumeManager::create(Environment environment) {
  // The constructor is private, so make_shared cannot reach it. The shared_ptr must exist before
  // setupListener() runs: inside the constructor weak_from_this() would be empty and the reports
  // would find no manager.
  std::shared_ptr<VolumeManager> manager(new VolumeManager(std::move(environment)));
  if (manager->setupListener()) {
    LUM_LOG_INFO << "Successfully started listening for volume events";
  }
  // Comes after the listener is made because, with no external drive in the preferences, the UUID
  // is the boot volume's, which bootVolumeUUID() asks of the listener. A listener that failed to
  // start does not stop creation.
  manager->setSelectedAndConfiguredVolumeUUID();
  return manager;
}

// Fills in the empty environment members so that later code can call them without a test. The
// exception is showDisconnectedNotification, which may stay empty and is tested where it is used.
// The list starts as an empty vector, not a null pointer, since the handlers dereference it
// directly.
VolumeManager::VolumeManager(Environment environment)
    : environment_(std::move(environment)),
      queue_(platform::dispatch::Queue::serial(queueLabel)),
      volumes_(std::make_shared<const std::vector<VolumeInfo>>()) {
  if (!environment_.onMain) {
    environment_.onMain = [](Task task) {
      platform::ui::Application::shared().performOnMain(std::move(task));
    };
  }
  if (!environment_.sendVolumeMountStateChanged) {
    // Captures a copy of the weak link and not the manager, so the stored function makes no
    // ownership cycle.
    environment_.sendVolumeMountStateChanged = [link = environment_.link](bool currentlyMounted) {
      sendMountStateThroughLink(link, currentlyMounted);
    };
  }
  if (!environment_.createVolumeEventListener) {
    environment_.createVolumeEventListener = [](VolumeEventListener::Callback appeared,
                                                VolumeEventListener::Callback disappeared,
                                                VolumeEventListener::Callback changed) {
      return std::make_unique<VolumeEventListener>(std::move(appeared), std::move(disappeared),
                                                   std::move(changed), std::nullopt);
    };
  }
  isKnownFolderRedirectionActive_ =
      ComKivDesktopPreferences::getKnownFolderRedirectionActive().value_or(false);
}

VolumeManager::~VolumeManager() {
  // Stops the reports first, so that none arrives while the waits are being drained. Tasks already
  // handed to the main thread or the queue hold weak pointers and do nothing once the manager is
  // gone.
  listener_.reset();
  std::vector<Task> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pending waits are completed even though the volume may not be mounted, so a caller must not
    // take completion as proof of a mount.
    pending.swap(volumeMountContinuations_);
  }
  for (auto& mounted : pending) {
    environment_.onMain(std::move(mounted));
  }
}

bool VolumeManager::setupListener() {
  // The listener stays in place even when it fails to start, so bootVolumeUUID() can still ask it.
  listener_ = environment_.createVolumeEventListener(
      reportTo(&VolumeManager::handleVolumeAppeared, "volumeAppearedCallback"),
      reportTo(&VolumeManager::handleVolumeDisappeared, "volumeDisappearedCallback"),
      reportTo(&VolumeManager::handleVolumeDescriptionChanged, "volumeDescriptionChangedCallback"));
  if (!listener_ || !listener_->startListening()) {
    LUM_LOG_ERROR << "Failed to start listening";
    return false;
  }
  return true;
}

VolumeEventListener::Callback VolumeManager::reportTo(void (VolumeManager::*handler)(const VolumeInfo&),
                                                      const char* what) {
  // The callbacks hold the manager weakly, since it owns the listener that owns them; a strong
  // pointer would be a cycle and the destructor would never run.
  std::weak_ptr<VolumeManager> weak = weak_from_this();
  const bool disappearance = handler == &VolumeManager::handleVolumeDisappeared;
  auto onMain = environment_.onMain;
  return [weak, handler, what, disappearance, onMain](const VolumeInfo& volumeInfo) {
    if (disappearance) {
      LUM_LOG_DEBUG << what << " - uuid: " << uuidString(volumeInfo.uuid());
    } else {
      LUM_LOG_DEBUG << what << " - uuid: " << describeVolume(volumeInfo);
    }
    // The report is copied into the task because the task runs after this callback has returned,
    // when the reference may no longer be valid. The lock() result keeps the manager alive until
    // the handler has finished.
    onMain([weak, handler, volumeInfo] {
      if (auto manager = weak.lock()) {
        // The main thread waits here while the handler runs on the queue. Handlers may still call
        // onMain, because its contract is to run the task later and never inside the call; running
        // it inline would put main-thread work on the queue.
        manager->queue_->sync([&] { ((*manager).*handler)(volumeInfo); });
      }
    });
  };
}

void VolumeManager::setDisconnectedNotifier(std::function<void()> notify) {
  std::lock_guard<std::mutex> lock(mutex_);
  disconnectedNotifier_ = std::move(notify);
}

std::vector<VolumeInfo> VolumeManager::volumes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies the vector under the lock, so a caller can iterate over it while a later report
  // replaces the list.
  return *volumes_;
}

std::optional<std::string> VolumeManager::selectedVolumeName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return selectedVolumeName_;
}

std::optional<boost::uuids::uuid> VolumeManager::selectedVolumeUUID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return selectedVolumeUUID_;
}

void VolumeManager::setSelectedVolumeUUID(const std::optional<boost::uuids::uuid>& uuid) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    selectedVolumeUUID_ = uuid;
  }
  // getVolumeName() locks the same non-recursive mutex through volumes(), so the lock above has to
  // be released first. A UUID that is not in the list at this moment gives no name.
  const auto name = getVolumeName(uuid);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    selectedVolumeName_ = name;
  }
  publish();
}

std::optional<boost::uuids::uuid> VolumeManager::configuredVolumeUUID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuredVolumeUUID_;
}

bool VolumeManager::isKnownFolderRedirectionActive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isKnownFolderRedirectionActive_;
}

void VolumeManager::setKnownFolderRedirectionActive(bool active) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    isKnownFolderRedirectionActive_ = active;
  }
  publish();
}

void VolumeManager::reloadKnownFolderRedirectionActive() {
  setKnownFolderRedirectionActive(
      ComKivDesktopPreferences::getKnownFolderRedirectionActive().value_or(false));
}

VolumeManager::ObserverToken VolumeManager::onChange(Task callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ObserverToken token = nextObserver_++;
  // The callback is held through a shared_ptr so that publish() can keep it alive during its own
  // call, even if it removes itself.
  observers_.emplace(token, std::make_shared<Task>(std::move(callback)));
  return token;
}

void VolumeManager::removeObserver(ObserverToken token) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.erase(token);
}

// Callable from any thread, since the observers run later on the main thread. Anything they read
// is the state at that time, which may already include later changes.
void VolumeManager::publish() {
  environment_.onMain([weak = weak_from_this()] {
    const auto manager = weak.lock();
    if (!manager) {
      return;
    }
    // Only the tokens are collected here. An observer added by a callback during this round is not
    // among them and is first called at the next publish().
    std::vector<ObserverToken> tokens;
    {
      std::lock_guard<std::mutex> lock(manager->mutex_);
      for (const auto& [token, callback] : manager->observers_) {
        tokens.push_back(token);
      }
    }
    // Each callback is looked up afresh, so that one removed by an earlier callback is not called.
    for (ObserverToken token : tokens) {
      // The call is made from this copy with the mutex released, so a callback may use the
      // getters, onChange() or removeObserver() without deadlock.
      std::shared_ptr<Task> callback;
      {
        std::lock_guard<std::mutex> lock(manager->mutex_);
        const auto it = manager->observers_.find(token);
        if (it == manager->observers_.end()) {
          continue;
        }
        callback = it->second;
      }
      (*callback)();
    }
  });
}

void VolumeManager::handleVolumeAppeared(const VolumeInfo& volumeInfo) {
  // A second report of a UUID replaces its entry: a kept older entry would leave a volume listed
  // as mounted after it went.
  std::optional<bool> previouslyMounted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changes are made on a copy that then replaces the list, as the shared vector is const. The
    // old mount state is read before the entry is overwritten, since the comparison below depends
    // on it; it stays empty for a volume seen for the first time.
    auto next = std::make_shared<std::vector<VolumeInfo>>(*volumes_);
    const auto it = std::find_if(next->begin(), next->end(),
                                 [&](const VolumeInfo& v) { return v.uuid() == volumeInfo.uuid(); });
    if (it != next->end()) {
      previouslyMounted = it->isMounted();
      *it = volumeInfo;
    } else {
      next->push_back(volumeInfo);
    }
    volumes_ = std::move(next);
  }
  publish();
  handleConfiguredVolumeMountStateChange(volumeInfo.uuid(), volumeInfo.isMounted(), previouslyMounted);
}

void VolumeManager::handleVolumeDisappeared(const VolumeInfo& volumeInfo) {
  std::optional<bool> previouslyMounted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(volumes_->begin(), volumes_->end(),
                                 [&](const VolumeInfo& v) { return v.uuid() == volumeInfo.uuid(); });
    // A volume that was never listed has no earlier state to compare, so its removal is ignored
    // without a publish().
    if (it == volumes_->end()) {
      return;
    }
    previouslyMounted = it->isMounted();
  }
  // Runs before the entry is erased and without the lock, which the call takes itself. The list is
  // therefore searched again afterwards instead of reusing the iterator found above.
  handleConfiguredVolumeMountStateChange(volumeInfo.uuid(), volumeInfo.isMounted(), previouslyMounted);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = std::make_shared<std::vector<VolumeInfo>>(*volumes_);
    const auto it = std::find_if(next->begin(), next->end(),
                                 [&](const VolumeInfo& v) { return v.uuid() == volumeInfo.uuid(); });
    if (it != next->end()) {
      next->erase(it);
    }
    volumes_ = std::move(next);
  }
  publish();
}

void VolumeManager::handleVolumeDescriptionChanged(const VolumeInfo& volumeInfo) {
  std::optional<bool> previouslyMounted;
  bool configured = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = std::make_shared<std::vector<VolumeInfo>>(*volumes_);
    const auto it = std::find_if(next->begin(), next->end(),
                                 [&](const VolumeInfo& v) { return v.uuid() == volumeInfo.uuid(); });
    // A change never adds a volume; that is left to handleVolumeAppeared(). The copy made above is
    // simply discarded.
    if (it == next->end()) {
      return;
    }
    previouslyMounted = it->isMounted();
    *it = volumeInfo;
    volumes_ = std::move(next);
    configured = configuredVolumeUUID_ == volumeInfo.uuid();
  }
  publish();
  handleConfiguredVolumeMountStateChange(volumeInfo.uuid(), volumeInfo.isMounted(), previouslyMounted);
  if (configured) {
    // Keeps the stored name current after a rename, because getBrowsableVolumes() uses it for the
    // placeholder when the drive is not connected.
    ComKivDesktopPreferences::setMacExternalDriveVolumeName(volumeInfo.name());
  }
}

void VolumeManager::handleConfiguredVolumeMountStateChange(const boost::uuids::uuid& volumeUUID,
                                                           bool currentlyMounted,
                                                           std::optional<bool> previouslyMounted) {
  std::vector<Task> completed;
  bool waitWasPending = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty configured UUID differs from any value, so with nothing configured the method also
    // ends here.
    if (configuredVolumeUUID_ != volumeUUID) {
      return;
    }
    // Remembered before the swap empties the list, because the disconnected notice below depends
    // on whether a wait was pending when the report came. A mounted report completes all waits
    // even if the state did not change; an unmounted one leaves them pending.
    waitWasPending = !volumeMountContinuations_.empty();
    if (waitWasPending && currentlyMounted) {
      completed.swap(volumeMountContinuations_);
    }
  }
  for (auto& mounted : completed) {
    environment_.onMain(std::move(mounted));
  }
  // With no earlier state, a mounted volume counts as a change and an unmounted one does not. So
  // none to true sends true, none to false sends nothing, true to true sends nothing, and true to
  // false sends false.
  const bool changed = previouslyMounted ? *previouslyMounted != currentlyMounted : currentlyMounted;
  // Only a real loss, from mounted to unmounted, shows the notice; an empty earlier state does not
  // equal true. While a wait is pending the notice is left to checkWaitOnQueue(), which shows it
  // if the volume is still missing.
  if (!waitWasPending && previouslyMounted == true && !currentlyMounted) {
    showDisconnectedNotification();
  }
  if (changed) {
    postMountStatusChanged();
    LUM_LOG_INFO << "Notifying engine about volume mount state change, currently_mounted: "
                 << (currentlyMounted ? "true" : "false");
    // Called directly on the thread of the handler, not through onMain, and with the mutex
    // released.
    environment_.sendVolumeMountStateChanged(currentlyMounted);
  }
}

void VolumeManager::postMountStatusChanged() {
  environment_.onMain([] { kp::NotificationCenter::defaultCenter().post(volumeMountStatusChanged); });
}

// The environment's function wins over the notifier that was set. The notifier is read at the time
// of the loss, so it can be set after create(); with neither present nothing is shown.
void VolumeManager::showDisconnectedNotification() {
  if (environment_.showDisconnectedNotification) {
    environment_.onMain(environment_.showDisconnectedNotification);
    return;
  }
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notify = disconnectedNotifier_;
  }
  if (notify) {
    environment_.onMain(std::move(notify));
  }
}

std::optional<boost::uuids::uuid> VolumeManager::bootVolumeUUID() const {
  return listener_ ? listener_->getBootVolumeUUID() : std::nullopt;
}

bool VolumeManager::isVolumeBrowsable(const std::optional<std::filesystem::path>& url) const {
  if (!url) {
    LUM_LOG_ERROR << "Volume URL is nil";
    return false;
  }
  const auto session = platform::volumes::Session::create();
  if (!session) {
    LUM_LOG_ERROR << "Error retrieving browsable key for URL " << url->string() << ": volumes cannot be read";
    return false;
  }
  const auto description = session->describeVolumeAt(*url);
  // The path must equal the volume path in the description, so being somewhere on a browsable
  // volume is not enough. An unknown browsable flag counts as false.
  return description && description->volumePath == *url && description->browsable.value_or(false);
}

std::vector<VolumeInfo> VolumeManager::getFilteredVolumes() const {
  std::vector<VolumeInfo> filtered;
  for (const auto& volume : volumes()) {
    // The cheap flags are tested first, because isVolumeBrowsable() opens a new session for each
    // volume it looks at.
    if (volume.isMounted() && !volume.hasRole() && isVolumeBrowsable(volume.pathURL())) {
      filtered.push_back(volume);
    }
  }
  // Stable, so the other volumes keep their order: A, boot, B becomes boot, A, B.
  std::stable_partition(filtered.begin(), filtered.end(), [](const VolumeInfo& v) { return v.isDefault(); });
  return filtered;
}

std::vector<VolumeInfo> VolumeManager::getBrowsableVolumes() const {
  std::vector<VolumeInfo> browsable = getFilteredVolumes();
  // Reads the preference and not configuredVolumeUUID(), which falls back to the boot volume; a
  // placeholder is meant for an external drive only. A drive that is listed but was filtered out,
  // for example because it is unmounted, also gets one.
  const auto configured = ComKivDesktopPreferences::getMacExternalDriveUUID();
  if (configured && std::none_of(browsable.begin(), browsable.end(),
                                 [&](const VolumeInfo& v) { return v.uuid() == *configured; })) {
    if (auto name = ComKivDesktopPreferences::getMacExternalDriveVolumeName()) {
      browsable.emplace_back(*configured, *name, false, false, false, std::nullopt, false);
    }
  }
  return browsable;
}

std::optional<std::string> VolumeManager::getUserErrorMessage(const VolumeInfo& volume) const {
  if (volume.isDefault()) {
    LUM_LOG_DEBUG << "Skipping since volume is the default";
    return std::nullopt;
  }
  // The placeholder from getBrowsableVolumes() has no path and so ends here with the notConnected
  // message.
  if (!volume.pathURL()) {
    return userMessage(DomainStorageEligibility::notConnected);
  }
  return userMessage(defaultGetDomainStorageEligibility(*volume.pathURL(), isConfiguredOnSameVolume(volume)));
}

DomainStorageEligibility VolumeManager::defaultGetDomainStorageEligibility(
    const std::filesystem::path& url, bool isConfiguredOnSameVolume) const {
  return getDomainStorageEligibility(url, isConfiguredOnSameVolume,
                                     DomainExistenceChecker(std::make_shared<DefaultDomainsProvider>()));
}

std::optional<std::string> VolumeManager::getVolumeName(
    const std::optional<boost::uuids::uuid>& volumeUUID) const {
  if (!volumeUUID) {
    return std::nullopt;
  }
  for (const auto& volume : volumes()) {
    if (volume.uuid() == *volumeUUID) {
      return volume.name();
    }
  }
  return std::nullopt;
}

// Gives nothing in three cases: no selection, a selection that is not in the list, and a listed
// volume without a path.
std::optional<std::filesystem::path> VolumeManager::getSelectedVolumePathURL() const {
  const auto selected = selectedVolumeUUID();
  if (!selected) {
    return std::nullopt;
  }
  for (const auto& volume : volumes()) {
    if (volume.uuid() == *selected) {
      return volume.pathURL();
    }
  }
  return std::nullopt;
}

bool VolumeManager::isSelectedVolumeTheBootVolume() const {
  return selectedVolumeUUID() == bootVolumeUUID();
}

// Both values are read under one lock, so they belong to the same moment. Two empty values compare
// equal and give true.
bool VolumeManager::isSelectedVolumeSameAsCurrentMountLocation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return selectedVolumeUUID_ == configuredVolumeUUID_;
}

bool VolumeManager::isConfiguredOnSameVolume(const VolumeInfo& volume) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuredVolumeUUID_ && *configuredVolumeUUID_ == volume.uuid();
}

bool VolumeManager::changeLocationButtonDisabled() const {
  if (!selectedVolumeUUID()) {
    LUM_LOG_WARNING << "Selected volume uuid is nil";
    return true;
  }
  return isSelectedVolumeSameAsCurrentMountLocation();
}

bool VolumeManager::isConfiguredVolumeMounted() const {
  const auto configured = configuredVolumeUUID();
  // The preference is checked as well because the configured UUID may be the boot volume's, for
  // which no mount has to be awaited.
  if (!configured || !ComKivDesktopPreferences::getMacExternalDriveUUID()) {
    return true;
  }
  // Takes its turn on the serial queue, so the list is looked at between two reports and not in
  // the middle of one.
  return queue_->syncValue([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(volumes_->begin(), volumes_->end(),
                       [&](const VolumeInfo& v) { return v.uuid() == *configured && v.isMounted(); });
  });
}

std::filesystem::path VolumeManager::getBookmarkPath(const boost::uuids::uuid& uuid) const {
  const std::filesystem::path folder = kp::homeFolder() / bookmarkDirectory;
  std::error_code error;
  // The error is ignored and the path returned anyway; if the folder could not be made, the later
  // read finds no file and reports nothing. Because of this call, readBookmark() also creates the
  // folder.
  std::filesystem::create_directories(folder, error);
  return folder / ("external_drive_bookmark_" + uuidString(uuid) + ".data");
}

std::optional<std::string> VolumeManager::readBookmark(const boost::uuids::uuid& uuid) const {
  std::ifstream in(getBookmarkPath(uuid), std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream data;
  data << in.rdbuf();
  // A read error discards the partial data, while an empty file gives an empty string and not
  // nothing.
  if (in.bad()) {
    return std::nullopt;
  }
  return data.str();
}

// The configured UUID is stored first, so observers called by the publish() in
// setSelectedVolumeUUID() see both values updated. Any other selection made before is overwritten.
void VolumeManager::setSelectedAndConfiguredVolumeUUID() {
  std::optional<boost::uuids::uuid> uuid = ComKivDesktopPreferences::getMacExternalDriveUUID();
  if (!uuid) {
    uuid = bootVolumeUUID();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    configuredVolumeUUID_ = uuid;
  }
  setSelectedVolumeUUID(uuid);
}

void VolumeManager::waitForConfiguredVolumeToMount(Task mounted) {
  setSelectedAndConfiguredVolumeUUID();
  if (!configuredVolumeUUID()) {
    LUM_LOG_WARNING << "No configured volume UUID set. Cannot wait for mount the volume to mount.";
    environment_.onMain(std::move(mounted));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the check is scheduled, so a mounted report that arrives during the delay
    // finds the task and completes it.
    volumeMountContinuations_.push_back(std::move(mounted));
  }
  // The delay is 100,000,000 ns, or 0.1 s. The weak pointer lets the manager be destroyed during
  // it; the destructor then completes the wait and this check does nothing.
  queue_->asyncAfter(std::chrono::nanoseconds(volumeMountCheckInitialDelayNanoseconds),
                     [weak = weak_from_this()] {
                       if (auto manager = weak.lock()) {
                         manager->checkWaitOnQueue();
                       }
                     });
}

void VolumeManager::checkWaitOnQueue() {
  std::vector<Task> completed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With two overlapping waits, the first check that finds the volume mounted completes both,
    // and the second one ends here.
    if (volumeMountContinuations_.empty()) {
      return;  // a report completed the waits in the meantime
    }
    const bool mounted =
        configuredVolumeUUID_ && std::any_of(volumes_->begin(), volumes_->end(), [&](const auto& v) {
          return v.uuid() == *configuredVolumeUUID_ && v.isMounted();
        });
    if (mounted) {
      completed.swap(volumeMountContinuations_);
    }
  }
  // Empty here means the volume is not mounted, as an empty wait list has already returned above.
  // The tasks stay pending, and a later mounted report or the destructor completes them.
  if (completed.empty()) {
    showDisconnectedNotification();
    return;
  }
  // Queued before the tasks, so with onMain keeping the order of calls the notification is posted
  // before any waiter continues.
  postMountStatusChanged();
  for (auto& task : completed) {
    environment_.onMain(std::move(task));
  }
}

bool VolumeManager::restoreSecurityScopedAccessForConfiguredVolume() {
  // Tests the preference first: when the configured UUID is only the boot volume fallback there is
  // no bookmark to restore, and that counts as success.
  if (!ComKivDesktopPreferences::getMacExternalDriveUUID()) {
    LUM_LOG_DEBUG << "No external drive configured, skipping bookmark restoration";
    return true;
  }
  const auto configured = configuredVolumeUUID();
  if (!configured) {
    LUM_LOG_WARNING << "No configured volume UUID, cannot restore bookmark";
    return false;
  }
  const std::filesystem::path file = getBookmarkPath(*configured);
  const auto data = readBookmark(*configured);
  if (!data) {
    LUM_LOG_INFO << "No security-scoped bookmark found for volume: " << uuidString(*configured);
    return false;
  }
  // Passing an error code keeps remove() from throwing; a failed deletion does not alter the
  // result.
  std::error_code ignored;
  std::string error;
  const auto resolved = kp::url::resolve(*data, platform::volumes::volumeUUIDAt, &error);
  if (!resolved) {
    LUM_LOG_ERROR << "Failed to resolve security-scoped bookmark: " << error;
    // A bookmark that cannot be resolved, or is stale, is deleted so that the next attempt does
    // not meet it again. When only startAccessing() refuses below, the file is kept and can be
    // tried later.
    std::filesystem::remove(file, ignored);
    return false;
  }
  if (resolved->stale) {
    LUM_LOG_WARNING << "Security-scoped bookmark is stale for volume: " << uuidString(*configured);
    std::filesystem::remove(file, ignored);
    return false;
  }
  if (!kp::url::startAccessing(resolved->path)) {
    LUM_LOG_WARNING << "startAccessingSecurityScopedResource returned false for: " << resolved->path.string();
    return false;
  }
  LUM_LOG_INFO << "Restored security-scoped access for volume: " << resolved->path.string();
  return true;
}

}  // namespace kiv::ui
