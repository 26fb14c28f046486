// Turns a failure inside a handler of the extension's calls into what the extension receives:
// an FpeOperationException with the matching error code, or the failure itself.
#pragma once

#include <string>

namespace kiv {

namespace fpeipcutils {
[[noreturn]] void translateCurrentException(int line, const std::string& functionName);
}  // namespace fpeipcutils

namespace {

// Call only inside a catch clause; never returns. An FpeOperationException passes unchanged and
// unlogged; a mapped engine exception is logged at info level and replaced by an
// FpeOperationException that carries only the code; anything else is logged at error level and
// rethrown unchanged. The record carries the caller's `line` and `functionName` (the IPC method's
// name). File-local, because the sync-application channel has a function of the same name.
[[noreturn]] inline void translateCurrentExceptionToIPCException(int line, const std::string& functionName) {
  fpeipcutils::translateCurrentException(line, functionName);
}

}  // namespace
}  // namespace kiv
