// Cuts one page, addressed by its zero-based index, out of a folder enumeration's snapshot.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "fpenodemetadata_types.h"

namespace kiv {

using EnumerationItems = std::deque<TarnelToFpeNodeMetadata>;

// Borrows the snapshot: `items` must outlive the iterator and stay unchanged while it is used.
// Page k holds the items [pageSize * k, pageSize * (k + 1)); an index beyond the snapshot, a
// negative index or one whose bounds do not fit 64 bits gives an empty last page.
class PageIterator {
 public:
  PageIterator(const EnumerationItems& items, std::int64_t pageSize, std::int64_t pageIndex);

  std::vector<TarnelToFpeNodeMetadata> getItems() const;
  bool hasNextPage() const;

 private:
  const EnumerationItems& items_;
  std::int64_t pageSize_;
  // Both compared with the snapshot length as unsigned values, so a negative bound lies beyond it.
  std::int64_t start_;
  std::int64_t end_;
};

}  // namespace kiv
