// iWork documents (Keynote, Numbers, Pages) of the drive and their collaboration data. So far
// the documents are recognised by name only; their collaboration data comes with the sync
// application's iWork service, and until then no document has any.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fpenodemetadata_types.h"
#include "shell_types.h"

namespace kiv::extension {

// The collaboration data of one iWork document, as the sync application describes it.
struct IWorkFile {
  enum class SharedItemRole { Owner, Participant };

  bool isShared = false;
  bool hasReadWritePermissions = false;
  std::optional<std::string> ownerId;
  std::optional<std::string> ownerName;
  std::optional<std::string> userId;

  // The owner's name split on white space; none without an owner name.
  std::optional<std::vector<std::string>> ownerNameComponents() const;
  // Owner when the owner's and the user's ids are both known and equal.
  SharedItemRole currentUserRole() const;
};

class IPCManager;

class IWorkManager {
 public:
  // Without an IPC manager no item is looked up: isIWorkFile(itemIdentifier) is false.
  IWorkManager() = default;
  explicit IWorkManager(std::weak_ptr<IPCManager> ipcManager) : ipcManager_(std::move(ipcManager)) {}
  virtual ~IWorkManager() = default;

  // A FILE or MAC_PACKAGE whose name ends in ".key", ".numbers" or ".pages" (exactly, in lower
  // case).
  static bool isIWorkFile(const TarnelToFpeNodeMetadata& metadata);

  // The document's collaboration data; none when it cannot be had.
  virtual std::shared_ptr<const IWorkFile> getIWorkFile(const FileInfo& fileInfo, bool canConnectToKiv);

  // Whether the item is an iWork document, by the engine's record of it; never the root or the
  // trash. A failing lookup is logged and gives false.
  virtual bool isIWorkFile(const std::string& itemIdentifier);

 private:
  std::weak_ptr<IPCManager> ipcManager_;  // set once, at construction
};

}  // namespace kiv::extension
