// Zip archives of packages: the stand-in's answers to zipFolderContents and unzipPackage, made on
// its task queue and reported to the engine with their request ids.
#include "testing/syncpeer/cloudpackages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/foundation/uniquefd.h"
#include "testing/syncpeer/cloudserver.h"

namespace kiv::peers::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Reason = ::ZipUnzipErrorReason;

using Fd = platform::UniqueFd;

// The code must not be NONE: callers tell success from failure by the code and use the text for
// messages.
PackageOutcome failed(Reason::type code, std::string error) {
  return {code, std::move(error)};
}

// Reads errno at the moment it is called, so a system call made in between can change what the
// text says.
std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The text belongs to the archive. Copying it into a string keeps it valid after the caller has
// discarded the archive.
std::string archiveError(zip_t* archive) {
  return zip_strerror(archive);
}

// The whole of the regular file `path`, opened without following a link.
std::optional<std::string> readRegularFile(const fs::path& path, std::string& error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  // The type is taken from the open descriptor, so it describes the very file that is read below,
  // whatever the path names by then.
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    error = errnoText("cannot read " + path.string());
    return std::nullopt;
  }
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal interrupted the read before any data came, so the same read is tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error = errnoText("cannot read " + path.string());
      return std::nullopt;
    }
    // End of file is the one successful way out. An empty file gives an empty string, which
    // callers must keep apart from nullopt.
    if (n == 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// Folders inside an archive carry one fixed time (1 January 1980, the first a zip entry can
// hold): opening an archive writes into its folders, and their times would otherwise make each
// archive of the same package a different one.
constexpr time_t kFolderEntryTime = 315532800;

// Only queues entries in the open archive. The caller writes them with zip_close, or discards the
// archive when the returned code is not NONE.
PackageOutcome addFolderContents(zip_t* archive, const fs::path& folder) {
  // In name order, each file with its own modification time: the archive of a package is the same
  // bytes each time it is made, and the same again after it was opened and archived anew.
  std::vector<std::pair<std::string, fs::path>> entries;
  std::error_code ec;
  // Without the option to follow directory links, a linked folder is listed as one entry and not
  // entered, so the lstat below gets to see and refuse it. Errors arrive in ec instead of as
  // exceptions.
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    entries.emplace_back(it->path().lexically_relative(folder).generic_string(), it->path());
  }
  // An error ends the loop just as the end of the listing does. Without this check a partly listed
  // folder would be archived as if it were complete.
  if (ec) {
    return failed(Reason::UNKNOWN, "cannot list " + folder.string() + ": " + ec.message());
  }
  // The order in which a directory is listed is unspecified, so sorting is what makes it
  // repeatable. A folder also comes before its contents, its name being a prefix of theirs: "Data"
  // before "Data/image.bin".
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, path] : entries) {
    struct stat status {};
    // lstat describes a link itself and not its target, so a link is neither a folder nor a
    // regular file here and ends in INVALID_RESOURCE.
    if (::lstat(path.c_str(), &status) != 0) {
      return failed(Reason::UNKNOWN, errnoText("cannot read " + path.string()));
    }
    if (S_ISDIR(status.st_mode)) {
      // Folders get entries of their own, otherwise an empty one would be lost. libzip ends the
      // name with a slash, which is how extractEntry recognises a folder.
      const zip_int64_t index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        return failed(Reason::UNKNOWN, archiveError(archive));
      }
      zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), kFolderEntryTime, 0);
      continue;
    }
    if (!S_ISREG(status.st_mode)) {
      return failed(Reason::INVALID_RESOURCE, "not a file or a folder: " + path.string());
    }
    std::string error;
    const std::optional<std::string> bytes = readRegularFile(path, error);
    if (!bytes) {
      return failed(Reason::PERMISSION_DENIED, error);
    }
    // The archive frees the copy when it is written.
    void* copy = std::malloc(std::max<size_t>(bytes->size(), 1));
    // At least one byte is requested, because malloc(0) may return null and an empty file would
    // then look like a lack of memory.
    if (!copy) {
      return failed(Reason::OUT_OF_DISK_SPACE, "out of memory");
    }
    std::memcpy(copy, bytes->data(), bytes->size());
    // The final 1 makes the source free the copy. Ownership moves in steps: the copy is ours until
    // the source exists, the source is ours until zip_file_add succeeds, and from then on the
    // archive holds both.
    zip_source_t* source = zip_source_buffer(archive, copy, bytes->size(), 1);
    if (!source) {
      std::free(copy);
      return failed(Reason::UNKNOWN, archiveError(archive));
    }
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // Freeing the source frees the copy with it, so the copy must not be freed separately here.
      zip_source_free(source);
      return failed(Reason::UNKNOWN, archiveError(archive));
    }
    zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), status.st_mtim.tv_sec, 0);
    // For a Unix entry the mode sits in the upper 16 bits of the attributes: a 0644 file is
    // 0100644, or 0x81A4, stored as 0x81A40000. extractEntry shifts it back down.
    const auto mode = static_cast<zip_uint32_t>(status.st_mode & 07777);
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     (S_IFREG | mode) << 16);
  }
  return {};
}

