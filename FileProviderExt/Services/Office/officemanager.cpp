/*
 * Asks the sync application whether an item can be co-authored: the identifier becomes an inode
 * number, and an answer of 0 from ajaxCheckFile means yes. A bad identifier, an absent IPC manager
 * or a failed call is logged and reported as no.
 */
#include <cstdint>

#include "FileProviderExt/Services/servicesmanager.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/ipcmanager.h"

namespace kiv::extension {

bool OfficeManager::isCoauthoringSupported(const std::string& itemIdentifier) {
  const auto inode = FpeUtils::convertItemIdtoInodeId(itemIdentifier);
  // Inode ids travel as signed 64-bit values: one beyond that range cannot be asked about.
  if (!inode || *inode > static_cast<std::uint64_t>(INT64_MAX)) {
    KIVFP_LOG_ERROR << "Invalid item identifier: " << itemIdentifier;
    return false;
  }
  try {
    if (!ipcManager_) {
      throw FpeError::serverUnreachable();
    }
    // Only fetching the client runs on the manager's queue; the remote call runs on the caller's
    // thread, so a slow answer does not hold up the queue.
    const auto client = ipcManager_->queue().syncValue([&] { return ipcManager_->getFpeToEngineClient(); });
    return client->ajaxCheckFile(static_cast<std::int64_t>(*inode)) == 0;
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Error: " << e.what();
    return false;
  }
}

}  // namespace kiv::extension
