// For tests of the File Provider domain layer: a File Provider daemon of the test's own with the
// test's extension registered, the controls to script it, an external-volume monitor that a test
// mounts by hand, and an IpcSender that keeps the metrics it is given.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/foundation/os.h"
#include "tarnel/filesystem/mac/fpe/fpecommon.h"
#include "tarnel/ipc/ipcsender.h"
#include "tarnel/process/mountpointmonitor.h"
#include "testing/support/testsupport.h"

namespace kiv::test {

namespace fpctl = platform::fileprovider::control;

// A private HOME, platform root and daemon, the test's application registered as a provider, and
// no process-wide domain before or after the test.
class FileProviderTest : public ::testing::Test {
 protected:
  // The members are constructed before this body runs, so the private home and the daemon are in
  // place when the provider is registered.
  FileProviderTest() {
    fpctl::registerProvider(fpctl::callerApplication());
    FpeCommon::setDomain(nullptr);
  }
  ~FileProviderTest() override {
    try {
      // Runs while the daemon is still alive, as members are destroyed only after this body. The
      // error becomes a test failure because an exception that left the destructor would terminate
      // the process.
      fpctl::dropHeldCalls();
    } catch (const fpctl::ControlError& e) {
      ADD_FAILURE() << e.what();
    }
    FpeCommon::setDomain(nullptr);
    // Takes back what setOsVersion chose, so that the version does not carry over into the next
    // test.
    platform::os::setVersionForTesting(std::nullopt);
  }

  static void setOsVersion(int major, int minor) {
    platform::os::setVersionForTesting(platform::os::Version{major, minor, 0});
  }

