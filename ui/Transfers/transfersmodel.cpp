/*
 * Turns snapshots of running transfers into the rows, texts and footer lines of the transfers
 * window. A refresh runs applySnapshot, then applyNetworkActivity, then finishRefresh, and
 * reloadRows builds the two tables from what they stored. Records are compared by address: four
 * fixed ones stand for the group headers and the placeholder, and file records are new with each
 * readable snapshot. Row and header texts are worked out on request from the same stored state, so
 * rows should be reloaded before they are asked for.
 */
#include "ui/Transfers/transfersmodel.h"

#include <algorithm>

#include "platform/foundation/text.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace {

// Longer names are cut: a file name is at most a few hundred bytes.
constexpr std::size_t kMaxShownNameBytes = 1024;

// The group and placeholder records all have these same contents, so only their addresses tell
// them apart. Each call must therefore allocate a new record.
TransferRecord sentinel() {
  auto record = std::make_shared<uiipc::Transfer>();
  record->__set_name("");
  record->__set_size(-1);
  record->__set_bytesCompleted(-1);
  record->__set_syncEventSeqNo(-1);
  return record;
}

// Copies each transfer into a record of its own, with its name already checked, so rows hold no
// reference into the snapshot.
std::vector<TransferRecord> sortedRecords(const std::vector<uiipc::Transfer>& received) {
  std::vector<TransferRecord> records;
  records.reserve(received.size());
  for (const auto& transfer : received) {
    records.push_back(std::make_shared<const uiipc::Transfer>(checkedTransfer(transfer)));
  }
  // The most completed bytes come first. The sort is stable so that ties, such as many transfers
  // still at 0, stay in the order received and do not jump about between refreshes.
  std::stable_sort(records.begin(), records.end(), [](const TransferRecord& a, const TransferRecord& b) {
    return a->bytesCompleted > b->bytesCompleted;
  });
  return records;
}

// Judges by the lead byte alone: 0xE2 masked with 0xF0 gives 0xE0, hence 3. A continuation byte or
// 0xF8 and above falls through to 1, which makes shownName test that single byte, find it invalid
// and replace it.
std::size_t utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    return 2;
  }
  if ((lead & 0xF0) == 0xE0) {
    return 3;
  }
  if ((lead & 0xF8) == 0xF0) {
    return 4;
  }
  return 1;
}

std::string shownName(const std::string& name) {
  std::string text;
  if (kp::text::isValidUtf8(name)) {
    text = name;
  } else {
    for (std::size_t i = 0; i < name.size();) {
      const std::size_t length = utf8SequenceLength(static_cast<unsigned char>(name[i]));
      // The bounds check comes first because a name may end in the middle of a sequence; substr
      // would then quietly return fewer bytes than the lead byte promises.
      if (i + length <= name.size() && kp::text::isValidUtf8(std::string_view(name).substr(i, length))) {
        text.append(name, i, length);
        i += length;
      } else {
        // This is U+FFFD in UTF-8. Moving on by one byte, not by the promised length, keeps
        // readable characters that follow a stray lead byte.
        text += "\xEF\xBF\xBD";
        ++i;
      }
    }
  }
  // The cut comes after the mending because a replaced byte grows from one to three, so a name
  // within the limit before may be over it now.
  if (text.size() > kMaxShownNameBytes) {
    std::size_t end = kMaxShownNameBytes;
    // text[end] is the first byte to be dropped. If it continues a character, the cut moves back
    // to that character's lead byte: for a three-byte character at 1022 to 1024, end goes from
    // 1024 to 1022 and the whole character goes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    text.resize(end);
  }
  return text;
}

}  // namespace

uiipc::Transfer checkedTransfer(const uiipc::Transfer& received) {
  uiipc::Transfer transfer = received;
  transfer.name = shownName(received.name);
  return transfer;
}

TransfersModel::TransfersModel()
    : uploadsGroup_(sentinel()),
      downloadsGroup_(sentinel()),
      unsuccessfulTransfersGroup_(sentinel()),
      unsuccessfulTransfersPlaceholder_(sentinel()) {}

