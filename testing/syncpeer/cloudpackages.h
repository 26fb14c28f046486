// Packages as the sync-application stand-in makes and opens them: real zip archives of a
// package's folder. Nothing is followed or kept through a symbolic link, and nothing is written
// outside the folder an archive is opened into.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "shared_types.h"

namespace kiv::peers::cloud {

struct PackageOutcome {
  ::ZipUnzipErrorReason::type code = ::ZipUnzipErrorReason::NONE;
  std::string error;  // empty on success
};

// Writes the contents of `folder` (its files and folders, by their paths relative to it) into a new
// archive at `zipFile`, which must not exist. NOT_FOUND when `folder` is not a folder (a link to one
// included); INVALID_RESOURCE when it holds a symbolic link or anything but files and folders;
// UNKNOWN for other failures, after which no archive is left. The files are read into memory: the
// stand-in serves the small packages of tests.
PackageOutcome zipFolder(const std::filesystem::path& folder, const std::filesystem::path& zipFile);

// Opens the archive `zipFile` (a regular file, not a link) into the new folder `destination`.
// INVALID_RESOURCE, with nothing left at `destination`, for an archive that is not one, or that holds
// an entry that would land outside `destination` (an absolute name, a "." or ".." component) or
// that is a symbolic link; NOT_FOUND when there is no such archive; UNKNOWN for other failures
// (`destination` already there included).
PackageOutcome unzipArchive(const std::filesystem::path& zipFile, const std::filesystem::path& destination);

// The archive zipFolder makes of the package `folder`, written to a new temporary file and held
// open there with the file's name already gone: its checksum (as checksumOfFile gives it) and size,
// and the file to read it from. Throws std::runtime_error when it cannot be made.
struct PackageArchive {
  std::string checksum;
  int64_t size = 0;
  int fd = -1;  // owned; closed by the destructor
  PackageArchive() = default;
  PackageArchive(PackageArchive&& other) noexcept;
  PackageArchive& operator=(PackageArchive&&) = delete;
  ~PackageArchive();
};
PackageArchive archiveOfPackage(const std::filesystem::path& folder);

}  // namespace kiv::peers::cloud
