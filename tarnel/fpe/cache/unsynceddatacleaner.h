// The start-up clean-up of the unsynced-files folder: each entry is a hard link to the contents
// of one file of the drive, named after the file and its inode, and goes once that file has no
// local changes left to upload or is no longer in the tree.
#pragma once

#include <boost/filesystem/path.hpp>

#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

class FileTreeManager;
class FpeCache;
class MacFSFile;

// Entry names: the file name's stem, "_", the decimal inode, then every extension of the name
// ("report.final.docx" of inode 4711 gives "report_4711.final.docx").
class DirtyDataCacheCleaner {
 public:
  static boost::filesystem::path generateCacheFileName(const boost::filesystem::path& name, InodeId inodeId);
  static boost::filesystem::path generateCacheFileName(const MacFSFile& file);
  // The number after the last "_" of the stem; false (and 0) when there is none or it is not
  // all digits.
  static bool extractInodeIdFromCacheFileName(const boost::filesystem::path& path, InodeId& inodeId);

  // Walks the folder once under the engine-wide mutex (taken here): removes entries with
  // invalid names, entries of inodes the tree does not hold, and entries of files without
  // dirty data; keeps the rest. A missing folder is created, owner-only, and reported only
  // when `logMissingDirectory`. Errors are logged, never thrown.
  static void cleanUpStaleCacheFiles(const boost::filesystem::path& unsyncedDir, CheckableMutex& mutex,
                                     FileTreeManager& fileTreeManager, FpeCache& cache,
                                     bool logMissingDirectory);
  // Removes the entry named after the file's present name and inode, if there is one. Errors
  // are logged, never thrown.
  static void removeCacheFile(const boost::filesystem::path& unsyncedDir, const MacFSFile& file);
};

// Removes one entry; a failure (or an entry already gone) is logged, never thrown.
void tryDeleteHardLink(const boost::filesystem::path& entry);

}  // namespace kiv
