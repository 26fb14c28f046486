// One item waiting in an item tracker's queue, with how many attempts were made for it.
#pragma once

#include <cstdint>

#include "tarnel/runtime/inodeid.h"

namespace kiv {

// An immutable value.
class SyncedItemInfo {
 public:
  SyncedItemInfo(InodeId inodeId, std::uint64_t attemptCount)
      : inodeId_(inodeId), attemptCount_(attemptCount) {}

  InodeId getInodeId() const { return inodeId_; }
  std::uint64_t getAttemptCount() const { return attemptCount_; }

  bool operator==(const SyncedItemInfo&) const = default;

 private:
  InodeId inodeId_;
  std::uint64_t attemptCount_;
};

}  // namespace kiv