bool TransfersModel::applySnapshot(const uiipc::TransferSnapshot& snapshot) {
  // An empty list that was sent counts as readable; only an unset one does not. Both must be
  // present before either is taken, so uploads and downloads always come from the same snapshot.
  const bool readable = snapshot.__isset.uploadFiles && snapshot.__isset.downloadFiles;
  if (!readable) {
    LUM_LOG_ERROR << "Failed to convert";
  } else {
    uploads_ = sortedRecords(snapshot.uploadFiles);
    downloads_ = sortedRecords(snapshot.downloadFiles);
    // The set holds plain addresses owned by uploads_, so it has to be rebuilt whenever uploads_
    // is replaced.
    uploadIdentities_.clear();
    std::set<std::int64_t> listed;
    for (const auto& record : uploads_) {
      uploadIdentities_.insert(record.get());
      listed.insert(record->syncEventSeqNo);
    }
    // Stops are remembered by sequence number because record addresses change with each snapshot.
    // A number is forgotten once no upload carries it, so the set cannot grow without end.
    std::erase_if(stoppingSeqNos_, [&](std::int64_t seqNo) { return !listed.contains(seqNo); });
  }
  problemItemsCount_ = snapshot.problemItemsCount;
  globalFileTotalCount_ = snapshot.globalFileTotalCount;
  globalFileCompletedCount_ = snapshot.globalFileCompletedCount;
  globalByteTotalCount_ = snapshot.globalByteTotalCount;
  globalByteCompletedCount_ = snapshot.globalByteCompletedCount;
  globalDownloadFileTotalCount_ = snapshot.downloadGlobalFileTotalCount;
  globalDownloadFileCompletedCount_ = snapshot.downloadGlobalFileCompletedCount;
  globalDownloadByteTotalCount_ = snapshot.downloadGlobalByteTotalCount;
  globalDownloadByteCompletedCount_ = snapshot.downloadGlobalByteCompletedCount;
  return readable;
}

void TransfersModel::applyNetworkActivity(const std::optional<uiipc::NetworkActivityInfo>& activity) {
  if (activity) {
    uploadTimeRemaining_ = activity->uploadTimeRemaining;
    downloadTimeRemaining_ = activity->downloadTimeRemaining;
    uploadBytesPerSecond_ = activity->uploadBytesPerSecond;
    downloadBytesPerSecond_ = activity->downloadBytesPerSecond;
  } else if (!hadActiveDownloads_) {
    // A failed call leaves speeds and the upload estimate as they were.
    downloadTimeRemaining_ = -1;
  }
}

// Must follow applyNetworkActivity, which still needs hadActiveDownloads_ from the refresh before;
// setting it earlier would make a failed call judge by the new state.
void TransfersModel::finishRefresh() {
  const bool active = downloadsActive();
  if (!active) {
    downloadTimeRemaining_ = -1;
  }
  hadActiveDownloads_ = active;
}

bool TransfersModel::updateOffline(bool pathGood, std::optional<std::int32_t> onlineStatus) {
  const bool was = isOffline_;
  // A bad path means offline whatever the status says. With a good path only status 1 does, and a
  // status not yet reported counts as online.
  isOffline_ = !pathGood || (onlineStatus && *onlineStatus == 1);
  return was != isOffline_;
}

// Counts alone are enough: with an empty list and 4 of 10 files completed, 6 remain and the
// uploads header still shows.
bool TransfersModel::uploadsActive() const {
  return !uploads_.empty() || saturatingSub(globalFileTotalCount_, globalFileCompletedCount_) > 0;
}

bool TransfersModel::downloadsActive() const {
  return !downloads_.empty() ||
         saturatingSub(globalDownloadFileTotalCount_, globalDownloadFileCompletedCount_) > 0;
}

// Foretells whether retainedDownloadLine would keep the footer, without starting the grace period
// or resetting anything, so it can be asked at any time.
bool TransfersModel::hasRetainedDownloadFooter(double now) const {
  const auto& s = downloadSmoothing_;
  return downloads_.empty() &&
         saturatingSub(globalDownloadFileTotalCount_, globalDownloadFileCompletedCount_) <= 0 &&
         s.hasDisplay() && s.isIncomplete() && !s.graceOver(now) && s.displayedByteTotal > 0;
}

bool TransfersModel::hasSomethingToShow(double now) const {
  return uploadsActive() || downloadsActive() || problemItemsCount_ > 0 || hasRetainedDownloadFooter(now);
}

void TransfersModel::reconcileRetainedDownloadSessionOnReopen() {
  if (downloadSmoothing_.hasDisplay() && !downloadSmoothing_.isIncomplete()) {
    downloadSmoothing_.reset();
  }
}

// Empty for a speed of zero, for the initial -1 and while offline; the footer then leaves the
// speed out.
std::optional<std::string> TransfersModel::speedText(std::int64_t bytesPerSecond) const {
  if (bytesPerSecond > 0 && !isOffline_) {
    return TransferTexts::bytes(bytesPerSecond);
  }
  return std::nullopt;
}

