/*
 * Stores the shared services for the cache records: the folder path is taken over by value, while
 * the services are kept as references and so are neither copied nor owned here.
 */
#include "tarnel/cache/cachefiledependencies.h"

#include <utility>

namespace kiv {

CacheFileDependencies::CacheFileDependencies(boost::filesystem::path cacheDir, Downloader& downloader,
                                             CacheFreeSpaceChecker& freeSpaceChecker, ExitSignal& exitSignal,
                                             SystemClock& systemClock, std::chrono::milliseconds downloadWait)
    : cacheDir_(std::move(cacheDir)),
      downloader_(downloader),
      freeSpaceChecker_(freeSpaceChecker),
      exitSignal_(exitSignal),
      systemClock_(systemClock),
      downloadWait_(downloadWait) {}

}  // namespace kiv
