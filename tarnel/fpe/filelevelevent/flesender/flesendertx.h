// The change record that lets queued file-level events leave the engine only when their unit
// of work commits: committing sends them, ending without a commit drops them.
#pragma once

#include "tarnel/runtime/transaction.h"

namespace kiv {

class FpeFleSender;

// The sender's queue is shared by every unit of work: in nested scopes the first record to
// commit sends all queued events and the first destroyed uncommitted drops them. Used on one
// thread with the engine-wide mutex held; the sender must outlive it.
class FleSenderTx : public Transaction {
 public:
  explicit FleSenderTx(FpeFleSender& sender) : sender_(sender) {}
  // Drops whatever is still queued.
  ~FleSenderTx() override;

  // Runs after the database committed, so it never throws: the IPC sender only queues.
  void commit() noexcept override;

 private:
  FpeFleSender& sender_;
};

}  // namespace kiv
