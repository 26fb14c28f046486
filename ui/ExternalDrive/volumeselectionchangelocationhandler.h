// Turns the volume the user chose in the storage-location window into the request that moves the
// drive there: the access check for an external volume, the volume's name recorded for the sync
// application, then mountVolumeChanged.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <filesystem>
#include <functional>
#include <memory>

#include "ui/IPC/uitosyncclient.h"

namespace kiv::ui {

class VolumeManager;

struct VolumeSelectionChangeLocationHandler {
  enum class Result {
    sent,              // mountVolumeChanged was written
    accessNotGranted,  // the user did not grant access to the external volume
    failed,            // nothing selected, no mount path, no client, or the message not written
  };
  // Makes sure the application may reach the volume at its mount path; false when not.
  using SecurityAccessProvider =
      std::function<bool(const std::filesystem::path& mountURL, const boost::uuids::uuid& volumeUUID)>;

  // Main thread. The boot volume asks for no access and sends no UUID. The selected volume's name
  // is recorded before the message goes, as the sync application reads it once it is told; when the
  // message does not go out the name recorded before is put back.
  static Result performChangeLocation(VolumeManager& volumeManager,
                                      const std::shared_ptr<UIToSyncConnection>& syncClient,
                                      bool preserveUnsyncedContent,
                                      const SecurityAccessProvider& securityAccessProvider);
};

}  // namespace kiv::ui
