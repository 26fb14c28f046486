// Reports to the engine, as "FPE_NO_SUCH_ITEM", every no-such-item error the extension hands to
// the system, with the failure reason and the module its user info carries.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "FileProviderExt/tarnelipc.h"

namespace kiv::extension {

class Metrics {
 public:
  // Only a File Provider error of code -1005 is reported; never throws.
  static void sendNoSuchItemMetricIfNeeded(TarnelIPC& tarnelIpc, const std::exception_ptr& error);
  static void sendNoSuchItemMetricIfNeeded(TarnelIPC& tarnelIpc, const FpeError& error);
  // Absent values go as empty strings; a failed call is logged and dropped.
  static void sendNoSuchItemMetricWithFailureReason(TarnelIPC& tarnelIpc,
                                                    const std::optional<std::string>& failureReason,
                                                    const std::optional<std::string>& moduleName);
  // "FPE_THUMBNAIL_FETCHED_NO_SUCH_REQUEST_ID" for a thumbnail answer that no request waits for; a
  // failed call is logged and dropped.
  static void sendThumbnailResponseForNoSuchRequestIDMetric(TarnelIPC& tarnelIpc,
                                                            const std::string& moduleName, int64_t inodeID,
                                                            const std::string& path, int32_t itemType);
};

}  // namespace kiv::extension