  // Declared before the daemon, so the home is set up first and removed last, and the daemon lives
  // entirely within it.
  ScopedHome home_;
  FileProviderDaemon daemon_;
};

// Injections built field by field.
inline fpctl::Injection failing(const std::string& operation, const platform::fileprovider::Error& error,
                                unsigned times = 1) {
  // Fields not named here keep their defaults. Leaving neverAnswer alone is what sets this
  // injection apart from the one held() makes.
  fpctl::Injection injection;
  injection.operation = operation;
  injection.error = error;
  injection.times = times;
  return injection;
}

// Carries no error and is meant for a single call. The fixture's destructor drops the calls still
// held at the end of a test.
inline fpctl::Injection held(const std::string& operation) {
  fpctl::Injection injection;
  injection.operation = operation;
  injection.neverAnswer = true;
  injection.times = 1;
  return injection;
}

inline fpctl::ItemState fileItem(const std::string& identifier, const std::string& path, bool materialized,
                                 bool dirty = false) {
  fpctl::ItemState state;
  state.identifier = identifier;
  state.path = path;
  state.materialized = materialized;
  state.dirty = dirty;
  // Derived from the identifier, so a test can predict the text and tell items apart: "a1" gives
  // "content of a1".
  state.content = "content of " + identifier;
  return state;
}

// The outcome of a completion: none when fulfilled, the failure otherwise. Fails the test when it
// is not satisfied within 20 seconds.
inline std::exception_ptr outcomeOf(const FpeCommon::Completion& completion) {
  // A future can be taken from a completion only once, so each completion can be passed to this
  // function a single time.
  auto future = completion->get_future();
  if (future.wait_for(boost::chrono::seconds(20)) != boost::future_status::ready) {
    ADD_FAILURE() << "the completion was not satisfied";
    // Looks like success to the caller; it is the failure recorded above that marks the test as
    // failed.
    return nullptr;
  }
  try {
    // Rethrows a stored failure, which the handler below keeps as a pointer so that it outlives
    // the catch block.
    future.get();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

// Rethrows `failure` as E and returns its message; fails the test when it is not an E.
template <typename E>
std::string messageOf(const std::exception_ptr& failure) {
  // Has to be checked first, because rethrow_exception requires a pointer that is not null.
  if (!failure) {
    ADD_FAILURE() << "no failure";
    return {};
  }
  try {
    std::rethrow_exception(failure);
  } catch (const E& e) {
    // Exceptions of types derived from E end up here too, so the check is for the kind of failure
    // and not for the exact class.
    return exceptionMessage(e);
  } catch (...) {
    // Does not end the test: the function goes on and returns an empty message, so a comparison in
    // the caller may fail as well.
    ADD_FAILURE() << "another failure";
  }
  return {};
}

// A volume that shows its mount path from the given poll on (never when none).
class FakeMountPointMonitor : public MountPointMonitor {
 public:
  // Polls count from 1. With mountedAtPoll 3 the first two polls find nothing, while the third and
  // all later ones return the path; 1 means mounted from the start.
  FakeMountPointMonitor(std::string uuid, boost::filesystem::path mountPath, std::optional<int> mountedAtPoll)
      : uuid_(std::move(uuid)), mountPath_(std::move(mountPath)), mountedAtPoll_(mountedAtPoll) {}

  std::optional<boost::filesystem::path> getMountPathIfMounted() const override {
    // Counts the current poll before comparing. The increment is one atomic step, so polls from
    // several threads get different numbers.
    const int poll = ++polls_;
    if (mountedAtPoll_ && poll >= *mountedAtPoll_) {
      return mountPath_;
    }
    return std::nullopt;
  }
  std::string getMountPointUUID() const override { return uuid_; }

  // The number of times the mount path was asked for; reading the UUID does not count.
  int polls() const { return polls_; }

 private:
  const std::string uuid_;
  const boost::filesystem::path mountPath_;
  const std::optional<int> mountedAtPoll_;
  mutable std::atomic<int> polls_{0};
};

// Keeps every metric; every other call is accepted and dropped.
class RecordingIpcSender : public IpcSender {
 public:
  // Returns a copy made under the lock, so a test can go through it while other threads are still
  // sending.
  std::vector<MetricData> metrics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return metrics_;
  }

  // The three ways to send a metric end in the same list. The item type and inode are not kept, so
  // a test cannot tell from the list which one was called.
  void sendMetric(const MetricData& data) override { record(data); }
  void sendMetricForItemType(ItemType::type, const MetricData& data) override { record(data); }
  void sendMetricForInode(InodeId, ItemType::type, const MetricData& data) override { record(data); }

  // Among the calls dropped from here on, those with a result return 0, an empty string or object,
  // or no value. A test that depends on a real answer needs a sender of its own.
  void addSyncClient(std::shared_ptr<TarnelToSyncIf>) override {}
  void tarnelReady(const TarnelInfo&) override {}
  void initFileSystemInfo(const NodeMetadata&, const std::vector<std::int64_t>&,
                          const std::vector<MfoTreeItem>&, const std::vector<MfoTreeItem>&,
                          const std::vector<std::int64_t>&) override {}
  void newEvent(const FileLevelEvent&) override {}
  void fetchFolder(const FolderFetchParams&) override {}
  std::int32_t getSyncPid() override { return 0; }
  void requestFileDownload(std::int64_t, std::int64_t, std::int64_t, ItemType::type, DownloadReason::type,
                           const std::string&, bool, const std::optional<std::string>&) override {}
  void cancelFileDownload(std::int64_t, bool) override {}
  void getThumbnailAsync(std::int64_t, std::int64_t, ThumbnailFormat::type) override {}
  void removeCachedThumbnail(std::int64_t, std::int64_t, ThumbnailFormat::type) override {}
  void pruneFolder(std::int64_t, std::int64_t, PruneFolderReason::type) override {}
  void notifyMarkForOffline(std::int64_t, ItemType::type, bool) override {}
  void retryFailedDownloads(const std::vector<DownloadErrorReason::type>&) override {}
  void promptUserBlockedProcess(const std::string&) override {}
  void notifyExclusiveFileHandleClosed(std::uint64_t) override {}
  void notifyFileOpenCloseStateChanged(InodeId, const boost::filesystem::path&,
                                       FileOpenCloseState::type) override {}
  void notifyCoAuthFileStateChanged(const std::string&, CoAuthFileAction::type) override {}
  std::int64_t zipFolderContents(const std::string&, const std::string&) override { return 0; }
  std::int64_t unzipPackage(const std::string&, const std::string&) override { return 0; }
  CloudProviderIconAndMenu iconAndMenuForNodeMetadata(const NodeMetadata&, bool) override { return {}; }
  void getContextMenuForNodeMetadataAsync(const std::vector<NodeMetadata>&, std::int64_t, bool) override {}
  void getItemStateForNodeMetadataAsync(const NodeMetadata&) override {}
  void sendConflictFsChangeNotification(const ConflictFsNotification&) override {}
  void sendStaleOfficeFileNotification(InodeId, const StaleOfficeFileNotification&) override {}
  void performAction(const std::vector<NodeMetadata>&, CloudProviderContextMenuItem::type,
                     const std::string&) override {}
  void notifyRenameBlocked(RenameBlockedReason::type, const std::string&) override {}
  std::optional<std::string> getKivItemChecksum(InodeId, ItemType::type) override { return std::nullopt; }
  void getNormalizedPackageChecksumAsync(InodeId, std::int64_t) override {}
  void reportSendFileDataAsyncStatus(std::int64_t, const SendFileDataAsyncStatus&) override {}
  void cfMigrationStarting() override {}
  void cfMigrationFinished() override {}
  void requestApprovalToDeleteFolderAsync(std::int64_t, const std::string&) override {}
  void cancelDeleteApprovalRequest(std::int64_t, const std::string&) override {}
  void openWebApp(const std::string&) override {}
  void showAboutDialog() override {}
  void showSearchUI() override {}
  void showKivDriveProblemItems() override {}
  void showTransfers() override {}
  void knownFolderRedirectionResult(KnownFolderRedirectionResultCode::type, const std::string&) override {}
  void knownFolderRedirectionParentEvent(KnownFolderRedirectionParentEvent::type) override {}

 private:
  void record(const MetricData& data) {
    // Appending may move the vector's storage, which must not happen while metrics() is copying
    // it.
    std::lock_guard<std::mutex> lock(mutex_);
    metrics_.push_back(data);
  }

  // Mutable because metrics() is const and still has to lock it.
  mutable std::mutex mutex_;  // guards metrics_
  std::vector<MetricData> metrics_;
};

}  // namespace kiv::test
