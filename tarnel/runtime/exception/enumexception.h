// The failure of turning an enumeration value that lies outside its enumeration into text.
#pragma once

#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

// Thrown with its source location; the message names the enumeration and the value.
KIV_DECLARE_EXCEPTION(EnumException, BaseException);

}  // namespace kiv
