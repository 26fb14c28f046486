// The failure of copying or handing over a cached file whose contents are not all downloaded.
#pragma once

#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

// Nothing has changed when it is thrown; it carries the file's inode id when one is known.
KIV_DECLARE_EXCEPTION(FileNotDownloadedException, BaseException);

}  // namespace kiv
