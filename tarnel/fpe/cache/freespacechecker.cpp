/*
 * Answers whether a write fits on the cache's volume. canWrite() gets a figure from
 * getFreeSpace(), either the stored one or a new measurement, and compares what would remain with
 * the minimum. applyFreeSpaceDelta() corrects the stored figure but leaves its time alone, so
 * corrections never delay the next reading of the disk.
 */
#include "tarnel/fpe/cache/freespacechecker.h"

#include <boost/exception/diagnostic_information.hpp>
#include <exception>
#include <limits>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/runtime/diskutils.h"
#include "tarnel/runtime/fmt.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

}  // namespace

FreeSpaceChecker::FreeSpaceChecker(boost::filesystem::path cachePath, const DiskUtils& diskUtils,
                                   const SystemClock& clock, std::uint64_t minFreeSpace)
    : cachePath_(std::move(cachePath)), diskUtils_(diskUtils), clock_(clock), minFreeSpace_(minFreeSpace) {}

std::uint64_t FreeSpaceChecker::getFreeSpace(bool forceRefresh) const {
  const std::int64_t now = clock_.now() * kMicrosPerSecond;
  // With the interval of 15 seconds, a figure 14,000,000 microseconds old is reused and one of
  // 15,000,000 is not.
  if (!forceRefresh && cachedFreeSpace_ &&
      now - lastRefreshTime_ <
          std::chrono::duration_cast<std::chrono::microseconds>(kRefreshInterval).count()) {
    return *cachedFreeSpace_;
  }
  try {
    const std::uint64_t freeSpace = diskUtils_.getFreeSpace(cachePath_);
    // Stored only after the query succeeded: a failure leaves the earlier figure and its time in
    // place, and an unforced call may still return it.
    cachedFreeSpace_ = freeSpace;
    lastRefreshTime_ = now;
    return freeSpace;
  } catch (const std::exception& e) {
    KIV_LOG_WARNING << "Getting Free space on disk failed with " << boost::diagnostic_information(e)
                    << ". Assuming large free disk space.";
    return kLargest;
  }
}

bool FreeSpaceChecker::canWrite(std::uint64_t bytes, bool forceRefresh) const {
  const std::uint64_t freeSpace = getFreeSpace(forceRefresh);
  // Stops at 0 because the unsigned subtraction would wrap: 1 GiB wanted with half a GiB free must
  // not leave a huge remainder.
  const std::uint64_t remaining = freeSpace > bytes ? freeSpace - bytes : 0;
  return remaining >= minFreeSpace_;
}

void FreeSpaceChecker::applyFreeSpaceDelta(std::int64_t delta) {
  KIV_LOG_DEBUG << "Applying Free Space delta: " << fmt::prettySize(delta);
  if (!cachedFreeSpace_) {
    return;
  }
  const std::uint64_t cached = *cachedFreeSpace_;
  if (delta >= 0) {
    const auto taken = static_cast<std::uint64_t>(delta);
    cachedFreeSpace_ = cached > taken ? cached - taken : 0;
  } else {
    // The magnitude of the most negative delta still fits in 64 unsigned bits.
    const std::uint64_t released = 0 - static_cast<std::uint64_t>(delta);
    // Compares with the room left below the maximum, since the sum itself could wrap before it was
    // checked.
    cachedFreeSpace_ = kLargest - cached < released ? kLargest : cached + released;
  }
}

}  // namespace kiv
