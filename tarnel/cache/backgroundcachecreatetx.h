// A change record that creates a background cache record and drops it again unless committed.
#pragma once

#include <cstdint>

#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

class BackgroundCache;

// For one file only; `cache` must outlive the record.
class BackgroundCacheCreateTx : public Transaction {
 public:
  explicit BackgroundCacheCreateTx(BackgroundCache& cache) : cache_(cache) {}
  // Undoes an uncommitted creation; a failing undo is logged, never thrown.
  ~BackgroundCacheCreateTx() override;

  // Creates the record when the file has none and returns true; returns false otherwise.
  // Throws BackgroundCacheTxAlreadySetException after an earlier call returned true.
  bool createCacheFile(const FSFileConstPtr& file, std::uint64_t size);
  void commit() override;

 private:
  BackgroundCache& cache_;
  FSFileConstPtr file_;  // the file it created a record for
};

}  // namespace kiv
