// Test doubles of IpcSender: one that accepts every call and keeps the names of those no derived
// double takes, and one that keeps the metrics it is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/ports/ipcsender.h"

namespace kiv::test {

// Every call does nothing and returns an empty value; its name is kept as unexpected, so that a
// test can require that the code under test made only the calls its double overrides. Any thread
// may call it.
class NullIpcSender : public IpcSender {
 public:
  // The names of the calls no derived double took, in the order they came.
  std::vector<std::string> unexpectedCalls() const {
    std::lock_guard<std::mutex> guard(unexpectedMutex_);
    return unexpected_;
  }

  void sendMetric(const MetricData&) override { unexpected(__func__); }
  void sendMetricForItemType(ItemType::type, const MetricData&) override { unexpected(__func__); }
  void sendMetricForInode(InodeId, ItemType::type, const MetricData&) override { unexpected(__func__); }
  void addSyncClient(std::shared_ptr<TarnelToSyncIf>) override { unexpected(__func__); }
  void tarnelReady(const TarnelInfo&) override { unexpected(__func__); }
  void initFileSystemInfo(const NodeMetadata&, const std::vector<std::int64_t>&,
                          const std::vector<MfoTreeItem>&, const std::vector<MfoTreeItem>&,
                          const std::vector<std::int64_t>&) override {
    unexpected(__func__);
  }
  void newEvent(const FileLevelEvent&) override { unexpected(__func__); }
  void fetchFolder(const FolderFetchParams&) override { unexpected(__func__); }
  std::int32_t getSyncPid() override { return unexpected(__func__), 0; }
  void requestFileDownload(std::int64_t, std::int64_t, std::int64_t, ItemType::type, DownloadReason::type,
                           const std::string&, bool, const std::optional<std::string>&) override {
    unexpected(__func__);
  }
  void cancelFileDownload(std::int64_t, bool) override { unexpected(__func__); }
  void getThumbnailAsync(std::int64_t, std::int64_t, ThumbnailFormat::type) override { unexpected(__func__); }
  void removeCachedThumbnail(std::int64_t, std::int64_t, ThumbnailFormat::type) override {
    unexpected(__func__);
  }
  void pruneFolder(std::int64_t, std::int64_t, PruneFolderReason::type) override { unexpected(__func__); }
  void notifyMarkForOffline(std::int64_t, ItemType::type, bool) override { unexpected(__func__); }
  void retryFailedDownloads(const std::vector<DownloadErrorReason::type>&) override { unexpected(__func__); }
  void promptUserBlockedProcess(const std::string&) override { unexpected(__func__); }
  void notifyExclusiveFileHandleClosed(std::uint64_t) override { unexpected(__func__); }
  void notifyFileOpenCloseStateChanged(InodeId, const boost::filesystem::path&,
                                       FileOpenCloseState::type) override {
    unexpected(__func__);
  }
  void notifyCoAuthFileStateChanged(const std::string&, CoAuthFileAction::type) override {
    unexpected(__func__);
  }
  std::int64_t zipFolderContents(const std::string&, const std::string&) override {
    return unexpected(__func__), 0;
  }
  std::int64_t unzipPackage(const std::string&, const std::string&) override {
    return unexpected(__func__), 0;
  }
  CloudProviderIconAndMenu iconAndMenuForNodeMetadata(const NodeMetadata&, bool) override {
    return unexpected(__func__), CloudProviderIconAndMenu();
  }
  void getContextMenuForNodeMetadataAsync(const std::vector<NodeMetadata>&, std::int64_t, bool) override {
    unexpected(__func__);
  }
  void getItemStateForNodeMetadataAsync(const NodeMetadata&) override { unexpected(__func__); }
  void sendConflictFsChangeNotification(const ConflictFsNotification&) override { unexpected(__func__); }
  void sendStaleOfficeFileNotification(InodeId, const StaleOfficeFileNotification&) override {
    unexpected(__func__);
  }
  void performAction(const std::vector<NodeMetadata>&, CloudProviderContextMenuItem::type,
                     const std::string&) override {
    unexpected(__func__);
  }
  void notifyRenameBlocked(RenameBlockedReason::type, const std::string&) override { unexpected(__func__); }
  std::optional<std::string> getKivItemChecksum(InodeId, ItemType::type) override {
    return unexpected(__func__), std::nullopt;
  }
  void getNormalizedPackageChecksumAsync(InodeId, std::int64_t) override { unexpected(__func__); }
  void reportSendFileDataAsyncStatus(std::int64_t, const SendFileDataAsyncStatus&) override {
    unexpected(__func__);
  }
  void cfMigrationStarting() override { unexpected(__func__); }
  void cfMigrationFinished() override { unexpected(__func__); }
  void requestApprovalToDeleteFolderAsync(std::int64_t, const std::string&) override { unexpected(__func__); }
  void cancelDeleteApprovalRequest(std::int64_t, const std::string&) override { unexpected(__func__); }
  void openWebApp(const std::string&) override { unexpected(__func__); }
  void showAboutDialog() override { unexpected(__func__); }
  void showSearchUI() override { unexpected(__func__); }
  void showKivDriveProblemItems() override { unexpected(__func__); }
  void showTransfers() override { unexpected(__func__); }
  void knownFolderRedirectionResult(KnownFolderRedirectionResultCode::type, const std::string&) override {
    unexpected(__func__);
  }
  void knownFolderRedirectionParentEvent(KnownFolderRedirectionParentEvent::type) override {
    unexpected(__func__);
  }

