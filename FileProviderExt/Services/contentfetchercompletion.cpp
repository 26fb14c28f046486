// The end of a content fetch: the engine's file taken over (unzipped first for a package), the
// item made, and every waiting request answered with a file of its own.
#include <sys/stat.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "FileProviderExt/Services/contentfetcher.h"
#include "FileProviderExt/fileprovideritem.h"
#include "FileProviderExt/fileprovideritemfactory.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/metrics.h"
#include "FileProviderExt/tarnelipc.h"
#include "FileProviderExt/temporarypaths.h"

namespace kiv::extension {

namespace fs = std::filesystem;

namespace {

// Missing stands for every failure of lstat, a denied folder as well as an absent file. Other
// takes in links, devices and sockets.
enum class Kind { Missing, RegularFile, Folder, Other };

// What the path names itself, links not followed.
Kind kindOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Kind::Missing;
  }
  if (S_ISREG(st.st_mode)) {
    return Kind::RegularFile;
  }
  if (S_ISDIR(st.st_mode)) {
    return Kind::Folder;
  }
  return Kind::Other;
}

// A random UUID, so that several duplicates can lie in one folder without agreeing on names.
std::string freshName() {
  return boost::uuids::to_string(boost::uuids::random_generator()());
}

}  // namespace

// Returns where the file lies afterwards, which is the old path if there is no temporary folder or
// the move fails. Callers must go on with the returned path and not with sysPath.
fs::path ContentFetcher::takeHandedOverFile(const fs::path& sysPath) {
  const auto packages = packageManager();
  const std::optional<fs::path> destination =
      packages ? packages->generateUniqueTempDirNameForPackage() : std::nullopt;
  if (!destination) {
    KIVFP_LOG_WARNING << "No temporary folder to take " << sysPath << " into; handing it over in place";
    return sysPath;
  }
  std::error_code ec;
  fs::rename(sysPath, *destination, ec);
  if (!ec) {
    return *destination;
  }
  if (ec.value() == EXDEV) {
    // Another volume: a copy, and the original goes only once the copy is whole.
    std::error_code copyError;
    // Without an overwrite option copy_file fails if the destination exists. The error of the
    // removal after it is dropped, since a leftover original does not spoil a complete copy.
    if (fs::copy_file(sysPath, *destination, copyError)) {
      fs::remove(sysPath, ec);
      return *destination;
    }
    // Clearing away the partial copy overwrites ec, so the copy's own error is kept apart and put
    // back for the log line.
    fs::remove(*destination, ec);
    ec = copyError;
  }
  KIVFP_LOG_WARNING << "Could not move " << sysPath << " into the temporary folder: " << ec.message()
                    << "; handing it over in place";
  return sysPath;
}

