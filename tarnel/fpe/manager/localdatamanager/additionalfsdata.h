// What a front end passes along with a creation or a rename for its own hooks of the local data
// manager; the shared operations read only a rename's process name.
#pragma once

#include <boost/optional.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tarnel/runtime/inodeid.h"

namespace kiv {

class FpeNodeMetadata;

// The File Provider extension's view of a created item, for the File Provider hooks.
struct AdditionalFSCreateData {
  virtual ~AdditionalFSCreateData() = default;

  // Set only for the copy of an edit-edit conflict, which has no creation record.
  bool isConflictCopy = false;
  // The extension's item identifier.
  std::optional<std::string> fpeId;
  // The name the extension sent, also when the item became a conflict copy.
  std::optional<std::string> name;
  std::optional<InodeId> parentInodeId;
  bool isPackage = false;
  std::chrono::sys_seconds createdAt{};
  std::chrono::sys_seconds modifiedAt{};
  bool isSymlink = false;
};

struct AdditionalFSRenameData {
  virtual ~AdditionalFSRenameData() = default;

  // The process that renamed the item, for the events.
  boost::optional<std::string> processName;
  // The same request has already applied new content to the item.
  bool contentEdited = false;
  // The extension's request behind the rename, when it came from the extension.
  std::shared_ptr<FpeNodeMetadata> fpeNodeMetadata;
};

}  // namespace kiv
