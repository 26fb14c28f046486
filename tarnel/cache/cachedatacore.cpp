#include "tarnel/cache/cachedatacore.h"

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
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "shared/threads/mutex.h"

namespace kiv {

namespace fs = boost::filesystem;

namespace {

[[noreturn]] void throwFileError(const char* operation, const fs::path& path, int error) {
  throw fs::filesystem_error(operation, path,
                             boost::system::error_code(error, boost::system::system_category()));
}

// The most one write(2) takes of a chunk. The kernel gives a file page-cache blocks as large as the
// write asks for, up to 2 MiB; where memory is taken, as on a machine whose memory is mostly cache,
// blocks that large have to be made free first, which made a download of 256 MiB in chunks of
// 4 MiB take seconds instead of a tenth of one. Blocks of this size come at once, and the calls
// cost little beside the bytes.
constexpr std::size_t kMaxWriteBytes = 256 * 1024;

}  // namespace

std::string CacheDataCore::createCacheId() {
  static Mutex generatorMutex;
  static boost::uuids::random_generator generator;  // created once, on the first call
  boost::uuids::uuid id;
  {
    MutexLock lock(generatorMutex);
    id = generator();
  }
  return boost::uuids::to_string(id);
}

namespace {

constexpr std::size_t kUuidTextSize = 36;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;  // capitals too: the id must come back exactly as it was given
}

bool isDashAt(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

// The sixteen bytes of lowercase 8-4-4-4-12 hexadecimal text, or false for any other text.
bool parseUuid(std::string_view text, unsigned char (&bytes)[16]) {
  if (text.size() != kUuidTextSize) {
    return false;
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < kUuidTextSize;) {
    if (isDashAt(i)) {
      if (text[i] != '-') {
        return false;
      }
      ++i;
      continue;
    }
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    bytes[out++] = static_cast<unsigned char>(high << 4 | low);
    i += 2;
  }
  return true;
}

}  // namespace

void CacheDataCore::CompactId::assign(std::string_view text) {
  unsigned char uuid[16];
  if (parseUuid(text, uuid)) {
    release();
    std::memcpy(bytes_, uuid, sizeof uuid);
    kind_ = Kind::Uuid;
    return;
  }
  // The size, then the characters, in one block.
  auto* block = new char[sizeof(std::size_t) + text.size()];
  const std::size_t size = text.size();
  std::memcpy(block, &size, sizeof size);
  std::memcpy(block + sizeof size, text.data(), text.size());
  release();
  std::memcpy(bytes_, &block, sizeof block);
  kind_ = Kind::Text;
}

std::string CacheDataCore::CompactId::text() const {
  if (kind_ == Kind::Uuid) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(kUuidTextSize, '-');
    std::size_t in = 0;
    for (std::size_t i = 0; i < kUuidTextSize;) {
      if (isDashAt(i)) {
        ++i;
        continue;
      }
      out[i] = kDigits[bytes_[in] >> 4];
      out[i + 1] = kDigits[bytes_[in] & 0xf];
      ++in;
      i += 2;
    }
    return out;
  }
  const char* block = nullptr;
  std::memcpy(&block, bytes_, sizeof block);
  if (block == nullptr) {
    return std::string();
  }
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  return std::string(block + sizeof size, size);
}

void CacheDataCore::CompactId::release() noexcept {
  if (kind_ == Kind::Text) {
    char* block = nullptr;
    std::memcpy(&block, bytes_, sizeof block);
    delete[] block;
  }
  std::memset(bytes_, 0, sizeof bytes_);
  kind_ = Kind::Text;
}

CacheDataCore::CacheDataCore(const fs::path& directory, std::string cacheDataId)
    : directory_(&directory), cacheDataId_(cacheDataId) {}

std::string CacheDataCore::getCacheDataId() const {
  return cacheDataId_.text();
}

CacheDataCore::~CacheDataCore() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

fs::path CacheDataCore::getCacheFilePath() const {
  fs::path path = *directory_;
  path /= cacheDataId_.text();
  return path;
}

void CacheDataCore::setCacheDataId(std::string cacheDataId) {
  cacheDataId_.assign(cacheDataId);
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
  if (fd_ >= 0) {
    return;
  }
  // The contents of the user's files are nobody else's business.
  const fs::path path = getCacheFilePath();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    throwFileError("open", path, errno);
  }
  fd_ = fd;
}

void CacheDataCore::closeFileStream() {
  closeFileStreamImpl();
}

void CacheDataCore::closeFileStreamImpl() {
  if (!isFileStreamOpen()) {
    return;
  }
  const int fd = fd_;
  fd_ = -1;  // closed even when close reports an error
  if (::close(fd) != 0 && errno != EINTR) {
    throwFileError("close", getCacheFilePath(), errno);
  }
}

bool CacheDataCore::isFileStreamOpen() const {
  return fd_ >= 0;
}

void CacheDataCore::write(const ConstBuffer& bytes, const Interval& interval, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  openFileStream(lock);
  const int fd = fd_;
  std::uint64_t offset = interval.lower();
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      throwFileError("write", getCacheFilePath(), EFBIG);
    }
    const ssize_t written = ::pwrite(fd, data, std::min(left, kMaxWriteBytes), static_cast<off_t>(offset));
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

void CacheDataCore::reserve(std::uint64_t size, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  if (size == 0 || size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return;
  }
  openFileStream(lock);
  // Failing (no room, or no support) leaves the writes to allocate and to report what is wrong.
  (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
}

void CacheDataCore::clear() {
  closeFileStreamImpl();
  fs::remove(getCacheFilePath());
}

}  // namespace kiv
