/*
 * Keeps the items taken out by each successful clearing and, unless committed_ is set, gives them
 * back to the manager on destruction.
 */
#include "tarnel/fpe/domain/deletetombstonecleardeleteditemstx.h"

namespace kiv {

DeleteTombstoneClearDeletedItemsTx::~DeleteTombstoneClearDeletedItemsTx() {
  if (committed_) {
    return;
  }
  // Undone last to first, so that if one enumerator was cleared twice, each undo meets the state
  // its own clearing left.
  for (auto clearing = clearings_.rbegin(); clearing != clearings_.rend(); ++clearing) {
    manager_.undoClearDeletedItemsForEnumerator(clearing->id, clearing->folder, clearing->cleared);
  }
}

bool DeleteTombstoneClearDeletedItemsTx::clearDeletedItemsForEnumerator(const EnumeratorId& id,
                                                                        InodeId folder) {
  std::unordered_set<InodeId> cleared;
  if (!manager_.clearDeletedItemsForEnumerator(id, folder, cleared)) {
    return false;
  }
  clearings_.push_back({id, folder, std::move(cleared)});
  return true;
}

}  // namespace kiv
