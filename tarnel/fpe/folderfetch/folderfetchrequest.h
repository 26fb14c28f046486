// One outstanding fetch of a folder's listing: the callers that asked for it, the condition
// its waiters sleep on, and the stopwatch of the folder-fetch metric. The folder fetcher keeps
// one per folder until the answer arrives; a waiter keeps it alive after that.
#pragma once

#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/condition_variable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "tarnel/fpe/folderfetch/folderfetchadditionaldata.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class FileTreeManager;
class MetricSender;
class SystemClock;

// Used under the engine-wide mutex only; the condition's waiters hold that mutex around it.
class FolderFetchRequest : private NonCopyable {
 public:
  // The stopwatch starts now; `creator` is the first entry of the list. The tree manager and
  // the clock must outlive the request.
  FolderFetchRequest(InodeId inodeId, FileTreeManager& fileTreeManager, const SystemClock& clock,
                     const FolderFetchAdditionalDataPtr& creator);

  InodeId getInodeId() const { return inodeId_; }

  // One entry per caller, in the order they asked.
  void addAdditionalData(const FolderFetchAdditionalDataPtr& data) { additionalData_.push_back(data); }
  const std::vector<FolderFetchAdditionalDataPtr>& getAdditionalData() const { return additionalData_; }

  boost::condition_variable_any& getCondition() { return condition_; }

  // Asks for the children to be prefetched with `weight` when the answer arrives; a later call
  // replaces the weight.
  void setPrefetchOnCompletion(std::uint64_t weight) {
    prefetchOnCompletion_ = true;
    prefetchPriorityWeight_ = weight;
  }
  bool getPrefetchOnCompletion() const { return prefetchOnCompletion_; }
  std::optional<std::uint64_t> getPrefetchPriorityWeight() const { return prefetchPriorityWeight_; }

  // Set when the fetcher lets the request go (answer, error, exit signal or a failed caller).
  // A waiter stops at it: a later fetch of the folder is a new request, which never wakes the
  // waiters of this one.
  void markEnded() { ended_ = true; }
  bool hasEnded() const { return ended_; }

  // Time since the request was made, up to the stop when the metric was sent.
  std::chrono::milliseconds getElapsed() const;

  // Stops the stopwatch and sends the folder-fetch metric by the folder's state: "Successful"
  // when it is fetched or prefetched, else by its fetch error (offline, time-out, unknown);
  // other errors, and a folder that has left the tree, send nothing.
  void logMetric(MetricSender& sender);

 private:
  InodeId inodeId_;
  FileTreeManager& fileTreeManager_;
  const SystemClock& clock_;
  std::vector<FolderFetchAdditionalDataPtr> additionalData_;
  boost::chrono::steady_clock::time_point startedAt_;
  std::optional<boost::chrono::steady_clock::time_point> stoppedAt_;
  boost::condition_variable_any condition_;
  bool prefetchOnCompletion_ = false;
  bool ended_ = false;
  std::optional<std::uint64_t> prefetchPriorityWeight_;
};

}  // namespace kiv
