// Exceptions of the file tree and its nodes; details travel as tagged values
// (exceptionInodeIdObject, exceptionPathObject, exceptionExceptionMessage).
#pragma once

#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

// No node with the inode id or path given in the details.
KIV_DECLARE_EXCEPTION(NodeNotFoundException, BaseException);
// The node of the inode id given in the details is not a file.
KIV_DECLARE_EXCEPTION(NotAFileException, BaseException);
// The node of the inode id (and path) given in the details is not a folder.
KIV_DECLARE_EXCEPTION(NotAFolderException, BaseException);
// A folder could not take a child even after removing the children of the same name.
KIV_DECLARE_EXCEPTION(ChildAddException, BaseException);
// A folder of the inode id given in the details was asked to leave the prefetched state
// while not in it.
KIV_DECLARE_EXCEPTION(NotPreFetchedStateException, BaseException);

}  // namespace kiv
