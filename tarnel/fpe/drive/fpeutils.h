// Asks the File Provider system about one item of the engine's domain: where the system shows
// it, whether its content is on disk, and to make the system download it by reading it.
#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

// The item's download status could not be determined.
KIV_DECLARE_EXCEPTION(FpeFileDownloadStatusErrorException, BaseException);
// The connection to the File Provider daemon was interrupted or invalidated; carries the inode.
KIV_DECLARE_EXCEPTION(FpeConnectionInvalidatedException, BaseException);

// The on-disk state of a file's content; Current and Downloaded mean the content is on disk.
enum class DownloadStatus : int {
  Current = 0,
  Downloaded = 1,
  NotDownloaded = 2,
  // The status could be read but the item has none.
  NoStatus = 3,
  // The status could not be read.
  Unknown = 4,
};

// The status of the file at a path inside a domain; Unknown (logged) without a path or when the
// status cannot be read.
DownloadStatus getOnDiskDownloadStatus(const std::optional<boost::filesystem::path>& fileURL);

// Every operation by inode asks the framework for the item's user-visible path and waits up to
// its time-out for the answer, on the calling thread; it takes no engine lock. Throws
// FpeOperationManagerFailedException without a current domain, FpeOperationTimeoutException when
// the answer is late, FpeOperationFailedException when the framework reports an error.
class FpeUtils {
 public:
  virtual ~FpeUtils() = default;

  // Makes the system download the item's content by a coordinated read; returns at once when
  // the content is already on disk. FpeFileDownloadStatusErrorException when the status cannot
  // be read.
  virtual void triggerReadFromSystem(InodeId inodeId, const std::chrono::milliseconds& timeout);
  virtual DownloadStatus getOnDiskDownloadStatusForFile(const boost::filesystem::path& path);
  virtual DownloadStatus getOnDiskDownloadStatusForFile(InodeId inodeId,
                                                        const std::chrono::milliseconds& timeout);
  // The item's user-visible path. FpeConnectionInvalidatedException when the connection to the
  // daemon broke.
  virtual std::string getPathForInode(std::uint64_t inodeId, const std::chrono::milliseconds& timeout);
  // The user-visible path of the domain's root folder.
  virtual std::string getMountPath();
};

}  // namespace kiv
