// Turns a failure inside a handler of the sync application's calls into what the sync
// application receives: an FSOperationException with the matching error code, or the failure
// itself.
#pragma once

#include <string>

namespace kiv {

namespace ipcutils {
[[noreturn]] void translateCurrentException(int line, const std::string& functionName,
                                            bool unspecifiedOnUnknown);
}  // namespace ipcutils

namespace {

// Call only inside a catch clause; never returns. An FSOperationException passes unchanged and
// unlogged; a mapped engine exception is logged at info level and replaced by an
// FSOperationException that carries only the code; anything else is logged at error level and
// becomes UNSPECIFIED_ERROR when `flag` is true, or is rethrown unchanged when it is false. The
// record carries the caller's `line` and `functionName` (the handler's name). File-local, because
// the extension channel has a function of the same name.
[[noreturn]] inline void translateCurrentExceptionToIPCException(int line, const std::string& functionName,
                                                                 bool flag) {
  ipcutils::translateCurrentException(line, functionName, flag);
}

}  // namespace
}  // namespace kiv
