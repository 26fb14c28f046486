/*
 * Turns the File Provider framework's callback-style calls into blocking ones. Each look-up asks
 * the domain manager for an item's user-visible URL, and the handler fulfils or fails a shared
 * promise on which the calling thread waits with a time-out. What follows the URL differs: one
 * method returns it as a path, one reads the download status there, and one starts a coordinated
 * read if the item is not downloaded. Promises and results are held by shared_ptr, because a
 * handler may still run after its caller has stopped waiting.
 */
#include "tarnel/fpe/drive/fpeutils.h"

#include <boost/thread/future.hpp>
#include <memory>

#include "platform/fileprovider/fileprovider.h"
#include "shared/logging/log.h"
#include "shared/mac/fpeutil.h"
#include "tarnel/fpe/domain/fpecommon.h"
#include "tarnel/fpe/domain/fpedomainbase.h"

namespace kiv {

namespace fp = platform::fileprovider;

namespace {

constexpr std::uint64_t kRootInode = 2;
constexpr std::chrono::milliseconds kMountPathTimeout{90000};
constexpr char kNoURLForRoot[] = "getUserVisibleURLForItemIdentifier returned nil for root folder";

std::string absoluteString(const boost::filesystem::path& path) {
  return "file://" + path.string();
}

// The platform layer speaks std::filesystem and this class Boost, so the path crosses over as a
// string; an empty optional stays empty.
std::optional<boost::filesystem::path> toBoost(const std::optional<std::filesystem::path>& path) {
  if (!path) {
    return std::nullopt;
  }
  return boost::filesystem::path(path->string());
}

}  // namespace

// Unknown stands for a missing URL, a read error or an unlisted value, NoStatus for a read that
// succeeded without giving a status; triggerReadFromSystem() treats both as failures.
DownloadStatus getOnDiskDownloadStatus(const std::optional<boost::filesystem::path>& fileURL) {
  if (!fileURL) {
    KIV_LOG_WARNING << "fileURL was unexpectedly nil";
    return DownloadStatus::Unknown;
  }
  std::optional<fp::Error> error;
  const auto status = fp::downloadingStatus(std::filesystem::path(fileURL->string()), error);
  if (error) {
    KIV_LOG_WARNING << "Error getting DownloadStatus for file: " << absoluteString(*fileURL)
                    << " Error: " << error->description;
    return DownloadStatus::Unknown;
  }
  if (!status) {
    return DownloadStatus::NoStatus;
  }
  switch (*status) {
    case fp::DownloadingStatus::Current:
      return DownloadStatus::Current;
    case fp::DownloadingStatus::Downloaded:
      return DownloadStatus::Downloaded;
    case fp::DownloadingStatus::NotDownloaded:
      return DownloadStatus::NotDownloaded;
  }
  // No default label above: a value outside the three enumerators leaves the switch and ends here.
  KIV_LOG_INFO << "Unknown DownloadStatus for file: " << absoluteString(*fileURL)
               << " DownloadStatus: " << static_cast<int>(*status);
  return DownloadStatus::Unknown;
}

DownloadStatus FpeUtils::getOnDiskDownloadStatusForFile(const boost::filesystem::path& path) {
  return getOnDiskDownloadStatus(path);
}

// Uses two promises: completion carries the success or failure of the URL look-up, status the
// value read afterwards. A look-up without error and without URL gives Unknown.
DownloadStatus FpeUtils::getOnDiskDownloadStatusForFile(InodeId inodeId,
                                                        const std::chrono::milliseconds& timeout) {
  const auto manager = FpeCommon::domainManager();
  auto completion = std::make_shared<boost::promise<void>>();
  auto status = std::make_shared<boost::promise<DownloadStatus>>();
  auto statusFuture = status->get_future();
  manager->getUserVisibleURL(
      FPEUtil::convertInodeIdtoItemId(inodeId.get()),
      [completion, status, inodeId](const std::optional<std::filesystem::path>& url,
                                    const std::optional<fp::Error>& error) {
        // status stays unset on this path; the failure reaches the caller through completion.
        if (error) {
          KIV_LOG_INFO << "Error when calling getUserVisibleURLForItemIdentifier: " << error->description;
          FpeCommon::fail(completion, FpeOperationFailedException()
                                          << exceptionInodeIdObject(inodeId.get())
                                          << exceptionExceptionMessage(error->description));
          return;
        }
        // completion is fulfilled first, so the time-out covers the URL look-up only, and the
        // get() below waits for the status read that follows.
        completion->set_value();
        status->set_value(getOnDiskDownloadStatus(toBoost(url)));
      });
  FpeCommon::waitOnCompletion(completion, timeout);
  return statusFuture.get();
}

// The handler releases the caller once the item is found on disk or the coordinated read has been
// granted; its other outcomes fail the completion with an exception.
void FpeUtils::triggerReadFromSystem(InodeId inodeId, const std::chrono::milliseconds& timeout) {
  const auto manager = FpeCommon::domainManager();
  auto completion = std::make_shared<boost::promise<void>>();
  manager->getUserVisibleURL(
      FPEUtil::convertInodeIdtoItemId(inodeId.get()),
      [completion, inodeId](const std::optional<std::filesystem::path>& url,
                            const std::optional<fp::Error>& error) {
        if (error) {
          KIV_LOG_INFO << "Error when calling getUserVisibleURLForItemIdentifier: " << error->description;
          FpeCommon::fail(completion, FpeOperationFailedException()
                                          << exceptionExceptionMessage(error->description));
          return;
        }
        KIV_LOG_INFO << "InodeId: " << inodeId;
        if (!url) {
          KIV_LOG_WARNING
              << "getUserVisibleURLForItemIdentifier returned a nil error and a nil userVisibleURL";
          FpeCommon::fail(completion, FpeOperationFailedException() << exceptionExceptionMessage(
                                          "userVisibleURL was unexpectedly nil"));
          return;
        }
        const boost::filesystem::path path(url->string());
        KIV_LOG_DEBUG << "userVisibleURL: " << absoluteString(path);
        switch (getOnDiskDownloadStatus(path)) {
          // Both count as present on disk, so the caller is released without a read.
          case DownloadStatus::Current:
          case DownloadStatus::Downloaded:
            KIV_LOG_DEBUG << "File with inode: " << inodeId
                          << " is already downloaded, skipping coordinateReadingItemAtURL for this file";
            completion->set_value();
            return;
          // Without a known status the method cannot tell whether a read is needed, so it fails
          // rather than start one.
          case DownloadStatus::NoStatus:
          case DownloadStatus::Unknown:
            KIV_LOG_INFO << "Failed to get download status for file with inode: " << inodeId;
            FpeCommon::fail(completion, FpeFileDownloadStatusErrorException() << exceptionExceptionMessage(
                                            "Failed to get download status for file"));
            return;
          // The one status that goes on to the read below.
          case DownloadStatus::NotDownloaded:
            break;
        }
        // The coordinated read is what makes the system download the item.
        const auto readError = fp::coordinateReading(
            *url, [completion](const std::filesystem::path&) { completion->set_value(); });
        // An error is handed to the waiting caller; without one, the accessor above has the task
        // of fulfilling the completion.
        if (readError) {
          KIV_LOG_INFO << "Error when calling coordinateReadingItemAtURL for url: " << absoluteString(path)
                       << ", error: " << readError->description;
          FpeCommon::fail(completion, FpeOperationFailedException()
                                          << exceptionExceptionMessage(readError->description));
        }
      });
  FpeCommon::waitOnCompletion(completion, timeout);
}

std::string FpeUtils::getPathForInode(std::uint64_t inodeId, const std::chrono::milliseconds& timeout) {
  const auto manager = FpeCommon::domainManager();
  auto completion = std::make_shared<boost::promise<void>>();
  // Written by the handler before it fulfils the completion, read only after that.
  auto visible = std::make_shared<std::optional<std::filesystem::path>>();
  manager->getUserVisibleURL(
      FPEUtil::convertInodeIdtoItemId(inodeId),
      [completion, visible, inodeId](const std::optional<std::filesystem::path>& url,
                                     const std::optional<fp::Error>& error) {
        // Tested before the general error, because callers tell a lost connection by its own
        // exception type; in the other order this branch would never be reached.
        if (error && (error->code == fp::code::kConnectionInvalid ||
                      error->code == fp::code::kConnectionInterrupted)) {
          KIV_LOG_INFO << "Tarnel's connection to the System was invalidated: " << error->description;
          FpeCommon::fail(completion, FpeConnectionInvalidatedException()
                                          << exceptionInodeIdObject(inodeId)
                                          << exceptionExceptionMessage(error->description));
          return;
        }
        if (error) {
          KIV_LOG_INFO << "Error when calling getUserVisibleURLForItemIdentifier. ErrorCode: " << error->code
                       << ", ErrorDescription: " << error->description;
          // The framework's code travels along as the errno field, so a catcher can read the
          // number as well as the text.
          FpeCommon::fail(completion, FpeOperationFailedException()
                                          << exceptionInodeIdObject(inodeId)
                                          << exceptionExceptionMessage(error->description)
                                          << errinfo_errno(static_cast<int>(error->code)));
          return;
        }
        if (url) {
          *visible = url;
          completion->set_value();
          return;
        }
        KIV_LOG_INFO << kNoURLForRoot;
        FpeCommon::fail(completion, FpeOperationFailedException()
                                        << exceptionInodeIdObject(inodeId)
                                        << exceptionExceptionMessage(kNoURLForRoot));
      });
  FpeCommon::waitOnCompletion(completion, timeout);
  // Holds a value here, as the handler assigns it before its only set_value(); the failing
  // branches leave it empty and end the wait with an exception.
  return (*visible)->string();
}

std::string FpeUtils::getMountPath() {
  return getPathForInode(kRootInode, kMountPathTimeout);
}

}  // namespace kiv
