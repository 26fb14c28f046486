/*
 * Keeps the inodes in one deque and their anchors as runs of consecutive numbers, and finds
 * entries by binary search over the runs. Both place and erase locate an anchor with after, or by
 * comparing with the ends, and change the log cheaply at either end; a change in the middle goes
 * through rebuild. Any change to items_ has to keep runs_ and frontIndex_ in step, or positions
 * map to wrong anchors.
 */
#include "tarnel/fpe/domain/syncanchorlog.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace kiv {

// Needs a log with entries and an index not below frontIndex_; otherwise there is no earlier run
// for std::prev to step back to.
std::deque<SyncAnchorLog::Run>::const_iterator SyncAnchorLog::runOf(std::int64_t index) const {
  const auto next =
      std::upper_bound(runs_.begin(), runs_.end(), index,
                       [](std::int64_t value, const Run& run) { return value < run.firstIndex; });
  return std::prev(next);
}

std::uint64_t SyncAnchorLog::anchorAt(std::size_t position) const {
  const std::int64_t index = logicalIndex(position);
  const Run& run = *runOf(index);
  return run.firstAnchor + static_cast<std::uint64_t>(index - run.firstIndex);
}

std::size_t SyncAnchorLog::after(std::uint64_t anchor) const {
  // The last run that starts at or below the anchor holds it, or ends below it.
  const auto next =
      std::upper_bound(runs_.begin(), runs_.end(), anchor,
                       [](std::uint64_t value, const Run& run) { return value < run.firstAnchor; });
  if (next == runs_.begin()) {
    return 0;
  }
  const Run& run = *std::prev(next);
  const std::int64_t end = next != runs_.end() ? next->firstIndex : logicalIndex(items_.size());
  const std::uint64_t offset = anchor - run.firstAnchor;
  // With anchors 4, 6, 7 the runs are {4, 0} and {6, 1}. For anchor 5 the offset 1 reaches the end
  // of the first run, giving 1; for anchor 6 the offset 0 gives 1 + 0 + 1 = 2. Comparing unsigned
  // before the cast keeps huge anchors from overflowing.
  const std::int64_t index = offset >= static_cast<std::uint64_t>(end - run.firstIndex)
                                 ? end
                                 : run.firstIndex + static_cast<std::int64_t>(offset) + 1;
  return static_cast<std::size_t>(index - frontIndex_);
}

void SyncAnchorLog::pushBack(const Entry& entry) {
  if (items_.empty() || back().first + 1 != entry.first) {
    runs_.push_back({entry.first, logicalIndex(items_.size())});
  }
  items_.push_back(entry.second);
}

void SyncAnchorLog::pushFront(const Entry& entry) {
  // May go below zero, hence the signed type. Existing entries keep their logical indices, so no
  // other run needs adjusting.
  --frontIndex_;
  if (!items_.empty() && entry.first + 1 == runs_.front().firstAnchor) {
    runs_.front() = {entry.first, frontIndex_};
  } else {
    runs_.push_front({entry.first, frontIndex_});
  }
  items_.push_front(entry.second);
}

void SyncAnchorLog::dropFront(std::size_t count) {
  items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(count));
  // Has to be computed before frontIndex_ changes, since logicalIndex reads it.
  const std::int64_t front = logicalIndex(count);
  frontIndex_ = front;
  if (items_.empty()) {
    runs_.clear();
    return;
  }
  // Runs that now start at or before the new front: the last of them holds it.
  while (runs_.size() > 1 && runs_[1].firstIndex <= front) {
    runs_.pop_front();
  }
  Run& first = runs_.front();
  // Trims the run that straddles the cut: {10, 0} with three entries dropped becomes {13, 3}.
  first.firstAnchor += static_cast<std::uint64_t>(front - first.firstIndex);
  first.firstIndex = front;
}

void SyncAnchorLog::place(const Entry& entry, bool replace) {
  if (items_.empty() || back().first < entry.first) {
    pushBack(entry);
    return;
  }
  if (entry.first < front().first) {
    pushFront(entry);
    return;
  }
  const std::size_t at = after(entry.first);
  if (at > 0 && anchorAt(at - 1) == entry.first) {
    if (replace) {
      items_[at - 1] = entry.second;
    }
    return;
  }
  rebuild(at, &entry);
}

void SyncAnchorLog::erase(std::uint64_t anchor) {
  const std::size_t at = after(anchor);
  if (at == 0 || anchorAt(at - 1) != anchor) {
    return;
  }
  if (at == items_.size()) {
    items_.pop_back();
    if (items_.empty()) {
      runs_.clear();
    } else if (runs_.back().firstIndex == logicalIndex(items_.size())) {
      // The entry removed was the only one of its run, and an empty run must not stay behind.
      runs_.pop_back();
    }
    return;
  }
  if (at == 1) {
    dropFront(1);
    return;
  }
  rebuild(at - 1, nullptr);
}

void SyncAnchorLog::rebuild(std::size_t position, const Entry* entry) {
  std::vector<Entry> entries;
  entries.reserve(items_.size() + 1);
  popFront(items_.size(), [&](const Entry& kept) { entries.push_back(kept); });
  if (entry != nullptr) {
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(position), *entry);
  } else {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(position));
  }
  // Restarting at zero is possible because popFront has emptied runs_. The pushes then form the
  // runs anew, so leaving 2 out of 1, 2, 3 yields two runs.
  frontIndex_ = 0;
  for (const Entry& kept : entries) {
    pushBack(kept);
  }
}

}  // namespace kiv
