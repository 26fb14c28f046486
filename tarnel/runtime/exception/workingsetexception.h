// The failure that stops the engine when the drive holds more items than the extension may be
// handed as its working set.
#pragma once

#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

// Carried by the exit signal and thrown to the extension; the entry ends the process with the
// status of its own that the engine gives this failure.
KIV_DECLARE_EXCEPTION(FpeMaxItemCountForWorkingSetExceededException, BaseException);

}  // namespace kiv