// Runs while no downloads are active. A batch that stopped short keeps its last line for the grace
// period; one that was complete, or whose grace is over, is reset at once.
void TransfersModel::retainedDownloadLine(double now) {
  auto& s = downloadSmoothing_;
  if (!s.hasDisplay()) {
    s.idleObservedAwakeSeconds.reset();
    downloadsFooter_ = {};
    return;
  }
  // Only the first idle reload sets the start, otherwise each reload would prolong the grace
  // period.
  if (!s.idleObservedAwakeSeconds) {
    s.idleObservedAwakeSeconds = now;
  }
  if (s.isIncomplete() && !s.graceOver(now)) {
    if (s.displayedByteTotal > 0) {
      downloadsFooter_ = {TransferFooterText::downloaded(TransferTexts::bytes(s.displayedByteCompleted),
                                                         TransferTexts::bytes(s.displayedByteTotal),
                                                         speedText(downloadBytesPerSecond_)),
                          true};
    } else {
      downloadsFooter_ = {};
    }
    return;
  }
  s.reset();
  downloadsFooter_ = {};
}

void TransfersModel::reloadRows(double now) {
  // Two tables are used only when both directions have file rows to show; collapsing either group
  // or emptying either list brings everything back into the upper table.
  split_ = uploadsVisible_ && downloadsVisible_ && !uploads_.empty() && !downloads_.empty();
  std::vector<TransferRecord> top;
  std::vector<TransferRecord> bottom;
  // Downloads and the unsuccessful group go through this reference, so the order is uploads,
  // downloads, unsuccessful in both layouts.
  auto& downloadsTarget = split_ ? bottom : top;

  if (uploadsActive()) {
    top.push_back(uploadsGroup_);
    if (uploadsVisible_) {
      top.insert(top.end(), uploads_.begin(), uploads_.end());
    }
    uploadSmoothing_.activeStep(globalFileTotalCount_, globalFileCompletedCount_, globalByteTotalCount_,
                                globalByteCompletedCount_, now);
    uploadsFooter_ = {
        TransferFooterText::uploaded(TransferTexts::bytes(uploadSmoothing_.displayedByteCompleted),
                                     TransferTexts::bytes(uploadSmoothing_.displayedByteTotal),
                                     speedText(uploadBytesPerSecond_)),
        true};
  } else {
    uploadSmoothing_.idleStep(now);
    uploadsFooter_ = {};
  }

  if (downloadsActive()) {
    downloadSmoothing_.activeStep(globalDownloadFileTotalCount_, globalDownloadFileCompletedCount_,
                                  globalDownloadByteTotalCount_, globalDownloadByteCompletedCount_, now);
    downloadsTarget.push_back(downloadsGroup_);
    if (downloadsVisible_) {
      downloadsTarget.insert(downloadsTarget.end(), downloads_.begin(), downloads_.end());
    }
    // Without a byte total there is nothing to measure against, so the line is hidden, unlike the
    // uploads line, which shows whenever uploads are active.
    if (downloadSmoothing_.displayedByteTotal > 0) {
      downloadsFooter_ = {
          TransferFooterText::downloaded(TransferTexts::bytes(downloadSmoothing_.displayedByteCompleted),
                                         TransferTexts::bytes(downloadSmoothing_.displayedByteTotal),
                                         speedText(downloadBytesPerSecond_)),
          true};
    } else {
      downloadsFooter_ = {};
    }
  } else {
    retainedDownloadLine(now);
  }

  if (problemItemsCount_ > 0) {
    downloadsTarget.push_back(unsuccessfulTransfersGroup_);
    if (unsuccessfulTransfersVisible_) {
      downloadsTarget.push_back(unsuccessfulTransfersPlaceholder_);
    }
  }
  topRows_ = std::move(top);
  bottomRows_ = std::move(bottom);
}

// Flips only the flag. The rows and the split stay as they are until reloadRows, so the index
// refers to the rows last built.
bool TransfersModel::toggle(std::size_t row, Table table) {
  const auto& list = rows(table);
  if (row >= list.size()) {
    return false;
  }
  const auto& record = list[row];
  if (record == uploadsGroup_) {
    uploadsVisible_ = !uploadsVisible_;
  } else if (record == downloadsGroup_) {
    downloadsVisible_ = !downloadsVisible_;
  } else if (record == unsuccessfulTransfersGroup_) {
    unsuccessfulTransfersVisible_ = !unsuccessfulTransfersVisible_;
  } else {
    return false;
  }
  return true;
}