// The components of an entry's name, or none when the entry would not land inside its folder.
std::optional<std::vector<std::string>> entryComponents(const std::string& name) {
  if (name.empty() || name.front() == '/') {
    return std::nullopt;
  }
  std::vector<std::string> components;
  size_t start = 0;
  while (start < name.size()) {
    // find gives npos after the last slash, and min turns that into the name's length. For
    // "Data/image.bin" the parts are 0 to 4 and 5 to 14; start then becomes 15 and the loop ends.
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string component = name.substr(start, end - start);
    // An empty part comes from a doubled slash. A ".." is refused even where the path would stay
    // inside, as in "a/../b", so no path arithmetic is needed.
    if (component.empty() || component == "." || component == "..") {
      return std::nullopt;
    }
    components.push_back(component);
    start = end + 1;
  }
  return components;
}

// The upper half of the attributes is read as a mode only if the entry says it was made on Unix.
// An entry whose attributes cannot be read counts as no link.
bool isLinkEntry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) {
    return false;
  }
  return system == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
}

// Writes one entry below the folder `root`: every folder on the way made or opened without
// following a link, the file created afresh.
PackageOutcome extractEntry(zip_t* archive, zip_uint64_t index, int root) {
  // The name is taken as its stored bytes, without conversion. A null name becomes an empty one,
  // which entryComponents refuses.
  const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  const std::string name = rawName ? rawName : "";
  const bool isFolder = !name.empty() && name.back() == '/';
  const auto components = entryComponents(isFolder ? name.substr(0, name.size() - 1) : name);
  if (!components) {
    return failed(Reason::INVALID_RESOURCE, "an entry outside the package: " + json(name).dump());
  }
  if (isLinkEntry(archive, index)) {
    return failed(Reason::INVALID_RESOURCE, "a symbolic link in the package: " + json(name).dump());
  }
  // Walks on a duplicate of root, because the walk gives up its descriptor at each step while the
  // caller needs root again for the next entry.
  Fd folder(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  // The last component of a file's name is the file itself: "Data/image.bin" has one folder to
  // enter, and so has the folder entry "Empty/".
  const size_t folders = isFolder ? components->size() : components->size() - 1;
  for (size_t i = 0; i < folders; ++i) {
    const char* step = (*components)[i].c_str();
    // The folder may be there already from an earlier entry. EEXIST does not prove that it is a
    // folder; the openat below decides that, and fails when a file "a" is followed by "a/b.txt".
    if (::mkdirat(folder.get(), step, 0755) != 0 && errno != EEXIST) {
      return failed(Reason::UNKNOWN, errnoText("cannot make " + name));
    }
    Fd next(::openat(folder.get(), step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      return failed(Reason::INVALID_RESOURCE, errnoText("cannot enter the folder of " + name));
    }
    folder = std::move(next);
  }
  if (isFolder) {
    return {};
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  zip_stat_index(archive, index, 0, &stat);
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  mode_t mode = 0644;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
      system == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
    // Keeps the permission bits alone: the set-user, set-group and sticky bits, which
    // addFolderContents records, are not applied. The process's umask still narrows the mode when
    // the file is created.
    mode = static_cast<mode_t>((attributes >> 16) & 0777);
  }
  // O_EXCL makes a second entry of the same name fail instead of overwriting the first.
  Fd out(::openat(folder.get(), components->back().c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) {
    return failed(Reason::INVALID_RESOURCE, errnoText("cannot create " + name));
  }
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen_index(archive, index, 0), zip_fclose);
  if (!in) {
    return failed(Reason::INVALID_RESOURCE, archiveError(archive));
  }
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      return failed(Reason::INVALID_RESOURCE, zip_file_strerror(in.get()));
    }
    // The time is set after the last write, since a write would move it again. UTIME_OMIT leaves
    // the access time alone. Restoring the modification time is what lets the opened package
    // archive to the same bytes again.
    if (n == 0) {
      if ((stat.valid & ZIP_STAT_MTIME) != 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, {stat.mtime, 0}};
        ::futimens(out.get(), times);
      }
      return {};
    }
    // write may take fewer bytes than offered, so the loop goes on from where it stopped. An
    // interrupted write returns -1, which max counts as 0 bytes, and the same part is offered
    // again.
    for (zip_int64_t written = 0; written < n;) {
      const ssize_t w = ::write(out.get(), buffer + written, static_cast<size_t>(n - written));
      if (w < 0 && errno != EINTR) {
        return failed(errno == ENOSPC ? Reason::OUT_OF_DISK_SPACE : Reason::UNKNOWN,
                      errnoText("cannot write " + name));
      }
      written += std::max<ssize_t>(w, 0);
    }
  }
}

}  // namespace

