// A file descriptor that closes itself.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace kiv::platform {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

namespace detail {
// Hands the rest of `bytes` to `write` until all of it is written, going on after EINTR and short
// writes; false, with errno set, when a write fails.
template <typename Write>
bool writeAllWith(std::string_view bytes, Write write) {
  while (!bytes.empty()) {
    const ssize_t n = write(bytes);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace detail

// Writes all of `bytes` to `fd` at its position; false, with errno set, when a write fails.
inline bool writeAll(int fd, std::string_view bytes) {
  return detail::writeAllWith(bytes,
                              [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

// Writes all of `bytes` to `fd` at `offset`, as writeAll does at the file's position.
inline bool pwriteAll(int fd, std::string_view bytes, off_t offset) {
  return detail::writeAllWith(bytes, [fd, &offset](std::string_view rest) {
    const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), offset);
    if (n > 0) {
      offset += n;
    }
    return n;
  });
}

// Reads exactly `size` bytes from `fd` into `data`, going on after EINTR and short reads; false
// when a read fails or the end comes first (errno 0 then).
inline bool readAll(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = 0;
      }
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kiv::platform