// The duplicate is made in the same folder as its source, hence on the same volume, which a hard
// link needs. A nullopt costs only the one waiter its file.
std::optional<fs::path> ContentFetcher::duplicateForWaiter(const fs::path& handedOver) {
  const fs::path duplicate = handedOver.parent_path() / freshName();
  std::error_code ec;
  if (kindOf(handedOver) == Kind::Folder) {
    // Links inside a package are copied as links; following them would change the package's
    // contents.
    fs::copy(handedOver, duplicate, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  } else {
    // A link costs no second set of bytes, and moving or deleting one name leaves the other
    // intact. Where the volume has no hard links, a copy takes its place.
    fs::create_hard_link(handedOver, duplicate, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(handedOver, duplicate, ec);
    }
  }
  if (ec) {
    KIVFP_LOG_ERROR << "Could not duplicate " << handedOver << " for a joined request: " << ec.message();
    // Logged first, because remove_all writes its own result into ec.
    fs::remove_all(duplicate, ec);
    return std::nullopt;
  }
  return duplicate;
}

void ContentFetcher::reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata& tarnelToFpeNodeMetadata,
                                                     const std::string& sysPath) {
  // The signed value is kept for the check and the log: cast to unsigned, -1 would become
  // 18446744073709551615 and look like an ordinary key.
  const std::int64_t signedInode = tarnelToFpeNodeMetadata.tarnelNodeMetadata.inodeId;
  const auto inodeId = static_cast<std::uint64_t>(signedInode);
  const std::optional<std::string> identifier =
      fetches_->queue->syncValue([&]() -> std::optional<std::string> {
        // Only the identifier is copied out on the queue; the slow file work follows off it. The
        // entry stays in the map, so requests may still join or cancel while the file is being
        // moved.
        const auto it = fetches_->contentFetches.find(inodeId);
        if (signedInode < 0 || it == fetches_->contentFetches.end() || it->second.waiters.empty()) {
          return std::nullopt;
        }
        return it->second.waiters.front().itemIdentifier;
      });
  if (!identifier) {
    KIVFP_LOG_ERROR << "Unknown inode ID: " << signedInode;
    return;
  }
  if (sysPath.empty()) {
    KIVFP_LOG_ERROR << "Received empty URL";
    answerWithError(inodeId, FpeError::serverUnreachable());
    return;
  }
  // Only a regular file is taken over; anything else the engine names (a link, a folder, a device)
  // is refused as a vanished file is.
  if (kindOf(sysPath) != Kind::RegularFile) {
    KIVFP_LOG_ERROR << "Resource URL is not reachable";
    KIVFP_LOG_ERROR << "URL path doesn't exist";
    answerWithError(inodeId, FpeError::nonExistentItem(*identifier));
    return;
  }
  const fs::path taken = takeHandedOverFile(sysPath);
  if (tarnelToFpeNodeMetadata.tarnelNodeMetadata.type == ItemType::MAC_PACKAGE) {
    const auto packages = packageManager();
    if (!packages) {
      KIVFP_LOG_ERROR << "PackageManager not initialized!";
      answerWithError(inodeId, FpeError::serverUnreachable());
      return;
    }
    KIVFP_LOG_INFO << "Requested item with inodeId " << inodeId << " is a compressed package";
    // The requests stay pending past this return. They are answered from
    // reportPackageUnzipSucceeded or reportPackageUnzipFailed.
    packages->unzipPackage(inodeId, taken.string());
    return;
  }
  reportFetchItemContentsCompleteImpl(inodeId, taken.string(), tarnelToFpeNodeMetadata);
}

void ContentFetcher::reportPackageUnzipSucceeded(std::uint64_t inodeId,
                                                 const std::string& unzippedPackageSysPath) {
  if (!hasEntry(inodeId)) {
    KIVFP_LOG_ERROR << "Unknown inode ID: " << inodeId;
    return;
  }
  // No record was kept from the engine's first report, so nullopt makes the next step ask the
  // engine for it again.
  reportFetchItemContentsCompleteImpl(inodeId, unzippedPackageSysPath, std::nullopt);
}

void ContentFetcher::reportPackageUnzipFailed(std::uint64_t inodeId) {
  if (!hasEntry(inodeId)) {
    KIVFP_LOG_ERROR << "Unknown inode ID: " << inodeId;
    return;
  }
  KIVFP_LOG_ERROR << "Package unzip failed, calling completion handler with offline error";
  answerWithError(inodeId, FpeError::serverUnreachable());
}

