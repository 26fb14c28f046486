// What the transfers window shows, without the window: the last snapshot's sorted uploads and
// downloads, the batch counts and estimates, the stops sent, the smoothing of both directions, the
// groups' expanded states and the two tables' rows, and the texts of each row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "sync_ui_types.h"
#include "ui/Transfers/transferprogress.h"

namespace kiv::ui {

// A row is a reference to a record: rows are told apart by identity, never by contents.
using TransferRecord = std::shared_ptr<const uiipc::Transfer>;

// Main thread only. `now` arguments are awake time in seconds.
class TransfersModel {
 public:
  enum class Table { upper, lower };

  // The texts and state of one file row.
  struct FileRow {
    std::string name;
    bool isUpload = false;
    bool stopping = false;
    // The sequence number that the row's stop button would stop; empty: no stop button.
    std::optional<std::int64_t> stopUploadSeqNo;
    std::string sizeText;
    std::string progressText;
    // The progress in percent when the progress indicator shows.
    std::optional<double> progress;
    int sizeLeadingToColumn = 350;
  };

  // The texts and state of one group header row.
  struct GroupRow {
    std::string title;
    bool expanded = true;
    std::string sizeHeader;
    // "Time Remaining" and its value; both empty for the unsuccessful-transfers group.
    std::string progressLabel;
    std::string progressValue;
    std::string disclosureId;
  };

  // One footer line: its text and whether it shows.
  struct FooterLine {
    std::string text;
    bool shown = false;
  };

  TransfersModel();

  // Refresh steps on a snapshot of the sync application. False, with "Failed to convert" logged,
  // when one of its file lists is missing: the previous lists are kept, the counts are taken.
  bool applySnapshot(const uiipc::TransferSnapshot& snapshot);
  // The network activity; nullopt when the call failed (the download estimate is then dropped
  // unless downloads were active).
  void applyNetworkActivity(const std::optional<uiipc::NetworkActivityInfo>& activity);
  // After both: drops the download estimate when downloads are not active and remembers whether
  // they were.
  void finishRefresh();

  // Sets the offline state from the network path and the sync application's online status
  // (nullopt: none reported yet); true when it changed.
  bool updateOffline(bool pathGood, std::optional<std::int32_t> onlineStatus);
  bool isOffline() const { return isOffline_; }

  bool uploadsActive() const;
  bool downloadsActive() const;
  bool hasRetainedDownloadFooter(double now) const;
  // Anything besides the empty state.
  bool hasSomethingToShow(double now) const;
  // On reopening the window: a finished download batch starts over.
  void reconcileRetainedDownloadSessionOnReopen();

  // Rebuilds both row lists and the footer lines from the stored snapshot, with one smoothing step
  // per direction.
  void reloadRows(double now);
  // Flips the expanded state of the group at that row; true when a group was flipped (the rows are
  // then rebuilt by the caller).
  bool toggle(std::size_t row, Table table);
  // Records the stop of an upload once it was sent.
  void markStopping(std::int64_t seqNo) { stoppingSeqNos_.insert(seqNo); }

  const std::vector<TransferRecord>& rows(Table table) const {
    return table == Table::lower ? bottomRows_ : topRows_;
  }
  bool isSplit() const { return split_; }
  const FooterLine& uploadsFooter() const { return uploadsFooter_; }
  const FooterLine& downloadsFooter() const { return downloadsFooter_; }

  bool isGroupRow(const TransferRecord& record) const;
  bool isPlaceholder(const TransferRecord& record) const {
    return record == unsuccessfulTransfersPlaceholder_;
  }
  bool shouldSelectRow(const TransferRecord& record) const { return !isPlaceholder(record); }
  bool hasVisibleRows(const TransferRecord& record) const;
  // The row's texts; `cancellationEnabled` is the sync application's upload-cancellation switch.
  FileRow fileRow(const TransferRecord& record, bool cancellationEnabled) const;
  GroupRow groupRow(const TransferRecord& record) const;

  const std::vector<TransferRecord>& uploads() const { return uploads_; }
  const std::vector<TransferRecord>& downloads() const { return downloads_; }
  const std::set<std::int64_t>& stoppingSeqNos() const { return stoppingSeqNos_; }
  std::int64_t problemItemsCount() const { return problemItemsCount_; }
  const SmoothedTransferProgress& uploadSmoothing() const { return uploadSmoothing_; }
  const SmoothedTransferProgress& downloadSmoothing() const { return downloadSmoothing_; }
  std::int64_t uploadTimeRemaining() const { return uploadTimeRemaining_; }
  std::int64_t downloadTimeRemaining() const { return downloadTimeRemaining_; }
  bool uploadsVisible() const { return uploadsVisible_; }
  bool downloadsVisible() const { return downloadsVisible_; }
  bool unsuccessfulTransfersVisible() const { return unsuccessfulTransfersVisible_; }

 private:
  std::optional<std::string> speedText(std::int64_t bytesPerSecond) const;
  void retainedDownloadLine(double now);

  const TransferRecord uploadsGroup_;
  const TransferRecord downloadsGroup_;
  const TransferRecord unsuccessfulTransfersGroup_;
  const TransferRecord unsuccessfulTransfersPlaceholder_;

  std::vector<TransferRecord> topRows_;
  std::vector<TransferRecord> bottomRows_;
  bool split_ = false;
  std::vector<TransferRecord> uploads_;
  std::vector<TransferRecord> downloads_;
  std::unordered_set<const uiipc::Transfer*> uploadIdentities_;
  std::set<std::int64_t> stoppingSeqNos_;
  std::int64_t problemItemsCount_ = 0;
  std::int64_t globalFileTotalCount_ = 0;
  std::int64_t globalFileCompletedCount_ = 0;
  std::int64_t globalByteTotalCount_ = 0;
  std::int64_t globalByteCompletedCount_ = 0;
  std::int64_t globalDownloadFileTotalCount_ = 0;
  std::int64_t globalDownloadFileCompletedCount_ = 0;
  std::int64_t globalDownloadByteTotalCount_ = 0;
  std::int64_t globalDownloadByteCompletedCount_ = 0;
  SmoothedTransferProgress uploadSmoothing_;
  SmoothedTransferProgress downloadSmoothing_;
  std::int64_t uploadTimeRemaining_ = -1;
  std::int64_t downloadTimeRemaining_ = -1;
  bool hadActiveDownloads_ = false;
  std::int64_t uploadBytesPerSecond_ = -1;
  std::int64_t downloadBytesPerSecond_ = -1;
  bool isOffline_ = false;
  bool uploadsVisible_ = true;
  bool downloadsVisible_ = true;
  bool unsuccessfulTransfersVisible_ = true;
  FooterLine uploadsFooter_;
  FooterLine downloadsFooter_;
};

// A record as it may be shown: a name that is valid UTF-8 (bad bytes replaced) and of bounded
// length; the other fields as sent.
uiipc::Transfer checkedTransfer(const uiipc::Transfer& received);

}  // namespace kiv::ui