PackageOutcome zipFolder(const fs::path& folder, const fs::path& zipFile) {
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return failed(Reason::NOT_FOUND, "no folder at " + folder.string());
  }
  int error = 0;
  // ZIP_EXCL refuses an existing file, so nothing is overwritten. With no archive to ask for a
  // message, the error number is turned into text through a separate zip_error_t, copied before
  // that is released.
  zip_t* archive = zip_open(zipFile.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!archive) {
    zip_error_t described;
    zip_error_init_with_code(&described, error);
    PackageOutcome outcome = failed(Reason::UNKNOWN, zip_error_strerror(&described));
    zip_error_fini(&described);
    return outcome;
  }
  PackageOutcome outcome = addFolderContents(archive, folder);
  if (outcome.code != Reason::NONE) {
    // Nothing has been written to the target yet, so discarding the archive leaves no file there.
    zip_discard(archive);
    return outcome;
  }
  // An empty package is still an archive: libzip writes nothing for no entries.
  if (zip_get_num_entries(archive, 0) == 0) {
    zip_discard(archive);
    // The elements not listed are zero. The file is created with O_EXCL as well, so the rule that
    // it must not exist holds on this path too.
    static constexpr unsigned char kEmptyArchive[22] = {'P', 'K', 5, 6};
    Fd out(::open(zipFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0 || ::write(out.get(), kEmptyArchive, sizeof kEmptyArchive) != sizeof kEmptyArchive) {
      return failed(Reason::UNKNOWN, errnoText("cannot write " + zipFile.string()));
    }
    return {};
  }
  // The queued entries are written here. When that fails the archive is still ours, so its message
  // is copied first and the archive discarded after.
  if (zip_close(archive) != 0) {
    outcome = failed(Reason::UNKNOWN, archiveError(archive));
    zip_discard(archive);
  }
  return outcome;
}

