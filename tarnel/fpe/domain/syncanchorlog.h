// The storage of the working-set change log: entries (sync anchor, inode) by ascending anchor,
// kept as the inodes alone plus the runs of consecutive anchors they were recorded under. Anchors
// come from a counter one at a time, so a log that the system has not read for a long time (an
// entry per change and per folder above it) is nearly one run and costs 8 bytes an entry, not 16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <utility>

#include "tarnel/runtime/inodeid.h"

namespace kiv {

// Not thread-safe. Adding at either end, removing at the back or from the front, and finding an
// anchor take constant or logarithmic time; adding or removing in the middle rebuilds the log,
// which only undoing changes out of order needs.
class SyncAnchorLog {
 public:
  using Entry = std::pair<std::uint64_t, InodeId>;

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  // Not on an empty log.
  Entry front() const { return {runs_.front().firstAnchor, items_.front()}; }
  Entry back() const { return {anchorAt(items_.size() - 1), items_.back()}; }

  // The position of the first entry whose anchor is above `anchor`; size() when there is none.
  std::size_t after(std::uint64_t anchor) const;
  std::uint64_t anchorAt(std::size_t position) const;
  InodeId itemAt(std::size_t position) const { return items_[position]; }

  // Puts the entry in its place; an anchor already present gets the item only with `replace`.
  void place(const Entry& entry, bool replace);
  // Removes the entry of `anchor`, if there is one.
  void erase(std::uint64_t anchor);
  // Removes the first `count` entries, handing each to `removed` first, oldest first.
  template <class Removed>
  void popFront(std::size_t count, Removed&& removed);

 private:
  // The anchors of the entries from logical index firstIndex up to the next run's firstIndex
  // (or the end) are firstAnchor, firstAnchor + 1 and so on. A logical index counts from a fixed
  // point, so that the runs keep theirs while entries come and go at the front.
  struct Run {
    std::uint64_t firstAnchor;
    std::int64_t firstIndex;
  };

  std::int64_t logicalIndex(std::size_t position) const {
    return frontIndex_ + static_cast<std::int64_t>(position);
  }
  // The run that holds the logical index.
  std::deque<Run>::const_iterator runOf(std::int64_t index) const;
  void pushBack(const Entry& entry);
  void pushFront(const Entry& entry);
  void dropFront(std::size_t count);
  // Rebuilds the log from its entries with `entry` added at `position`, or with the entry at
  // `position` left out.
  void rebuild(std::size_t position, const Entry* entry);

  std::deque<InodeId> items_;
  std::deque<Run> runs_;         // by ascending index and anchor; the first starts at frontIndex_
  std::int64_t frontIndex_ = 0;  // the logical index of items_.front()
};

template <class Removed>
void SyncAnchorLog::popFront(std::size_t count, Removed&& removed) {
  auto run = runs_.begin();
  for (std::size_t position = 0; position < count; ++position) {
    const std::int64_t index = logicalIndex(position);
    while (std::next(run) != runs_.end() && std::next(run)->firstIndex <= index) {
      ++run;
    }
    removed(Entry{run->firstAnchor + static_cast<std::uint64_t>(index - run->firstIndex), items_[position]});
  }
  dropFront(count);
}

}  // namespace kiv
