// Remembers, for every enumerator the extension registered on a folder, the items deleted from that
// folder and not yet reported to it, so that a change enumeration can name items the tree no
// longer holds.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"
#include "tarnel/runtime/poolallocator.h"

namespace kiv {

class FileTreeManager;

using EnumeratorId = std::string;
using FolderToEnumerators = std::unordered_map<InodeId, std::unordered_set<EnumeratorId>>;
using EnumeratorToDeletedItems = std::unordered_map<EnumeratorId, std::unordered_set<InodeId>>;

// Messages "for parent folder InodeId: <folder> enumerator: <id>" and "for parent folder InodeId:
// <folder>".
KIV_DECLARE_EXCEPTION(EnumeratorNotRegisteredException, BaseException);
KIV_DECLARE_EXCEPTION(FolderNotRegisteredException, BaseException);

// What a registration replaced, for its undo: whether the enumerator was already on the folder, the
// deleted items kept for it before the registration emptied them (none when none were kept), and
// whether it had lost its deleted items while on a folder.
struct RegisterEnumeratorData {
  bool wasOnFolder = false;
  std::optional<std::unordered_set<InodeId>> deletedItems;
  bool wasWithoutSet = false;
};

// What an unregistration removed, for its undo: the folder only when the enumerator was on it, and
// the enumerator's kept deleted items and lost state as in RegisterEnumeratorData.
struct UnregisterEnumeratorData {
  std::optional<InodeId> folder;
  std::optional<std::unordered_set<InodeId>> deletedItems;
  bool wasWithoutSet = false;
};

// What recording a deleted item changed, for its undo: the enumerators that got a new set, and
// those whose existing set did not hold the item yet.
struct AddDeletedItemData {
  std::vector<EnumeratorId> setsCreated;
  std::vector<EnumeratorId> itemInserted;
};

// The memory side only: changes go through the Tx classes beside it, and the caller writes the
// matching rows of the two tombstone tables in the same unit of work. No lock of its own: every
// caller holds the engine-wide mutex. A pair (enumerator, folder) counts as registered only while
// the enumerator also has a deleted-item set (possibly empty); an unregistration from another folder
// takes the set away. `fileTreeManager` must outlive the manager.
//
// Every folder the extension lists gets an enumerator, and nearly all of them never see a deletion:
// an enumerator on a folder has an empty set without anything stored for it, and only the sets that
// hold items, or the enumerators on a folder that lost theirs, are kept.
class DeleteTombstoneManager : private NonCopyable {
 public:
  DeleteTombstoneManager(FileTreeManager& fileTreeManager, const FolderToEnumerators& folderToEnumerators,
                         const EnumeratorToDeletedItems& enumeratorToDeletedItems);

  // False, changing nothing, when `folder` is not a folder of the tree. Registering a pair again
  // forgets the tombstones collected for the enumerator.
  bool registerEnumerator(const EnumeratorId& id, InodeId folder);
  // As above, saving in `previous` what the registration replaces (left alone when it returns false).
  bool registerEnumerator(const EnumeratorId& id, InodeId folder, RegisterEnumeratorData& previous);
  bool isValidFolderId(InodeId inodeId) const;
  // Puts back exactly the state `previous` describes; a rollback must not lose a registration or the
  // tombstones that existed before the unit of work.
  void undoRegisterEnumerator(const EnumeratorId& id, InodeId folder, const RegisterEnumeratorData& previous);

  // Erases the enumerator's deleted items and its place on `folder`; the folder when it was
  // registered there.
  std::optional<InodeId> handleUnregisterEnumerator(const EnumeratorId& id, InodeId folder);
  void unregisterEnumerator(const EnumeratorId& id, InodeId folder, UnregisterEnumeratorData& data);
  void undoUnregisterEnumerator(const EnumeratorId& id, const UnregisterEnumeratorData& data);

