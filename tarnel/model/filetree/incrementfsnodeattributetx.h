// Increments a node's sync anchor, content version and/or metadata version inside a unit of
// work; unless the unit commits, the values from before the last increment come back.
#pragma once

#include <cstdint>
#include <optional>

#include "tarnel/runtime/transaction.h"

namespace kiv {

class MacFSNode;

// Made through TransactionsOnThread::add and used on that thread with the engine-wide mutex
// held; the node must outlive it.
class IncrementFSNodeAttributeTx : public Transaction {
 public:
  // Bits of the attribute mask; any combination.
  static constexpr std::uint32_t kSyncAnchor = 1;
  static constexpr std::uint32_t kContentVersion = 2;
  static constexpr std::uint32_t kMetadataVersion = 4;

  IncrementFSNodeAttributeTx(MacFSNode& node, std::uint32_t mask) : node_(node), mask_(mask) {}
  ~IncrementFSNodeAttributeTx() override;

  // Each call saves the values it changes, replacing what an earlier call saved. The counters
  // wrap around.
  void increment();
  void incrementByStep(std::uint64_t step);
  void commit() noexcept override;

 private:
  void saveOldValues();

  MacFSNode& node_;
  std::uint32_t mask_;
  std::optional<std::uint64_t> oldSyncAnchor_;
  std::optional<std::uint64_t> oldContentVersion_;
  std::optional<std::uint64_t> oldMetadataVersion_;
};

}  // namespace kiv