PackageOutcome unzipArchive(const fs::path& zipFile, const fs::path& destination) {
  Fd fd(::open(zipFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // A link at zipFile makes the open fail with a different error from ENOENT, so it is reported
    // as INVALID_RESOURCE and not as missing.
    return failed(errno == ENOENT ? Reason::NOT_FOUND : Reason::INVALID_RESOURCE,
                  errnoText("cannot open " + zipFile.string()));
  }
  int error = 0;
  zip_t* archive = zip_fdopen(fd.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  // On failure libzip has not taken the descriptor, and fd closes it on return. That is why the
  // release has to wait until after this check.
  if (!archive) {
    return failed(Reason::INVALID_RESOURCE, zipFile.string() + " is not a zip archive");
  }
  fd.release();  // the archive owns it now
  const std::unique_ptr<zip_t, void (*)(zip_t*)> owned(archive, zip_discard);
  // mkdir fails when anything is already there, which proves that the folder is new and that the
  // removal below deletes nothing older. Coming after the archive was opened, it leaves no folder
  // behind for a file that is no archive.
  if (::mkdir(destination.c_str(), 0755) != 0) {
    return failed(Reason::UNKNOWN, errnoText("cannot make " + destination.string()));
  }
  PackageOutcome outcome;
  {
    Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) {
      outcome = failed(Reason::UNKNOWN, errnoText("cannot open " + destination.string()));
    }
    const zip_int64_t entries = zip_get_num_entries(archive, 0);
    // Stops at the first failure. If root could not be opened the outcome is already a failure,
    // and no entry is tried.
    for (zip_int64_t i = 0; outcome.code == Reason::NONE && i < entries; ++i) {
      outcome = extractEntry(archive, static_cast<zip_uint64_t>(i), root.get());
    }
  }
  // The block above has closed root by now. An error while removing is ignored so that the caller
  // gets the one that stopped the extraction.
  if (outcome.code != Reason::NONE) {
    std::error_code ignored;
    fs::remove_all(destination, ignored);  // made here, and nothing in it is a link
  }
  return outcome;
}

// The source is left with -1, so the descriptor is closed once, by the object that now holds it.
PackageArchive::PackageArchive(PackageArchive&& other) noexcept
    : checksum(std::move(other.checksum)), size(other.size), fd(std::exchange(other.fd, -1)) {}

PackageArchive::~PackageArchive() {
  if (fd >= 0) {
    ::close(fd);
  }
}

PackageArchive archiveOfPackage(const fs::path& folder) {
  // The process id and this counter keep names apart between processes and between calls. They
  // have to differ, because zipFolder refuses a file that exists.
  static std::atomic<std::uint64_t> made{0};
  const fs::path zipFile = fs::temp_directory_path() / ("kiv-syncpeer-package-" + std::to_string(::getpid()) +
                                                        "-" + std::to_string(++made) + ".zip");
  const PackageOutcome outcome = zipFolder(folder, zipFile);
  if (outcome.code != Reason::NONE) {
    throw std::runtime_error("cannot archive the package " + folder.string() + ": " + outcome.error);
  }
  PackageArchive archive;
  archive.fd = ::open(zipFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  const bool opened = archive.fd >= 0 && ::fstat(archive.fd, &status) == 0;
  try {
    // checksumOfFile works from the path, so it has to run before the name is removed. The open
    // descriptor keeps the bytes readable after that, until it is closed.
    if (opened) {
      archive.checksum = checksumOfFile(zipFile);
    }
  } catch (...) {
    ::unlink(zipFile.c_str());
    // The name was removed first, so a failed checksum leaves no temporary file, and the
    // destructor of archive closes the descriptor.
    throw;
  }
  ::unlink(zipFile.c_str());
  if (!opened) {
    throw std::runtime_error(errnoText("cannot read the archive of " + folder.string()));
  }
  archive.size = static_cast<int64_t>(status.st_size);
  return archive;
}

// Returns the id at once, while the zipping is left to the posted task. The paths are captured by
// value because the caller's strings may be gone when it runs.
int64_t CloudPeer::zipFolderContents(const std::string& contentPath, const std::string& pathToZip) {
  const int64_t requestId = ++packageRequests_;
  post([this, requestId, contentPath, pathToZip] {
    const PackageOutcome outcome = zipFolder(contentPath, pathToZip);
    std::string hash;
    json rec = {{"op", "zip"}, {"requestId", requestId}, {"path", contentPath}, {"zip", pathToZip}};
    if (outcome.code == ::ZipUnzipErrorReason::NONE) {
      hash = checksumOfFile(pathToZip);
      rec["result"] = "zipped";
      rec["contentHash"] = hash;
    } else {
      rec["result"] = "failed";
      rec["errorCode"] = outcome.code;
      rec["error"] = outcome.error;
    }
    record(rec);
    // The answer goes out on failure as well, with the error code and an empty hash, so the engine
    // is not left waiting for this id.
    engine().zipFolderContentsResponse(requestId, outcome.code, hash);
  });
  return requestId;
}

// Here contentPath is the archive and pathToUnzip the new folder, whereas in zipFolderContents
// contentPath is the folder. Both draw ids from the same counter, so a zip and an unzip request do
// not share one.
int64_t CloudPeer::unzipPackage(const std::string& contentPath, const std::string& pathToUnzip) {
  const int64_t requestId = ++packageRequests_;
  post([this, requestId, contentPath, pathToUnzip] {
    const PackageOutcome outcome = unzipArchive(contentPath, pathToUnzip);
    json rec = {{"op", "unzip"}, {"requestId", requestId}, {"zip", contentPath}, {"path", pathToUnzip}};
    rec["result"] = outcome.code == ::ZipUnzipErrorReason::NONE ? "unzipped" : "failed";
    if (outcome.code != ::ZipUnzipErrorReason::NONE) {
      rec["errorCode"] = outcome.code;
      rec["error"] = outcome.error;
    }
    record(rec);
    engine().unzipPackageResponse(requestId, outcome.code);
  });
  return requestId;
}

}  // namespace kiv::peers::cloud
