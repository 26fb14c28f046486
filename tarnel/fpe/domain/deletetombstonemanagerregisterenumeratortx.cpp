/*
 * Each registration the manager accepts is recorded with the data it handed back, and the
 * destructor undoes these records unless commit() ran first.
 */
#include "tarnel/fpe/domain/deletetombstonemanagerregisterenumeratortx.h"

namespace kiv {

DeleteTombstoneManagerRegisterEnumeratorTx::~DeleteTombstoneManagerRegisterEnumeratorTx() {
  if (committed_) {
    return;
  }
  // The oldest record is applied last, so registering one id twice still ends at the state from
  // before both.
  for (auto registration = registrations_.rbegin(); registration != registrations_.rend(); ++registration) {
    manager_.undoRegisterEnumerator(registration->id, registration->folder, registration->previous);
  }
}

bool DeleteTombstoneManagerRegisterEnumeratorTx::registerEnumerator(const EnumeratorId& id, InodeId folder) {
  RegisterEnumeratorData previous;
  if (!manager_.registerEnumerator(id, folder, previous)) {
    return false;
  }
  registrations_.push_back({id, folder, std::move(previous)});
  return true;
}

}  // namespace kiv
