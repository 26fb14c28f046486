/*
 * Recognises iWork documents by item type and name, and derives the owner's name parts and the
 * user's role from a document's collaboration data. The lookup by identifier fetches the engine's
 * record and passes it to the check on records; its plain false covers both other items and failed
 * lookups. getIWorkFile gives null for every document, so callers must treat null as an ordinary
 * answer.
 */
#include "FileProviderExt/iworkmanager.h"

#include <array>
#include <sstream>
#include <string_view>

#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/ipcmanager.h"

namespace kiv::extension {

std::optional<std::vector<std::string>> IWorkFile::ownerNameComponents() const {
  if (!ownerName) {
    return std::nullopt;
  }
  // Extraction skips runs of white space, so " A  B " gives {"A", "B"}; a blank owner name gives
  // an empty vector, not nullopt.
  std::istringstream words(*ownerName);
  std::vector<std::string> parts;
  for (std::string word; words >> word;) {
    parts.push_back(word);
  }
  return parts;
}

IWorkFile::SharedItemRole IWorkFile::currentUserRole() const {
  // Both ids are tested before they are dereferenced. Comparing the optionals directly would find
  // two missing ids equal and make the user an owner.
  return ownerId && userId && *ownerId == *userId ? SharedItemRole::Owner : SharedItemRole::Participant;
}

bool IWorkManager::isIWorkFile(const TarnelToFpeNodeMetadata& metadata) {
  const auto& inner = metadata.tarnelNodeMetadata;
  if (inner.type != ItemType::FILE && inner.type != ItemType::MAC_PACKAGE) {
    return false;
  }
  if (inner.name.empty()) {
    KIVFP_LOG_WARNING << "Name wasn't set for inode ID " << inner.inodeId;
    return false;
  }
  const auto dot = inner.name.rfind('.');
  if (dot == std::string::npos) {
    return false;
  }
  // The dot lies inside the name, so dot + 1 is at most its size and substr cannot throw; "a."
  // gives an empty extension, which matches nothing.
  const std::string_view extension = std::string_view(inner.name).substr(dot + 1);
  static constexpr std::array<std::string_view, 3> kExtensions = {"key", "numbers", "pages"};
  for (const auto candidate : kExtensions) {
    if (extension == candidate) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<const IWorkFile> IWorkManager::getIWorkFile(const FileInfo& /*fileInfo*/,
                                                            bool /*canConnectToKiv*/) {
  return nullptr;
}

bool IWorkManager::isIWorkFile(const std::string& itemIdentifier) {
  namespace fp = kiv::platform::fileprovider;
  if (itemIdentifier == fp::kRootContainerItemIdentifier ||
      itemIdentifier == fp::kTrashContainerItemIdentifier) {
    return false;
  }
  const auto inode = FpeUtils::convertItemIdtoInodeId(itemIdentifier);
  // This strong reference lasts until the function returns, keeping the manager alive through the
  // queue call and the request.
  auto ipcManager = ipcManager_.lock();
  if (!inode || !ipcManager) {
    return false;
  }
  try {
    auto client = ipcManager->queue().syncValue([&] { return ipcManager->getFpeToTarnelClient(); });
    return isIWorkFile(client->getItem(static_cast<std::int64_t>(*inode)));
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Could not tell whether " << itemIdentifier << " is an iWork file: " << e.what();
    return false;
  }
}

}  // namespace kiv::extension
