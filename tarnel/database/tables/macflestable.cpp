/*
 * Reuses the base table's query and row decoding unchanged and then overwrites two fields on the
 * decoded event.
 */
#include "tarnel/database/tables/macflestable.h"

#include "sync_types.h"

namespace kiv {

io::sqlite::stmt MacFlesTable::getDeserializeSqlStatement() {
  return BaseFlesTable::getDeserializeSqlStatement();
}

FileLevelEvent MacFlesTable::manufactureFleWrapper(io::sqlite::stmt::reader& row) {
  FileLevelEvent event = BaseFlesTable::manufactureFleWrapper(row);
  // A side that was unset when written gets the zeros too.
  for (NodeMetadata* record : {&event.oldNode, &event.newNode}) {
    record->__set_packageRoot(0);
    record->__set_syncAnchor(0);
  }
  return event;
}

}  // namespace kiv
