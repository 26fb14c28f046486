// What the engine's tree-changing code reports about changed items, so that the system showing
// the drive can enumerate the affected folders again.
#pragma once

#include "tarnel/fpe/domain/fsnotifieritem.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

// Implementations run on the reporting thread and may block it while the system confirms.
class FSNotifier {
 public:
  virtual ~FSNotifier() = default;

  // Reports the item's parent only when `signal` is true.
  virtual void itemAdd(bool signal, const FSNotifierItem& item) = 0;
  virtual void itemRemove(const FSNotifierItem& item) = 0;
  virtual void itemMetadataChange(const FSNotifierItem& item) = 0;
  virtual void itemMove(const FSNotifierItem& first, const FSNotifierItem& second) = 0;
  // A folder whose children were fetched.
  virtual void folderFetched(const FSNotifierItem& item) = 0;
  virtual void notifyFolderChanged(const FSNotifierItem& item) = 0;
  virtual void signalEnumeration(InodeId inodeId) = 0;
  // Both containers in one request.
  virtual void signalEnumerationOnItemAndParent(InodeId inodeId, InodeId parentInodeId) = 0;
};

}  // namespace kiv
