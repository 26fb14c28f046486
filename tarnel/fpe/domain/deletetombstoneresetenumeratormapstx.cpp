/*
 * Resets the manager's maps on construction and keeps what it handed back, from which the
 * destructor restores them unless commit() ran.
 */
#include "tarnel/fpe/domain/deletetombstoneresetenumeratormapstx.h"

namespace kiv {

DeleteTombstoneResetEnumeratorMapsTx::DeleteTombstoneResetEnumeratorMapsTx(DeleteTombstoneManager& manager)
    : manager_(manager) {
  manager_.resetEnumeratorMaps(folders_, enumerators_);
}

DeleteTombstoneResetEnumeratorMapsTx::~DeleteTombstoneResetEnumeratorMapsTx() {
  if (!committed_) {
    manager_.undoResetEnumeratorMaps(folders_, enumerators_);
  }
}

}  // namespace kiv
