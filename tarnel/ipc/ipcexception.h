// Builders of the IPC exceptions that the engine's handlers throw back to their peers.
#pragma once

#include <cstdint>

#include "fpe_tarnel_types.h"
#include "tarnel_types.h"

namespace kiv::util::ipc {

// An FpeOperationException with only its error code set.
FpeOperationException IpcFpeException(FSErrorCode::type code);
// The same, with the item's inode id set and marked present.
FpeOperationException IpcFpeException(FSErrorCode::type code, std::int64_t inodeId);
FSOperationException IpcFSException(FSErrorCode::type code);

}  // namespace kiv::util::ipc
