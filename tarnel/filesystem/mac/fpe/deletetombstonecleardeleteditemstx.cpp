#include "tarnel/filesystem/mac/fpe/deletetombstonecleardeleteditemstx.h"

namespace kiv {

DeleteTombstoneClearDeletedItemsTx::~DeleteTombstoneClearDeletedItemsTx() {
  if (!committed_ && clearedAny_) {
    manager_.undoClearDeletedItemsForEnumerator(id_, folder_, cleared_);
  }
}

bool DeleteTombstoneClearDeletedItemsTx::clearDeletedItemsForEnumerator(const EnumeratorId& id,
                                                                        InodeId folder) {
  std::unordered_set<InodeId> cleared;
  if (!manager_.clearDeletedItemsForEnumerator(id, folder, cleared)) {
    return false;
  }
  // A second clearing in the same unit keeps the first one's set, which is what the undo restores.
  if (!clearedAny_) {
    id_ = id;
    folder_ = folder;
    cleared_ = std::move(cleared);
    clearedAny_ = true;
  }
  return true;
}

}  // namespace kiv