// Checks the path, obtains the record, and only then removes the entry and answers. Every failure
// before the removal goes through answerWithError, while the waiters are still in the map.
void ContentFetcher::reportFetchItemContentsCompleteImpl(
    std::uint64_t inodeId, const std::string& sysPath,
    const std::optional<TarnelToFpeNodeMetadata>& tarnelToFpeNodeMetadata) {
  if (sysPath.empty()) {
    KIVFP_LOG_ERROR << "Received empty URL";
    answerWithError(inodeId, FpeError::serverUnreachable());
    return;
  }
  // A folder passes here, unlike in the check on the engine's own file, because an unzipped
  // package is one.
  const Kind kind = kindOf(sysPath);
  if (kind != Kind::RegularFile && kind != Kind::Folder) {
    KIVFP_LOG_ERROR << "Resource URL is not reachable";
    KIVFP_LOG_ERROR << "URL path doesn't exist";
    // The waiters may have gone since the caller looked, so the inode number serves as the
    // identifier when none is left.
    const auto identifier = fetches_->queue->syncValue([&] {
      const auto it = fetches_->contentFetches.find(inodeId);
      return it == fetches_->contentFetches.end() || it->second.waiters.empty()
                 ? std::to_string(inodeId)
                 : it->second.waiters.front().itemIdentifier;
    });
    answerWithError(inodeId, FpeError::nonExistentItem(identifier));
    return;
  }
  TarnelToFpeNodeMetadata record;
  if (tarnelToFpeNodeMetadata) {
    record = *tarnelToFpeNodeMetadata;
  } else {
    KIVFP_LOG_INFO << "Getting TarnelToFpeNodeMetadata for inode ID: " << inodeId;
    std::shared_ptr<TarnelIPC> tarnelIpc;
    // Handled apart from getItem because the failure path below needs a client to send its metric
    // through, and here there is none.
    try {
      tarnelIpc = tarnelClient();
    } catch (...) {
      KIVFP_LOG_ERROR << "Could not get tarnel IPC, calling completion handler for inode " << inodeId
                      << " with offline error";
      answerWithError(inodeId, FpeError::serverUnreachable());
      return;
    }
    std::optional<FpeError> failure;
    try {
      record = tarnelIpc->getItem(static_cast<std::int64_t>(inodeId));
    } catch (const FpeError& e) {
      failure = e;
    } catch (...) {
      failure = FpeError::serverUnreachable();
    }
    if (failure) {
      KIVFP_LOG_ERROR << "Failed to getItem() for inode: " << inodeId;
      Metrics::sendNoSuchItemMetricIfNeeded(*tarnelIpc, *failure);
      answerWithError(inodeId, *failure);
      return;
    }
  }

  KIVFP_LOG_INFO << "Calling completion handler for inode " << inodeId;
  // Removal claims the waiters: from here on another report for this inode finds no entry, and the
  // handlers run from this local copy.
  const FetchRemoval removal = remove(inodeId);
  if (!removal.info) {
    // Every request went meanwhile (cancelled or reset): what was taken over is nobody's.
    const auto packages = packageManager();
    // The fresh name is generated only for its parent, the temporary folder, within which the
    // removal is to stay. The result of removeInside reads as true on failure, hence the negation
    // before the success log.
    if (const auto fresh = packages ? packages->generateUniqueTempDirNameForPackage() : std::nullopt) {
      if (!removeInside(fresh->parent_path(), sysPath)) {
        KIVFP_LOG_INFO << "Removed the unclaimed contents of inode " << inodeId;
      }
    }
    runDrainedHandler(removal);
    return;
  }
  std::shared_ptr<const kp::fileprovider::Item> item;
  // Without a factory the item stays null and the requests still get their files.
  if (fileProviderItemFactory_) {
    item = fileProviderItemFactory_->makeItem(record, false);
    fileProviderItemFactory_->removeSearchPresentation(static_cast<std::int64_t>(inodeId), true);
  }
  // Each request gets a file of its own, all made before any is handed out: the host moves what
  // it is given.
  const auto& waiters = removal.info->waiters;
  std::vector<std::optional<fs::path>> files;
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    // With three waiters the first gets sysPath itself and two duplicates are made. A failed one
    // leaves an empty slot, and that waiter alone is answered with an error.
    files.push_back(i == 0 ? std::optional<fs::path>(sysPath) : duplicateForWaiter(sysPath));
  }
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    const Waiter& waiter = waiters[i];
    // Fills the bar whatever was last reported, for example from 5 of 11 to 11 of 11, before the
    // handler runs.
    waiter.progress->setCompletedUnitCount(waiter.progress->totalUnitCount());
    if (files[i]) {
      waiter.completionHandler(*files[i], item, std::nullopt);
    } else {
      waiter.completionHandler(std::nullopt, nullptr, FpeError::serverUnreachable());
    }
  }
  // Runs after the loop, so every waiter has its answer before the drained handler can act.
  runDrainedHandler(removal);
}

}  // namespace kiv::extension
