// A change record that replaces a file's background cache record by a new one of another size,
// and puts the old record object back unless committed.
#pragma once

#include <cstdint>
#include <memory>

#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

class BackgroundCache;
class BackgroundCacheFile;

// For one file only; `cache` must outlive the record. The old record's data is cleared by the
// update, so an undo restores it empty and without a download; its handler starts it again.
class BackgroundCacheUpdateTx : public Transaction {
 public:
  explicit BackgroundCacheUpdateTx(BackgroundCache& cache) : cache_(cache) {}
  // Undoes an uncommitted update; a failing undo is logged, never thrown.
  ~BackgroundCacheUpdateTx() override;

  // Returns false when the file has no record. Otherwise deletes it (data cleared,
  // mark-for-offline downloads cancelled), creates one of `size` under a new id and returns
  // true. Throws BackgroundCacheTxAlreadySetException after an earlier call returned true.
  bool updateCacheFile(const FSFileConstPtr& file, std::uint64_t size);
  void commit() override;

 private:
  BackgroundCache& cache_;
  std::shared_ptr<BackgroundCacheFile> oldRecord_;
  FSFileConstPtr file_;
};

}  // namespace kiv
