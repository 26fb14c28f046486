/*
 * Decides whether an item is an iWork document, either from a record the caller already holds or
 * by fetching the engine's record for an item identifier. The lookup by identifier ends in the
 * check on the record, so both follow one rule for type and name. The IPC manager is held weakly
 * and locked anew for each lookup.
 */
#include "FileProviderExt/iworkitems.h"

#include <array>
#include <cstdint>
#include <exception>
#include <string_view>

#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fperror.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/ipcmanager.h"
#include "platform/fileprovider/fileprovider.h"

namespace kiv::extension {

bool IWorkItems::isIWorkFile(const TarnelToFpeNodeMetadata& metadata) {
  const auto& inner = metadata.tarnelNodeMetadata;
  if (inner.type != ItemType::FILE && inner.type != ItemType::MAC_PACKAGE) {
    return false;
  }
  if (inner.name.empty()) {
    KIVFP_LOG_WARNING << "Name wasn't set for inode ID " << inner.inodeId;
    return false;
  }
  // Only the text after the last dot counts: "a.pages.zip" gives "zip" and is refused, while a
  // file named just ".pages" is accepted.
  const auto dot = inner.name.rfind('.');
  if (dot == std::string::npos) {
    return false;
  }
  const std::string_view extension = std::string_view(inner.name).substr(dot + 1);
  static constexpr std::array<std::string_view, 3> kExtensions = {"key", "numbers", "pages"};
  for (const auto candidate : kExtensions) {
    if (extension == candidate) {
      return true;
    }
  }
  return false;
}

std::optional<std::pair<bool, ItemType::type>> IWorkItems::isIWorkFile(const std::string& itemIdentifier) {
  namespace fp = kiv::platform::fileprovider;
  if (itemIdentifier == fp::kRootContainerItemIdentifier ||
      itemIdentifier == fp::kTrashContainerItemIdentifier) {
    return std::nullopt;
  }
  const auto inode = FpeUtils::convertItemIdtoInodeId(itemIdentifier);
  if (!inode) {
    return std::nullopt;
  }
  try {
    auto ipcManager = ipcManager_.lock();
    if (!ipcManager) {
      throw FpeError::serverUnreachable();
    }
    // Only fetching the client runs on the manager's queue; the request itself runs on the calling
    // thread, so the queue is not held while the engine answers.
    auto client = ipcManager->queue().syncValue([&] { return ipcManager->getFpeToTarnelClient(); });
    const auto metadata = client->getItem(static_cast<std::int64_t>(*inode));
    // An ordinary "a.txt" gives {false, FILE}, which callers must keep apart from nullopt, where
    // nothing is known about the item.
    return std::make_pair(isIWorkFile(metadata), metadata.tarnelNodeMetadata.type);
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Error: " << e.what();
    return std::nullopt;
  }
}

std::optional<IWorkSharing> IWorkItems::sharing(const FileInfo&, bool) {
  return std::nullopt;
}

}  // namespace kiv::extension
