// Sets a node's modification time inside a unit of work; unless the unit commits, the old time
// comes back (for a file also as its flush time).
#pragma once

#include <optional>

#include "fpenodemetadata_types.h"
#include "tarnel/model/filetree/fsnode/basefsnode.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// Made through TransactionsOnThread::add and used on that thread with the engine-wide mutex
// held. Each call records its node and saves that node's time, replacing what an earlier call
// saved: the undo restores the time from before the last call.
class FileTreeManagerSetFSFpeNodeMetadataTx : public Transaction {
 public:
  FileTreeManagerSetFSFpeNodeMetadataTx() = default;
  ~FileTreeManagerSetFSFpeNodeMetadataTx() override;

  // The record's modifiedAtTimestamp (seconds since the epoch); a record without one changes
  // nothing and records nothing.
  void setModifiedAtTimestamp(const FSNodePtr& node, const FpeNodeMetadata& metadata);
  void setModifiedAtTimestamp(const FSNodePtr& node, FSTimePoint time);
  void commit() noexcept override;

 private:
  std::optional<FSTimePoint> oldModifiedAt_;
  FSNodePtr node_;
};

}  // namespace kiv
