#include "tarnel/fpe/cache/fpe/transaction/fpecopycachefiletx.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <fstream>

#include "shared/logging/log.h"
#include "tarnel/cache/filenotdownloadedexception.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

FpeCopyCacheFileTx::~FpeCopyCacheFileTx() {
  if (!target_) {
    return;
  }
  try {
    cache_.undoCopyCacheFile(*target_);
  } catch (...) {
    KIV_LOG_ERROR << "Unable to undo the cache file copy to inodeId " << *target_ << ": "
                  << currentExceptionDiagnosticInformation();
  }
}

void FpeCopyCacheFileTx::copyCacheFile(const MacFSFile& source, const MacFSFile& target) {
  // A record the target had before is not the copy's, and an undo must leave it alone.
  const bool targetHadRecord = cache_.hasCacheFile(target.getInodeId());
  if (!targetHadRecord && cache_.isCompletelyDownloaded(source)) {
    ensureSourceData(source);
  }
  cache_.copyCacheFile(source, target);
  if (!targetHadRecord) {
    target_ = target.getInodeId();
  }
}

// A complete record of no bytes has no data file when no byte ever arrived: its data is an empty
// file, made here so that the copy is one too. A record of bytes whose data file is gone has
// nothing to copy from.
void FpeCopyCacheFileTx::ensureSourceData(const MacFSFile& source) {
  const boost::filesystem::path data = cache_.getCacheFilePath(source);
  boost::system::error_code error;
  // A data file that is there, or that cannot be looked at, is the copy's to read or to fail on.
  if (boost::filesystem::status(data, error).type() != boost::filesystem::file_not_found) {
    return;
  }
  if (cache_.getSize(source) != 0) {
    KIV_THROW(FileNotDownloadedException()
              << exceptionInodeIdObject(source.getInodeId().get())
              << exceptionExceptionMessage("the cached data of a complete file is missing")
              << exceptionPathObject(data));
  }
  KIV_LOG_INFO << "Creating the empty data file of " << fmt::log(source) << " before copying it";
  // The cache folder itself is made with the first data file written.
  boost::filesystem::create_directories(data.parent_path(), error);
  std::ofstream(data.string(), std::ios::binary | std::ios::app);
}

void FpeCopyCacheFileTx::commit() {
  target_.reset();
}

}  // namespace kiv
