// The base of the engine's exceptions about the drive's contents and mounting.
#pragma once

#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

KIV_DECLARE_EXCEPTION(DriveException, BaseException);

}  // namespace kiv
