// What the items and enumerations of the drive know of iWork documents (Keynote, Numbers, Pages):
// which items are such documents, by their name or by the engine's record of them, and how a
// document is shared. The documents' collaboration data, where the sharing comes from, is kept
// above this layer, by IWorkManager (IWorkUtils/iworkmanager.h), which is one of these.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fpenodemetadata_types.h"
#include "shell_types.h"

namespace kiv::extension {

class IPCManager;

// How a document is shared, as its item shows it: read at once, never updated.
struct IWorkSharing {
  bool isShared = false;
  // The user is the document's owner.
  bool isSharedByCurrentUser = false;
  bool hasReadWritePermissions = false;
  // The given name and then the family name, as far as the owner's name has them.
  std::vector<std::string> ownerNameComponents;
};

// Thread-safe.
class IWorkItems {
 public:
  // Without an IPC manager every lookup fails as when the peers cannot be reached.
  explicit IWorkItems(std::weak_ptr<IPCManager> ipcManager) : ipcManager_(std::move(ipcManager)) {}
  virtual ~IWorkItems() = default;
  IWorkItems(const IWorkItems&) = delete;
  IWorkItems& operator=(const IWorkItems&) = delete;

  // A FILE or MAC_PACKAGE whose name ends in ".key", ".numbers" or ".pages" (exactly, in lower
  // case).
  static bool isIWorkFile(const TarnelToFpeNodeMetadata& metadata);

  // By the engine's record of the item: whether it is an iWork document, and its item type. None
  // for the root and the trash, for an identifier that is no inode number, and when the lookup
  // fails (logged).
  virtual std::optional<std::pair<bool, ItemType::type>> isIWorkFile(const std::string& itemIdentifier);

  // The sharing of a document for its item, from complete collaboration data only; none when it
  // cannot be had (logged). None here: without the documents' data an item shows no sharing.
  virtual std::optional<IWorkSharing> sharing(const FileInfo& fileInfo, bool canConnectToKiv);

 private:
  const std::weak_ptr<IPCManager> ipcManager_;
};

}  // namespace kiv::extension
