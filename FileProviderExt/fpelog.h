// The extension's log statements: KIVFP_LOG_INFO << "text" << value, the shared statements of the
// programs that log through the maker's logger (see shared/logging/lumlog.h).
#pragma once

#include "shared/logging/lumlog.h"

#define KIVFP_LOG(level) LUM_LOG(level)
#define KIVFP_LOG_DEBUG LUM_LOG_DEBUG
#define KIVFP_LOG_INFO LUM_LOG_INFO
#define KIVFP_LOG_WARNING LUM_LOG_WARNING
#define KIVFP_LOG_ERROR LUM_LOG_ERROR

namespace kiv::extension {

// "true" or "false", for log lines.
inline const char* boolText(bool value) {
  return value ? "true" : "false";
}

}  // namespace kiv::extension
