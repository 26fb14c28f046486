// The kind of change a file-level event reports, with its text for the log.
#pragma once

#include <string>

#include "tarnel/database/tables/fpe/fleoperationtype.h"

namespace kiv {

// "Create", "Edit", "Delete", "Move", "BecameIgnored", "BecameNotIgnored"; any other value as
// its decimal number.
std::string getLogString(FleOperationType type);

}  // namespace kiv
