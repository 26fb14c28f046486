/*
 * Sends the sender's queued events on commit; the destructor's clearing then finds nothing left.
 */
#include "tarnel/fpe/filelevelevent/flesender/flesendertx.h"

#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"

namespace kiv {

FleSenderTx::~FleSenderTx() {
  sender_.clearPendingFles();
}

void FleSenderTx::commit() noexcept {
  sender_.sendPendingFles();
}

}  // namespace kiv
