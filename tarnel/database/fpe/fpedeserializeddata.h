// What the File Provider start-up load reads back: the base load's records and events plus the
// extension's bookkeeping (delete tombstones, the working-set change log, the extension
// instance and the domain identifier).
#pragma once

#include <string>

#include "tarnel/database/deserializeddata.h"
#include "tarnel/database/tables/fpe/deletetombstoneenumeratortodeleteditemtable.h"
#include "tarnel/database/tables/fpe/deletetombstonefoldertoenumeratortable.h"
#include "tarnel/database/tables/fpe/workingsetsyncanchortochangeditemtable.h"

namespace kiv {

struct FpeDeserializedData : DeserializedData {
  FolderToEnumeratorsMap deleteTombstoneFolderToEnumerators;
  EnumeratorToDeletedItemsMap deleteTombstoneEnumeratorToDeletedItems;
  SyncAnchorToChangedItemMap workingSetSyncAnchorToChangedItems;
  // Empty when none is stored.
  std::string fpeInstanceId;
  std::string fpeDomainIdentifier;
};

}  // namespace kiv
