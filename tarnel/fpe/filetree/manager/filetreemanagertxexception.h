// The failure shared by the file-tree change records: a record asked to hold a second change.
#pragma once

#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

// A file-tree change record that holds one node was asked to record another before commit.
KIV_DECLARE_EXCEPTION(FileTreeManagerTxAlreadySetException, BaseException);

}  // namespace kiv
