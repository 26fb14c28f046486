// The cloud's own changes made known to the engine: the rescan after the engine is ready or on
// `ctl rescan`, and the folders the engine fetches.
#include "testing/syncpeer/cloudserver.h"

#include <thrift/transport/TTransportException.h>

namespace kiv::peers::cloud {

using apache::thrift::transport::TTransportException;
using nlohmann::json;

// Brings the engine up to date with the cloud folder on disk. A rescan diffs the index against a
// fresh scan and applies the changes one by one through engine(), while a fetch announces one
// folder's children from the index alone. The inode in an entry links the two sides: 0 means that
// the engine does not hold the item. The root's inode has to be known first, since announce()
// finds the parent through folderInode() and sends nothing when that gives 0.
void CloudPeer::engineReadyAndRescan() {
  kiv::AppInfo info;
  info.userName = options_.user;
  engine().engineReady(info);
  record({{"op", "engineReady"}, {"userName", options_.user}});
  rescan();  // changes made while no engine listened
}

// Applies the changes in the order diffCloud gives them. One refused item does not stop the rest:
// its error goes into the answer beside the applied ones.
json CloudPeer::rescan() {
  const auto changes = diffCloud(index_, scanCloud(cloudRoot_));
  json applied = json::array();
  for (const auto& change : changes) {
    json item = {{"op", nameOf(change.kind)}, {"path", change.path}};
    if (change.kind == ChangeKind::Move) {
      item["from"] = change.oldPath;
    }
    try {
      applyRemote(change);
      item["result"] = "applied";
    } catch (const kiv::FSOperationException& e) {
      item["result"] = "failed";
      item["error"] = describe(e);
    } catch (const TTransportException&) {
      // What was applied so far is already in the index, so it is saved before the exception ends
      // the rescan.
      saveIndex();
      throw;  // no engine to tell the rest
    } catch (const std::exception& e) {
      item["result"] = "failed";
      item["error"] = e.what();
    }
    record({{"op", "rescan"}, {"change", item}});
    applied.push_back(std::move(item));
  }
  saveIndex();
  return applied;
}

// Offers the children first and reports the folder as fetched last. A lost connection leaves by
// exception, without that report.
void CloudPeer::fetchFolder(int64_t folderInode) {
  std::string folder;
  // 0 stands for no inode, so it must not pass for the root even if rootInode_ is 0.
  bool known = folderInode != 0 && folderInode == rootInode_;
  if (!known) {
    if (const auto* e = index_.byInode(folderInode); e && e->folder) {
      folder = e->path;
      known = true;
    }
  }
  if (!known) {
    kiv::FolderFetchError error;
    error.folderInodeId = folderInode;
    error.__set_reason(kiv::FolderFetchErrorReason::NOT_FOUND);
    engine().reportFolderFetchError(error);
    record(
        {{"op", "fetchFolder"}, {"inode", folderInode}, {"result", "failed"}, {"error", "unknown folder"}});
    return;
  }
  // The paths are copied first because announce() changes the index that the child pointers lead
  // into.
  std::vector<std::string> children;
  for (const auto* child : index_.children(folder)) {
    children.push_back(child->path);
  }
  for (const auto& child : children) {
    try {
      announce(child);
    } catch (const kiv::FSOperationException& e) {
      record({{"op", "createItem"}, {"path", child}, {"result", "failed"}, {"error", describe(e)}});
    }
  }
  saveIndex();
  engine().reportFolderFetched(folderInode);
  record({{"op", "fetchFolder"}, {"inode", folderInode}, {"path", folder}, {"children", children.size()}});
}

// Gives 0 for an unknown path, for a path that is no folder and for a folder the engine does not
// hold; callers treat the three alike.
int64_t CloudPeer::folderInode(const std::string& folder) {
  if (folder.empty()) {
    return rootInode_;
  }
  const auto* e = index_.byPath(folder);
  return e && e->folder ? e->inode : 0;
}

// An entry at "Docs/a.txt" gets the vpath "/Docs/a.txt". The index has one time per item, so it
// serves as both creation and modification time.
kiv::NodeMetadata CloudPeer::metadataOf(const Entry& e, int64_t parentInode) {
  kiv::NodeMetadata m;
  m.name = nameOf(e.path);
  m.vpath = "/" + e.path;
  m.type = e.folder ? ::ItemType::FOLDER : e.package ? ::ItemType::MAC_PACKAGE : ::ItemType::FILE;
  m.inodeId = e.inode;
  m.parentId = parentInode;
  m.size = e.folder ? 0 : e.size;
  m.createdAtTimestamp = e.modified;
  m.modifiedAtTimestamp = e.modified;
  m.isLocked = false;
  if (!e.folder) {
    m.__set_checksum(e.checksum);
  }
  m.__set_kivId(e.kivId);
  return m;
}

void CloudPeer::announce(const std::string& path) {
  // The path must be in the index, as the pointer is not checked. The copy stays valid while the
  // index changes below.
  const Entry e = *index_.byPath(path);
  const int64_t parent = folderInode(parentOf(path));
  if (parent == 0) {
    return;  // the engine learns of it when it fetches the folder
  }
  kiv::NodeMetadata result;
  bool created = true;
  try {
    engine().createItem(result, metadataOf(e, parent), parent);
  } catch (const kiv::FSOperationException& x) {
    if (x.errorCode != kiv::FSErrorCode::ITEM_NAME_IN_USE) {
      throw;
    }
    // The engine already has an item of this name: its inode is adopted, and no commit follows
    // because nothing was created.
    engine().getItemMetadataByParentInodeAndName(result, parent, nameOf(path));
    created = false;
  }
  changeIndex([&](CloudIndex& index) { index.setInode(path, result.inodeId); });
  if (created) {
    engine().createItemCommitted(result.inodeId);
  }
  record({{"op", created ? "createItem" : "known"}, {"path", path}, {"inode", result.inodeId}});
}

void CloudPeer::applyRemote(const Change& change) {
  // Looks at the disk again, since an item can vanish between the scan and its turn; rescan() then
  // records that one change as failed.
  const auto disk = [&](const std::string& path) {
    const auto items = scanOne(path);
    if (!items) {
      throw std::runtime_error("gone while rescanning: " + path);
    }
    return *items;
  };
  switch (change.kind) {
    case ChangeKind::Create: {
      const auto item = disk(change.path);
      Entry e;
      e.path = change.path;
      e.folder = item.folder;
      e.package = item.package;
      e.checksum = item.checksum;
      e.size = item.size;
      e.modified = item.modified;
      // The entry goes in before announce(), which reads it back by path. If the engine refuses,
      // it is taken out again so that index and engine agree.
      changeIndex([&](CloudIndex& index) { index.put(e); });
      try {
        announce(change.path);
      } catch (const kiv::FSOperationException&) {
        changeIndex([&](CloudIndex& index) { index.remove(change.path); });
        throw;
      } catch (const TTransportException&) {
        // The engine went before it answered: the next rescan announces the item again.
        changeIndex([&](CloudIndex& index) { index.remove(change.path); });
        throw;
      }
      return;
    }
    case ChangeKind::Move: {
      const auto item = disk(change.path);
      // Copied before the move, after which the old path no longer leads to the entry.
      const Entry before = *index_.byPath(change.oldPath);
      const int64_t oldParent = folderInode(parentOf(change.oldPath));
      const int64_t newParent = folderInode(parentOf(change.path));
      const auto moveInIndex = [&] {
        changeIndex([&](CloudIndex& index) {
          index.move(change.oldPath, change.path);
          index.byPath(change.path)->modified = item.modified;
        });
      };
      // The engine never held the item, so there is nothing to move on its side: it is announced
      // at its new place.
      if (before.inode == 0) {
        moveInIndex();
        announce(change.path);
      } else if (newParent == 0 || oldParent == 0) {
        // Out of what the engine has: it loses the item, and learns the new place on a fetch.
        engine().deleteItem(before.inode);
        moveInIndex();
        changeIndex([&](CloudIndex& index) { index.setInode(change.path, 0); });
      } else {
        kiv::NodeMetadata result;
        engine().moveItem(result, before.inode, newParent, oldParent, nameOf(change.path),
                          nameOf(change.oldPath));
        moveInIndex();
      }
      return;
    }
    case ChangeKind::Edit: {
      const auto item = disk(change.path);
      Entry e = *index_.byPath(change.path);
      e.checksum = item.checksum;
      e.size = item.size;
      e.modified = item.modified;
      e.version += 1;
      // An item the engine does not hold changes in the index only. Otherwise the engine is told
      // first, and a refusal leaves the old entry in place.
      if (e.inode != 0) {
        kiv::NodeMetadata result;
        engine().editItem(result, e.inode, metadataOf(e, folderInode(parentOf(change.path))));
      }
      changeIndex([&](CloudIndex& index) { index.put(e); });
      return;
    }
    case ChangeKind::Delete: {
      const Entry e = *index_.byPath(change.path);
      if (e.inode != 0) {
        try {
          engine().deleteItem(e.inode);
        } catch (const kiv::FSOperationException& x) {
          // An item already gone from the engine counts as deleted, so its entry goes too; any
          // other error keeps the entry.
          if (x.errorCode != kiv::FSErrorCode::ITEM_DOESNT_EXIST) {
            throw;
          }
        }
      }
      changeIndex([&](CloudIndex& index) { index.remove(change.path); });
      return;
    }
  }
}

}  // namespace kiv::peers::cloud