 private:
  void unexpected(const char* call) {
    std::lock_guard<std::mutex> guard(unexpectedMutex_);
    unexpected_.emplace_back(call);
  }

  mutable std::mutex unexpectedMutex_;  // guards unexpected_
  std::vector<std::string> unexpected_;
};

// For benchmarks and tests that measure something else: file-level events, metrics and folder
// fetches are dropped without being kept as unexpected.
class QuietIpcSender : public NullIpcSender {
 public:
  void newEvent(const FileLevelEvent&) override {}
  void sendMetric(const MetricData&) override {}
  void sendMetricForItemType(ItemType::type, const MetricData&) override {}
  void sendMetricForInode(InodeId, ItemType::type, const MetricData&) override {}
  void fetchFolder(const FolderFetchParams&) override {}
};

// Keeps every metric it is sent, whichever of the three calls sent it; the other calls are
// NullIpcSender's. Any thread may call it while the test reads.
class MetricRecordingIpcSender : public NullIpcSender {
 public:
  // A metric as it was sent; `inodeId` is none but for sendMetricForInode.
  struct Sent : MetricData {
    std::optional<InodeId> inodeId;
  };

  void sendMetric(const MetricData& data) override { record(data, std::nullopt); }
  void sendMetricForItemType(ItemType::type, const MetricData& data) override { record(data, std::nullopt); }
  void sendMetricForInode(InodeId inodeId, ItemType::type, const MetricData& data) override {
    record(data, inodeId);
  }

  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> guard(metricsMutex_);
    return sent_;
  }
  std::vector<MetricData> metrics() const {
    const std::vector<Sent> all = sent();
    return std::vector<MetricData>(all.begin(), all.end());
  }
  // The metrics of that name, in the order they came.
  std::vector<MetricData> metricsNamed(const std::string& metricName) const {
    std::vector<MetricData> out;
    for (const Sent& s : sent()) {
      if (s.metricName == metricName) {
        out.push_back(s);
      }
    }
    return out;
  }
  int count(const std::string& metricName) const { return static_cast<int>(metricsNamed(metricName).size()); }

 private:
  void record(const MetricData& data, std::optional<InodeId> inodeId) {
    std::lock_guard<std::mutex> guard(metricsMutex_);
    sent_.push_back(Sent{data, inodeId});
  }

  mutable std::mutex metricsMutex_;  // guards sent_
  std::vector<Sent> sent_;
};

}  // namespace kiv::test
