/*
 * Takes an enumerator off the manager at once and keeps in data_ what the destructor needs to put
 * it back.
 */
#include "tarnel/filesystem/mac/fpe/deletetombstonemanagerunregisterenumeratortx.h"

namespace kiv {

DeleteTombstoneManagerUnregisterEnumeratorTx::~DeleteTombstoneManagerUnregisterEnumeratorTx() {
  if (!committed_ && ran_) {
    manager_.undoUnregisterEnumerator(id_, data_.folder, data_.deletedItems);
  }
}

void DeleteTombstoneManagerUnregisterEnumeratorTx::unregisterEnumerator(const EnumeratorId& id,
                                                                        InodeId folder) {
  id_ = id;
  // The manager fills in deletedItems only when it finds a set, so leftovers must go first.
  data_ = {};
  manager_.unregisterEnumerator(id, folder, data_);
  ran_ = true;
}

}  // namespace kiv
