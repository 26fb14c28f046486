#include "tarnel/cache/prefetchingcacheondisksizeprovider.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>
#include <string>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/pathutils.h"

namespace kiv {

namespace fs = boost::filesystem;

PrefetchingCacheOnDiskSizeProvider::PrefetchingCacheOnDiskSizeProvider(const fs::path& directory,
                                                                       unsigned long maxEntries)
    : directory_(fs::path(directory).remove_trailing_separator()),
      thread_(boost::thread([this, maxEntries] { fetchFolderEntries(maxEntries); })) {}

PrefetchingCacheOnDiskSizeProvider::~PrefetchingCacheOnDiskSizeProvider() = default;

void PrefetchingCacheOnDiskSizeProvider::fetchFolderEntries(unsigned long maxEntries) {
  struct Finished {
    std::atomic<bool>& finished;
    ~Finished() { finished = true; }
  } finished{finished_};
  try {
    boost::system::error_code error;
    const auto type = fs::status(directory_, error).type();
    if (type == fs::status_error || type == fs::file_not_found) {
      complete_ = true;
      return;
    }
    for (fs::directory_iterator it(directory_), end; it != end; ++it) {
      boost::this_thread::interruption_point();
      {
        MutexLock lock(mutex_);
        if (entries_.size() >= maxEntries) {
          return;
        }
      }
      const bool directory = fs::is_directory(it->path());
      const std::uint64_t size = directory ? 0 : fs::file_size(it->path());
      std::string name = it->path().filename().string();
      const std::size_t hash = NameHash()(name);
      MutexLock lock(mutex_);
      listedHashes_[(hash % kListedHashBits) / 64] |= std::uint64_t{1} << (hash % 64);
      if (directory) {
        directories_.emplace(std::move(name));
      } else {
        entries_.emplace(std::move(name), size);
      }
    }
    complete_ = true;
  } catch (const boost::thread_interrupted&) {
    // The provider is going away; lookups no longer happen.
  } catch (...) {
    KIV_LOG_WARNING << "Failed to cache file entries for " << directory_ << " with "
                    << currentExceptionDiagnosticInformation();
  }
}

std::optional<std::uint64_t> PrefetchingCacheOnDiskSizeProvider::getSizeIfExists(const fs::path& path) const {
  std::optional<std::uint64_t> size;
  // The records ask for the folder with a plain name appended: that form is split in place,
  // without the copies of the general split below.
  const std::string& text = path.native();
  const std::string& folder = directory_.native();
  if (!folder.empty() && folder.back() != '/' && text.size() > folder.size() + 1 &&
      text[folder.size()] == '/' && text.compare(0, folder.size(), folder) == 0) {
    const std::string_view name = std::string_view(text).substr(folder.size() + 1);
    if (name.find('/') == std::string_view::npos && name != "." && name != "..") {
      return answerFromListing(name, size) ? size : getSizeFromDiskIfExists(path);
    }
  }
  if (pathutils::equalsIgnoreCase(path.parent_path(), directory_) &&
      answerFromListing(path.filename().native(), size)) {
    return size;
  }
  return getSizeFromDiskIfExists(path);
}

bool PrefetchingCacheOnDiskSizeProvider::answerFromListing(std::string_view name,
                                                           std::optional<std::uint64_t>& size) const {
  const std::size_t hash = NameHash()(name);
  MutexLock lock(mutex_);
  if (mayBeListed(hash)) {
    const auto found = entries_.find(name);
    if (found != entries_.end()) {
      size = found->second;
      return true;
    }
    // The disk answers for a folder in the place of a data file, as it would have had the
    // listing not reached it yet.
    if (directories_.find(name) != directories_.end()) {
      return false;
    }
  }
  // Read under the lock: the listing cannot add the name between the look-up and this.
  return complete_;
}

}  // namespace kiv
