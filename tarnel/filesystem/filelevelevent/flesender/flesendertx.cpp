/*
 * Has the sender send its pending events on commit, and clear them on destruction whether
 * committed or not.
 */
#include "tarnel/filesystem/filelevelevent/flesender/flesendertx.h"

#include "tarnel/filesystem/filelevelevent/flesender/fpe/fpeflesender.h"

namespace kiv {

FleSenderTx::~FleSenderTx() {
  sender_.clearPendingFles();
}

void FleSenderTx::commit() noexcept {
  sender_.sendPendingFles();
}

}  // namespace kiv
