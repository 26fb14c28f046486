#include "tarnel/runtime/serialization.h"

#include <cstring>

namespace kiv::util::serialization::detail {

void requireArchiveSignature(const std::string& text) {
  // A 64-bit little-endian length of 22, then the signature itself.
  static const std::string kSignature("\x16\0\0\0\0\0\0\0serialization::archive", 30);
  if (text.size() < kSignature.size() ||
      std::memcmp(text.data(), kSignature.data(), kSignature.size()) != 0) {
    throw boost::archive::archive_exception(boost::archive::archive_exception::invalid_signature);
  }
}

}  // namespace kiv::util::serialization::detail
