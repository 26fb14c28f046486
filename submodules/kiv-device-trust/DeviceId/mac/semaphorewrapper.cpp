/*
 * Lets one process at a time past lock() by means of flock on a file in a folder that belongs to
 * root. initialize() must succeed first: it vets the folder, then opens or replaces the file and
 * keeps its descriptor in fd_. lock() polls that descriptor until the deadline, and unlock()
 * closes it, after which fd_ is -1 and the wrapper counts as not initialized.
 */
#include "submodules/kiv-device-trust/DeviceId/mac/semaphorewrapper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/foundation/paths.h"

namespace kiv::deviceid {

namespace fs = std::filesystem;

#define DID_LOG(kind, text) logger_.kind(text, __FILE__, __LINE__, __func__)

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// A folder only root can change, or nothing.
bool safeFolder(const fs::path& dir) {
  // lstat does not follow a link, so a link to a folder of root's is refused too.
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

fs::path SemaphoreWrapper::folder() {
  return kp::sysPath("/var/run/kiv-deviceid");
}

SemaphoreWrapper::SemaphoreWrapper(logging::DeviceIdLogger& logger, std::chrono::milliseconds wait)
    : logger_(logger), wait_(wait) {}

SemaphoreWrapper::~SemaphoreWrapper() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool SemaphoreWrapper::initialize() {
  const fs::path dir = folder();
  // Failures to create the folder or set its mode are not examined here; safeFolder() judges
  // whatever is there afterwards.
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  if (!safeFolder(dir)) {
    DID_LOG(error, "Couldn't create a semaphore: " + std::to_string(EACCES));
    return false;
  }
  const fs::path path = dir / kName;
  // The first attempt may only remove a link or an unsuitable file; the second then creates a new
  // one.
  for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == ELOOP) {
        ::unlink(path.c_str());
        continue;
      }
      DID_LOG(error, "Couldn't create a semaphore: " + std::to_string(errno));
      return false;
    }
    struct stat st {};
    // Mode 0600 masked with 077 gives 0 and passes; 0644 gives 044, so that file is replaced.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
      fd_ = fd;
      break;
    }
    // Someone else's file (or one others may open): another one takes its place.
    ::close(fd);
    ::unlink(path.c_str());
  }
  if (fd_ < 0) {
    DID_LOG(error, "Couldn't create a semaphore: " + std::to_string(EPERM));
    return false;
  }
  return true;
}

bool SemaphoreWrapper::lock() {
  if (fd_ < 0) {
    DID_LOG(warn, "Not initialized");
    return false;
  }
  DID_LOG(info, "Waiting for the semaphore");
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  for (;;) {
    // A blocking flock has no time limit, hence the non-blocking tries every 20 ms.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      DID_LOG(info, "Got the semaphore");
      return true;
    }
    const int error = errno;
    // The deadline is tested after a try, so even a wait of zero gets one attempt. Errors other
    // than a held lock or an interruption end the wait at once.
    if ((error != EWOULDBLOCK && error != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      DID_LOG(error, "Couldn't lock the semaphore: " + std::to_string(error));
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

void SemaphoreWrapper::unlock() {
  if (fd_ < 0) {
    DID_LOG(warn, "Not initialized");
    return;
  }
  DID_LOG(info, "Releasing the semaphore");
  if (::flock(fd_, LOCK_UN) != 0) {
    DID_LOG(error, "Couldn't release the semaphore: " + std::to_string(errno));
  }
  if (::close(fd_) != 0) {
    DID_LOG(error, "Couldn't close the semaphore: " + std::to_string(errno));
  }
  // Keeps the destructor from closing the same descriptor number again, which could by then belong
  // to another file.
  fd_ = -1;
}

void SemaphoreWrapper::unlink() {
  if (fd_ < 0) {
    DID_LOG(warn, "Not initialized");
  }
}

}  // namespace kiv::deviceid
