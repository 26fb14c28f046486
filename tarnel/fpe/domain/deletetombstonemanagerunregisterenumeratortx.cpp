/*
 * Removes enumerators at once and keeps what the manager handed back for each, so that destruction
 * without a prior commit() can restore them.
 */
#include "tarnel/fpe/domain/deletetombstonemanagerunregisterenumeratortx.h"

namespace kiv {

DeleteTombstoneManagerUnregisterEnumeratorTx::~DeleteTombstoneManagerUnregisterEnumeratorTx() {
  if (committed_) {
    return;
  }
  // Undoing in reverse makes each step meet the state its own removal left behind.
  for (auto entry = removed_.rbegin(); entry != removed_.rend(); ++entry) {
    manager_.undoUnregisterEnumerator(entry->first, entry->second);
  }
}

void DeleteTombstoneManagerUnregisterEnumeratorTx::unregisterEnumerator(const EnumeratorId& id,
                                                                        InodeId folder) {
  UnregisterEnumeratorData data;
  manager_.unregisterEnumerator(id, folder, data);
  removed_.emplace_back(id, std::move(data));
}

}  // namespace kiv
