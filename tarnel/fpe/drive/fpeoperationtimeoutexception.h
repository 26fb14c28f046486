// The failure of a File Provider framework call that did not complete in time.
#pragma once

#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

// Raised while waiting on a framework completion when the caller asked for an error on time-out.
KIV_DECLARE_EXCEPTION(FpeOperationTimeoutException, BaseException);

}  // namespace kiv
