#include "tarnel/cache/cachefile/cachedatacore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>

namespace kiv {

namespace fs = boost::filesystem;

namespace {

[[noreturn]] void throwFileError(const char* operation, const fs::path& path, int error) {
  throw fs::filesystem_error(operation, path,
                             boost::system::error_code(error, boost::system::system_category()));
}

}  // namespace

// The open data file: a plain descriptor, closed when the record goes.
struct CacheDataCore::LazyInitData {
  int fd = -1;

  LazyInitData() = default;
  LazyInitData(const LazyInitData&) = delete;
  LazyInitData& operator=(const LazyInitData&) = delete;
  ~LazyInitData() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

std::string CacheDataCore::createCacheId() {
  static std::mutex generatorMutex;
  static boost::uuids::random_generator generator;  // created once, on the first call
  boost::uuids::uuid id;
  {
    std::lock_guard<std::mutex> lock(generatorMutex);
    id = generator();
  }
  return boost::uuids::to_string(id);
}

CacheDataCore::CacheDataCore(DirectoryFunction directory, std::string cacheDataId)
    : directory_(std::move(directory)), cacheDataId_(std::move(cacheDataId)) {
  cacheDataId_.shrink_to_fit();
}

CacheDataCore::~CacheDataCore() = default;

fs::path CacheDataCore::getCacheFilePath() const {
  fs::path path = directory_();
  // Appended as characters rather than as a path made of the id first, which would be one more
  // copy per call: the start-up check asks once for every record. Only an id holding a zero
  // byte, which the characters would cut short, takes the copy.
  if (cacheDataId_.find('\0') == std::string::npos) {
    path /= cacheDataId_.c_str();
  } else {
    path /= cacheDataId_;
  }
  return path;
}

void CacheDataCore::setCacheDataId(std::string cacheDataId) {
  cacheDataId_ = std::move(cacheDataId);
  cacheDataId_.shrink_to_fit();
}

bool CacheDataCore::exists() const {
  boost::system::error_code error;
  const auto type = fs::status(getCacheFilePath(), error).type();
  return type != fs::status_error && type != fs::file_not_found;
}

void CacheDataCore::openFileStream(CheckableMutexLock& /*lock*/) {
  openFileStreamImpl();
}

void CacheDataCore::openFileStreamImpl() {
  LazyInitData& data = *stream_.get();
  if (data.fd >= 0) {
    return;
  }
  // The contents of the user's files are nobody else's business.
  const fs::path path = getCacheFilePath();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    throwFileError("open", path, errno);
  }
  data.fd = fd;
}

void CacheDataCore::closeFileStream() {
  closeFileStreamImpl();
}

void CacheDataCore::closeFileStreamImpl() {
  if (!isFileStreamOpen()) {
    return;
  }
  LazyInitData& data = *stream_.get();
  const int fd = data.fd;
  data.fd = -1;  // closed even when close reports an error
  if (::close(fd) != 0 && errno != EINTR) {
    throwFileError("close", getCacheFilePath(), errno);
  }
}

bool CacheDataCore::isFileStreamOpen() const {
  return stream_.isInitialized() && stream_.get()->fd >= 0;
}

void CacheDataCore::write(const ConstBuffer& bytes, const Interval& interval, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  openFileStream(lock);
  const int fd = stream_.get()->fd;
  std::uint64_t offset = interval.lower();
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      throwFileError("write", getCacheFilePath(), EFBIG);
    }
    const ssize_t written = ::pwrite(fd, data, left, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwFileError("write", getCacheFilePath(), errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
    offset += static_cast<std::uint64_t>(written);
  }
}

void CacheDataCore::clear() {
  closeFileStreamImpl();
  fs::remove(getCacheFilePath());
}

}  // namespace kiv
