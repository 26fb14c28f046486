#include "tarnel/fpe/domain/enumeratortracker.h"

#include <algorithm>
#include <iterator>
#include <random>

namespace kiv {

void EnumeratorTrackerImpl::update(const std::vector<InodeId>& added, const std::vector<InodeId>& removed,
                                   bool enumeratedFromScratch) {
  if (enumeratedFromScratch) {
    materialized_.clear();
    ready_ = true;
  } else if (!ready_) {
    KIV_THROW(
        FpeMaterializedSetInvalidUpdateException() << exceptionExceptionMessage(
            "Received an update on the Materialized set without receiving the enumeration from scratch"));
  }
  materialized_.insert(added.begin(), added.end());
  for (InodeId inodeId : removed) {
    materialized_.erase(inodeId);
  }
}

bool EnumeratorTrackerImpl::isPresent(InodeId inodeId) {
  return materialized_.contains(inodeId);
}

bool EnumeratorTrackerImpl::isReady() {
  return ready_;
}

std::uint64_t EnumeratorTrackerImpl::getMaxOffsetForRandomSampling(int windowSize) {
  // A window at least as large as the set has only the start position 0; a negative size is an
  // empty window. Subtracting blindly would wrap around to a huge offset past the set's end.
  const std::uint64_t size = materialized_.size();
  const std::uint64_t window = windowSize > 0 ? static_cast<std::uint64_t>(windowSize) : 0;
  return size > window ? size - window : 0;
}

std::vector<InodeId> EnumeratorTrackerImpl::getRandomSampleFromMaterializedSet(int sampleSize,
                                                                               int windowSize) {
  if (sampleSize <= 0) {
    return {};
  }
  const auto wanted = static_cast<std::uint64_t>(sampleSize);
  if (materialized_.size() < wanted) {
    return {materialized_.begin(), materialized_.end()};
  }

  auto first = materialized_.begin();
  std::uint64_t windowLength = materialized_.size();
  const std::uint64_t window = windowSize > 0 ? static_cast<std::uint64_t>(windowSize) : 0;
  if (windowLength > window) {
    const std::uint64_t offset = std::min(random_.getRandomNum(getMaxOffsetForRandomSampling(windowSize)),
                                          getMaxOffsetForRandomSampling(windowSize));
    std::advance(first, static_cast<std::ptrdiff_t>(offset));
    windowLength = window;
  }

  // Selection sampling (Knuth's Algorithm S): each remaining item is taken with probability
  // needed / remaining, which makes every subset of the wanted size equally likely and keeps
  // the window's ascending order.
  std::mt19937 generator(std::random_device{}());
  std::vector<InodeId> sample;
  sample.reserve(std::min(wanted, windowLength));
  std::uint64_t remaining = windowLength;
  for (auto it = first; remaining > 0 && sample.size() < wanted; ++it, --remaining) {
    const std::uint64_t needed = wanted - sample.size();
    if (std::uniform_int_distribution<std::uint64_t>(0, remaining - 1)(generator) < needed) {
      sample.push_back(*it);
    }
  }
  return sample;
}

}  // namespace kiv
