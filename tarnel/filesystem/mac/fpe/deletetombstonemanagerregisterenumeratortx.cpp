/*
 * Registers an enumerator at once and calls the manager's undo on destruction unless committed. A
 * refused registration leaves registered_ false, so the destructor then does nothing.
 */
#include "tarnel/filesystem/mac/fpe/deletetombstonemanagerregisterenumeratortx.h"

namespace kiv {

DeleteTombstoneManagerRegisterEnumeratorTx::~DeleteTombstoneManagerRegisterEnumeratorTx() {
  if (!committed_ && registered_) {
    manager_.undoRegisterEnumerator(id_, folder_);
  }
}

bool DeleteTombstoneManagerRegisterEnumeratorTx::registerEnumerator(const EnumeratorId& id, InodeId folder) {
  id_ = id;
  folder_ = folder;
  registered_ = manager_.registerEnumerator(id, folder);
  return registered_;
}

}  // namespace kiv
