#include "tarnel/cache/cachedata.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/string.hpp>
#include <string>

#include "shared/logging/log.h"
#include "tarnel/cache/cacheondisksizeprovider.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/serialization.h"

namespace kiv {

void CacheData::resizeImpl(std::uint64_t size) {
  const bool wasOpen = isFileStreamOpen();
  if (wasOpen) {
    closeFileStreamImpl();
  } else if (!exists()) {
    openFileStreamImpl();
    closeFileStreamImpl();
  }
  try {
    boost::filesystem::resize_file(getCacheFilePath(), size);
  } catch (...) {
    if (wasOpen) {
      try {
        openFileStreamImpl();
      } catch (...) {
        KIV_LOG_ERROR << currentExceptionDiagnosticInformation();
      }
    }
    throw;
  }
  if (wasOpen) {
    try {
      openFileStreamImpl();
    } catch (...) {
      try {
        openFileStreamImpl();
      } catch (...) {
        KIV_LOG_ERROR << currentExceptionDiagnosticInformation();
      }
      throw;
    }
  }
}

std::optional<std::uint64_t> CacheData::getCachedSizeFromDiskIfExists(
    const CacheOnDiskSizeProvider& provider) const {
  return provider.getSizeIfExists(getCacheFilePath());
}

template <class Archive>
void CacheData::load(Archive& archive, unsigned int version) {
  util::serialization::requireKnownClassVersion<CacheData>(version);
  std::string cacheDataId;
  archive >> cacheDataId;
  setCacheDataId(std::move(cacheDataId));
}

template <class Archive>
void CacheData::serialize(Archive& archive, unsigned int version) {
  boost::serialization::split_member(archive, *this, version);
}

template void CacheData::serialize(boost::archive::binary_iarchive&, unsigned int);

}  // namespace kiv
