// A change record that deletes a file's background cache record and, unless committed, puts
// it back and downloads it again.
#pragma once

#include <memory>

#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

class BackgroundCache;
class BackgroundCacheFile;

// For one file only; `cache` must outlive the record. The delete clears the record's data, so
// an undo downloads from the start.
class BackgroundCacheDeleteTx : public Transaction {
 public:
  explicit BackgroundCacheDeleteTx(BackgroundCache& cache) : cache_(cache) {}
  // Undoes an uncommitted delete; a failing undo is logged, never thrown.
  ~BackgroundCacheDeleteTx() override;

  // Returns false when the file has no record; otherwise deletes it and returns true. Throws
  // BackgroundCacheTxAlreadySetException after an earlier call returned true.
  bool deleteCacheFile(const FSFileConstPtr& file);
  void commit() override;

 private:
  BackgroundCache& cache_;
  std::shared_ptr<BackgroundCacheFile> record_;
  FSFileConstPtr file_;
};

}  // namespace kiv