bool TransfersModel::isGroupRow(const TransferRecord& record) const {
  return record == uploadsGroup_ || record == downloadsGroup_ || record == unsuccessfulTransfersGroup_;
}

// Decides on the size header, so the unsuccessful group gives false even when expanded: its
// placeholder has no size.
bool TransfersModel::hasVisibleRows(const TransferRecord& record) const {
  if (record == uploadsGroup_) {
    return uploadsVisible_ && !uploads_.empty();
  }
  if (record == downloadsGroup_) {
    return downloadsVisible_ && !downloads_.empty();
  }
  return false;
}

// The first matching state wins: stopping, unknown size, not started, then running. The record
// should belong to the current lists, since an upload from an earlier snapshot is missing from
// uploadIdentities_ and would be taken for a download.
TransfersModel::FileRow TransfersModel::fileRow(const TransferRecord& record,
                                                bool cancellationEnabled) const {
  FileRow row;
  row.name = record->name;
  row.isUpload = uploadIdentities_.contains(record.get());
  row.stopping = row.isUpload && stoppingSeqNos_.contains(record->syncEventSeqNo);
  // The isset check matters because an unset number still reads as some value, which must not be
  // offered as an upload to stop.
  if (!row.stopping && cancellationEnabled && row.isUpload && record->__isset.syncEventSeqNo) {
    row.stopUploadSeqNo = record->syncEventSeqNo;
  }
  const std::int64_t size = record->size;
  const std::int64_t done = record->bytesCompleted;
  if (row.stopping) {
    row.sizeText = row.progressText =
        TransferTexts::text("Stopping…", "Shown on an upload whose stop was sent");
  } else if (size < 0) {
    row.sizeText = TransferTexts::text("Unknown", "Size of a transfer that is not known");
    row.progressText =
        done < 1 ? TransferTexts::text("Pending", "Shown on a transfer that has not started")
                 : TransferTexts::text("Calculating…",
                                       "Shown while the time remaining of a transfer is not known yet");
  } else if (done < 1 || size < 1) {
    row.progressText = TransferTexts::text("Pending", "Shown on a transfer that has not started");
    row.sizeText = TransferTexts::sizeText(done, size);
  } else {
    // Both values are at least 1 here, so the division is sound: 1500000 of 2000000 gives 75.
    row.progress = static_cast<double>(done) / static_cast<double>(size) * 100.0;
    const std::int64_t batchRemaining =
        row.isUpload ? saturatingSub(globalByteTotalCount_, globalByteCompletedCount_)
                     : saturatingSub(globalDownloadByteTotalCount_, globalDownloadByteCompletedCount_);
    row.progressText = TransferTexts::timeRemainingText(
        size, done, batchRemaining, row.isUpload ? uploadTimeRemaining_ : downloadTimeRemaining_, isOffline_);
    row.sizeText = TransferTexts::sizeText(done, size);
    row.sizeLeadingToColumn = 328;
  }
  return row;
}

// Any record that is not the uploads or downloads header gets the unsuccessful texts, so callers
// check isGroupRow first. The titles read the smoothing state, which reloadRows advances.
TransfersModel::GroupRow TransfersModel::groupRow(const TransferRecord& record) const {
  GroupRow row;
  if (record == uploadsGroup_) {
    row.title = TransferTexts::uploadsTitle(uploadSmoothing_, uploads_.size());
    row.expanded = uploadsVisible_;
    row.progressLabel = TransferTexts::timeRemainingLabel();
    row.progressValue = TransferTexts::timeRemainingValue(uploadTimeRemaining_, isOffline_);
    row.disclosureId = "TransfersUploadsDisclosure";
  } else if (record == downloadsGroup_) {
    row.title = TransferTexts::downloadsTitle(downloadSmoothing_, downloads_.size());
    row.expanded = downloadsVisible_;
    row.progressLabel = TransferTexts::timeRemainingLabel();
    row.progressValue = TransferTexts::timeRemainingValue(downloadTimeRemaining_, isOffline_);
    row.disclosureId = "TransfersDownloadsDisclosure";
  } else {
    row.title = TransferTexts::unsuccessfulTitle(problemItemsCount_);
    row.expanded = unsuccessfulTransfersVisible_;
    row.disclosureId = "TransfersUnsuccessfulDisclosure";
  }
  if (hasVisibleRows(record)) {
    row.sizeHeader = TransferTexts::text("Size", "Header of the size column of the transfers window");
  }
  return row;
}

}  // namespace kiv::ui
