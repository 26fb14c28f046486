/*
 * Sweeps a folder whose entries carry an inode number in their names and removes those no longer
 * needed. The sweep reads the inode from each name, looks the file up in the tree and asks the
 * cache whether it has dirty data. Building and parsing a name must agree on where the inode
 * stands, or an entry would be judged by the wrong file. Failures are caught both per entry and
 * for the whole walk, so one bad entry does not end the sweep.
 */
#include "tarnel/fpe/cache/unsynceddatacleaner.h"

#include <sys/stat.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>

#include "shared/logging/log.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/pathutils.h"

namespace kiv {
namespace fs = boost::filesystem;
namespace {

// The folder holds the contents of the user's files that are not uploaded yet: only its owner
// may list or open them.
void createUnsyncedDirectory(const fs::path& unsyncedDir) {
  // A bare relative name has no parent to create.
  if (unsyncedDir.has_parent_path()) {
    fs::create_directories(unsyncedDir.parent_path());
  }
  // The mode is given to mkdir itself, so the new folder does not exist with wider rights even
  // briefly. A folder that is already there is accepted as it is, rights included.
  if (::mkdir(unsyncedDir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("mkdir", unsyncedDir,
                               boost::system::error_code(errno, boost::system::generic_category()));
  }
}

// The path is compared too, so that the same error about some other path is not taken for a
// missing folder.
bool isMissingDirectory(const fs::filesystem_error& error, const fs::path& unsyncedDir) {
  return error.code() == boost::system::errc::no_such_file_or_directory && error.path1() == unsyncedDir;
}

// When the lookup or the dirty check fails in another way than NodeNotFoundException, the
// exception reaches the caller's per-entry handler and the entry stays, since its data may not be
// uploaded yet.
void cleanUpEntry(const fs::path& unsyncedDir, const fs::path& entry, FileTreeManager& fileTreeManager,
                  FpeCache& cache) {
  InodeId inodeId;
  if (!DirtyDataCacheCleaner::extractInodeIdFromCacheFileName(entry, inodeId)) {
    KIV_LOG_WARNING << "Invalid Hard Link Name: " << entry;
    tryDeleteHardLink(entry);
    return;
  }
  FSFilePtr file;
  try {
    file = fileTreeManager.getFile(inodeId);
  } catch (const NodeNotFoundException&) {
    tryDeleteHardLink(entry);
    return;
  }
  if (cache.hasDirtyData(*file)) {
    return;
  }
  DirtyDataCacheCleaner::removeCacheFile(unsyncedDir, *file);
}

}  // namespace

fs::path DirtyDataCacheCleaner::generateCacheFileName(const fs::path& name, InodeId inodeId) {
  return pathutils::addSuffixToFileName(name, "_" + std::to_string(inodeId.get()));
}

fs::path DirtyDataCacheCleaner::generateCacheFileName(const MacFSFile& file) {
  return generateCacheFileName(file.getName().filename(), file.getInodeId());
}

bool DirtyDataCacheCleaner::extractInodeIdFromCacheFileName(const fs::path& path, InodeId& inodeId) {
  // Set first, so that a failing return leaves 0 and not the caller's earlier value.
  inodeId = InodeId(0);
  std::string stem;
  std::string extension;
  pathutils::getFileNameAndExtension(path.filename(), stem, extension);
  // The last underscore counts, since the file's own name may hold others: the stem "my_file_12"
  // gives 12.
  const std::string::size_type separator = stem.rfind('_');
  if (separator == std::string::npos || separator + 1 == stem.size()) {
    return false;
  }
  std::uint64_t number = 0;
  // The whole rest must convert: "12a" fails, and so does a number beyond 64 bits.
  if (!boost::conversion::try_lexical_convert(stem.substr(separator + 1), number)) {
    return false;
  }
  inodeId = InodeId(number);
  return true;
}

void DirtyDataCacheCleaner::cleanUpStaleCacheFiles(const fs::path& unsyncedDir, CheckableMutex& mutex,
                                                   FileTreeManager& fileTreeManager, FpeCache& cache,
                                                   bool logMissingDirectory) {
  // Held for the whole walk, so that no other holder of this mutex can change the tree or the
  // cache between the check of an entry and its removal.
  CheckableMutexLock lock(mutex);
  try {
    for (fs::directory_iterator it(unsyncedDir), end; it != end; ++it) {
      const fs::path entry = it->path();
      try {
        cleanUpEntry(unsyncedDir, entry, fileTreeManager, cache);
      } catch (const std::exception& e) {
        KIV_LOG_WARNING << "Error in deleting stale hard link " << entry
                        << " error: " << boost::diagnostic_information(e);
      }
    }
  } catch (const fs::filesystem_error& e) {
    if (!isMissingDirectory(e, unsyncedDir)) {
      KIV_LOG_WARNING << "Error in deleting stale hard links error: " << boost::diagnostic_information(e);
      return;
    }
    if (logMissingDirectory) {
      KIV_LOG_WARNING << "Error in deleting stale hard links error: " << boost::diagnostic_information(e);
    }
    try {
      createUnsyncedDirectory(unsyncedDir);
    } catch (const std::exception& created) {
      KIV_LOG_WARNING << "Failed to create the unsynced files directory " << unsyncedDir
                      << " error: " << boost::diagnostic_information(created);
    }
  } catch (const std::exception& e) {
    KIV_LOG_WARNING << "Error in deleting stale hard links error: " << boost::diagnostic_information(e);
  }
}

void DirtyDataCacheCleaner::removeCacheFile(const fs::path& unsyncedDir, const MacFSFile& file) {
  const fs::path target = unsyncedDir / generateCacheFileName(file);
  try {
    // symlink_status looks at the entry itself, so a symbolic link with a missing target still
    // counts as present.
    if (fs::exists(fs::symlink_status(target))) {
      fs::remove(target);
      KIV_LOG_DEBUG << "Deleted Hard Link for " << fmt::log(file);
    }
  } catch (const fs::filesystem_error& e) {
    KIV_LOG_INFO << "Failed to delete Hard Link for " << fmt::log(file) << " Error: " << e.what();
  }
}

void tryDeleteHardLink(const fs::path& entry) {
  boost::system::error_code error;
  // remove() also returns false, with no error set, when nothing was there, so that case is logged
  // too.
  if (!fs::remove(entry, error)) {
    KIV_LOG_WARNING << "Failed to delete Hard Link for : " << entry << " Error: " << error.message();
  }
}

}  // namespace kiv
