/*
 * Turns a page size and index into a half-open range of offsets at construction, then cuts that
 * range out of the snapshot on request. An unusable bound stays in the range as a marker, so the
 * constructor has no failure to report.
 */
#include "tarnel/ipc/fpe/pageiterator.h"

#include <algorithm>
#include <limits>

namespace kiv {
namespace {

// Where page `pageIndex` starts; -1 (beyond every snapshot once compared as unsigned) for a
// negative index or a product that does not fit.
std::int64_t pageStart(std::int64_t pageSize, std::int64_t pageIndex) {
  std::int64_t bound = 0;
  if (pageIndex < 0 || __builtin_mul_overflow(pageSize, pageIndex, &bound)) {
    return -1;
  }
  return bound;
}

std::int64_t pageEnd(std::int64_t pageSize, std::int64_t pageIndex) {
  // The largest index is excluded because adding 1 to it would overflow.
  if (pageIndex < 0 || pageIndex == std::numeric_limits<std::int64_t>::max()) {
    return -1;
  }
  return pageStart(pageSize, pageIndex + 1);
}

}  // namespace

PageIterator::PageIterator(const EnumerationItems& items, std::int64_t pageSize, std::int64_t pageIndex)
    : items_(items),
      pageSize_(pageSize),
      start_(pageStart(pageSize, pageIndex)),
      end_(pageEnd(pageSize, pageIndex)) {}

std::vector<TarnelToFpeNodeMetadata> PageIterator::getItems() const {
  const auto length = static_cast<std::uint64_t>(items_.size());
  const auto start = static_cast<std::uint64_t>(start_);
  const auto end = static_cast<std::uint64_t>(end_);
  if (items_.empty() || start >= length || end <= start) {
    return {};
  }
  // With 5 items and pages of 2, page 2 spans 4 to 6 and is clipped to 5, leaving one item.
  const auto last = std::min(end, length);
  return std::vector<TarnelToFpeNodeMetadata>(items_.begin() + static_cast<std::ptrdiff_t>(start),
                                              items_.begin() + static_cast<std::ptrdiff_t>(last));
}

bool PageIterator::hasNextPage() const {
  // A page size of 0 ends each page at 0, which would otherwise promise a next page forever.
  return pageSize_ > 0 && static_cast<std::uint64_t>(end_) < static_cast<std::uint64_t>(items_.size());
}

}  // namespace kiv