  // For every enumerator registered on `folder`; nothing for a folder without enumerators.
  void addDeletedItemForFolder(InodeId folder, InodeId deletedItem);
  // As above, noting in `added` what changed so that the undo takes back only that.
  void addDeletedItemForFolder(InodeId folder, InodeId deletedItem, AddDeletedItemData& added);
  void undoAddDeletedItemForFolder(InodeId deletedItem, const AddDeletedItemData& added);

  bool isEnumeratorRegisteredForParentFolder(const EnumeratorId& id, InodeId folder) const;
  // False when the pair is not registered; otherwise empties the enumerator's set into `cleared`.
  bool clearDeletedItemsForEnumerator(const EnumeratorId& id, InodeId folder,
                                      std::unordered_set<InodeId>& cleared);
  void undoClearDeletedItemsForEnumerator(const EnumeratorId& id, InodeId folder,
                                          const std::unordered_set<InodeId>& cleared);

  void resetEnumeratorMaps(FolderToEnumerators& folders, EnumeratorToDeletedItems& enumerators);
  void undoResetEnumeratorMaps(const FolderToEnumerators& folders,
                               const EnumeratorToDeletedItems& enumerators);

  // The reference stays valid until the next change of the manager.
  const std::unordered_set<InodeId>& getDeletedItemsForEnumerator(const EnumeratorId& id,
                                                                  InodeId folder) const;
  std::unordered_set<EnumeratorId> getEnumeratorsForParentFolder(InodeId folder) const;

 private:
  // The enumerators on one folder: nearly always one, held in place, any others beside it. A set
  // of its own would cost each listed folder its buckets and a node besides.
  class FolderEnumerators {
   public:
    // False when the id is there already.
    bool insert(const EnumeratorId& id);
    // False when the id is not there.
    bool erase(const EnumeratorId& id);
    bool contains(const EnumeratorId& id) const;
    bool empty() const { return !hasFirst_; }
    template <class Function>
    void forEach(const Function& function) const {
      if (hasFirst_) {
        function(first_);
      }
      if (others_) {
        for (const EnumeratorId& id : *others_) {
          function(id);
        }
      }
    }

   private:
    EnumeratorId first_;
    std::unique_ptr<std::vector<EnumeratorId>> others_;  // null or not empty; null without a first
    bool hasFirst_ = false;
  };
  // One entry per folder with an enumerator, in pooled memory.
  using FolderEnumeratorsMap =
      std::unordered_map<InodeId, FolderEnumerators, std::hash<InodeId>, std::equal_to<InodeId>,
                         util::PoolAllocator<std::pair<const InodeId, FolderEnumerators>>>;

  FolderEnumerators& enumeratorsOn(InodeId folder);
  // Takes the enumerator off the folder, and the folder's entry with its last one.
  void takeOffFolder(const EnumeratorId& id, FolderEnumeratorsMap::iterator enumerators);
  bool isOnFolder(const EnumeratorId& id, InodeId folder) const;
  // Takes the id out of withoutSet_ and drops its kept items; true when it was in withoutSet_.
  bool forgetDeletedItems(const EnumeratorId& id, std::optional<std::unordered_set<InodeId>>& kept);
  // Puts back the enumerator's kept items (none: no set kept) and its place in withoutSet_, as an
  // undo found them.
  void restoreDeletedItems(const EnumeratorId& id, const std::optional<std::unordered_set<InodeId>>& kept,
                           bool wasWithoutSet);
  // Drops the ids of withoutSet_ that are on no folder any more, once there are many.
  void pruneWithoutSet();

  FileTreeManager& fileTreeManager_;
  FolderEnumeratorsMap folderToEnumerators_;
  // The sets kept: those that hold items, and those of enumerators on no folder.
  EnumeratorToDeletedItems enumeratorToDeletedItems_;
  // Enumerators without a set, while they are on a folder; never in enumeratorToDeletedItems_. It
  // may also hold ids that are on no folder any more (they count as without a set there too),
  // dropped from time to time.
  std::unordered_set<EnumeratorId> withoutSet_;
  std::size_t pruneWithoutSetAt_ = 64;
};

}  // namespace kiv
