// The outcome of a download as the cache records keep it, and the report of a failed one.
#pragma once

#include <cstdint>
#include <optional>

#include "download_error_reason_enums.h"

namespace kiv {

// One byte; the values are fixed because other components map them one by one.
enum class TarnelDownloadError : std::uint8_t {
  None = 0,              // completed, or nothing went wrong yet
  ReadWriteFailure = 1,  // also a file deleted remotely
  InsufficientPermissions = 2,
  VersionMismatch = 3,
  ExitSignalled = 4,
  OutOfSpace = 5,
  Offline = 6,
};

// A failed download as the sync application reports it; a record keeps only `error`.
struct FullDownloadError {
  TarnelDownloadError error = TarnelDownloadError::None;
  std::optional<DownloadErrorReason::type> reason;
};

}  // namespace kiv
