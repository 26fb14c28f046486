/*
 * Computes a file's SHA-1 by streaming it through OpenSSL's EVP digest in fixed-size pieces and
 * writing the result as hex. The descriptor and the digest context each have an owner object, so a
 * return or a throw releases them. Failures to open or read become FpeError through one helper.
 */
#include "FileProviderExt/contentchecksum.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "FileProviderExt/fperror.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

// NSFileReadNoSuchFileError and NSFileReadUnknownError.
constexpr std::int64_t kReadNoSuchFile = 260;
constexpr std::int64_t kReadUnknown = 256;

[[noreturn]] void throwReadError(const std::filesystem::path& path, int error) {
  // A missing path gives 260. A link at the end of the path makes open fail with ELOOP, which
  // gives 256.
  throw FpeError(fp::kCocoaErrorDomain, error == ENOENT ? kReadNoSuchFile : kReadUnknown,
                 {{"NSFilePath", path.string()}, {"NSLocalizedDescription", std::strerror(error)}});
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

std::string calculateSha1(const std::filesystem::path& filePath) {
  const int fd = ::open(filePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    throwReadError(filePath, errno);
  }
  FdCloser closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) {
    throw FpeError(fp::kCocoaErrorDomain, kReadUnknown, {{"NSLocalizedDescription", "SHA-1 unavailable"}});
  }
  std::vector<unsigned char> piece(kChecksumReadSize);
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) {
      // A signal came before any byte was read, so asking again loses nothing.
      if (errno == EINTR) {
        continue;
      }
      throwReadError(filePath, errno);
    }
    if (got == 0) {
      break;
    }
    // Only the first `got` bytes count; the rest of the buffer may still hold an earlier piece.
    EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xa9 becomes "a", then "9".
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0f]);
  }
  return text;
}

}  // namespace kiv::extension
