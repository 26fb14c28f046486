// The request that moves the drive's domain: UIToSync mountVolumeChanged, with the volume's UUID
// or, for the default location, without one.
#pragma once

#include <optional>
#include <string>

#include "ui/IPC/uitosyncclient.h"

namespace kiv::ui {

// Writes the one-way message; field 1 (volume_uuid) is left out when there is no UUID, which is
// how the sync application tells a move back to the default location from one to a volume.
// Throws what the connection throws when the message cannot be written.
void sendMountVolumeChanged(UIToSyncConnection& client, const std::optional<std::string>& volumeUUID,
                            bool preserveUnsyncedContent);

}  // namespace kiv::ui
