/*
 * Times one folder fetch and reports how it ended. The constructor starts the stopwatch, logMetric
 * stops it, and getElapsed reads it at either stage. The result is judged from the folder as it
 * stands in the tree when logMetric runs, so the folder's state must be updated first.
 */
#include "tarnel/fpe/folderfetch/folderfetchrequest.h"

#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/wire/metrics.h"

namespace kiv {

FolderFetchRequest::FolderFetchRequest(InodeId inodeId, FileTreeManager& fileTreeManager,
                                       const SystemClock& clock, const FolderFetchAdditionalDataPtr& creator)
    : inodeId_(inodeId),
      fileTreeManager_(fileTreeManager),
      clock_(clock),
      additionalData_{creator},
      startedAt_(clock.steadyNow()) {}

std::chrono::milliseconds FolderFetchRequest::getElapsed() const {
  const auto end = stoppedAt_ ? *stoppedAt_ : clock_.steadyNow();
  return std::chrono::milliseconds(
      boost::chrono::duration_cast<boost::chrono::milliseconds>(end - startedAt_).count());
}

void FolderFetchRequest::logMetric(MetricSender& sender) {
  // Only the first call stops the watch, so a repeated call reports the same elapsed time.
  if (!stoppedAt_) {
    stoppedAt_ = clock_.steadyNow();
  }
  // The request ends also when its folder has left the tree; there is nothing to report then.
  const FSNodePtr node = fileTreeManager_.maybeGetNode(inodeId_);
  if (!node || !node->isFolder()) {
    return;
  }
  const auto& folder = static_cast<const MacFSFolder&>(*node);
  std::optional<metrics::FolderFetchResult> result;
  if (folder.wasFetched()) {
    result = metrics::FolderFetchResult::Successful;
  } else {
    // Reached only for a folder that is not fetched. An error outside these three leaves `result`
    // empty, and the check below then sends nothing.
    switch (folder.getFolderFetchError()) {
      case TarnelFolderFetchError::Offline:
        result = metrics::FolderFetchResult::FailedOffline;
        break;
      case TarnelFolderFetchError::Timeout:
        result = metrics::FolderFetchResult::FailedNetworkError;
        break;
      case TarnelFolderFetchError::Unknown:
        result = metrics::FolderFetchResult::FailedKivError;
        break;
      default:
        break;
    }
  }
  if (result) {
    metrics::sendFolderFetchMetrics(sender, getElapsed(), *result, folder.isRootFolder());
  }
}

}  // namespace kiv
