// Exceptions that the local data manager raises while it applies changes to the model.
#pragma once

#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

// The target of a rename or move, or a folder deleted without its contents, is a folder that still
// has children; carries the path and, where known, the inode id.
KIV_DECLARE_EXCEPTION(DirectoryNotEmptyException, BaseException);
// A folder holding content that is not local may not move where the sync application no longer
// sees it; carries the folder's old path.
KIV_DECLARE_EXCEPTION(InvalidMoveMakesUncachedFileIgnorableException, BaseException);

}  // namespace kiv
