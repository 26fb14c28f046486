// The cache policy's account of the free space on the cache's volume: measured on disk at most
// every 15 seconds, and kept current in between by the deltas of what the cache writes and
// releases.
#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kiv {

class DiskUtils;
class SystemClock;

// No lock of its own: callers that change the cache hold the engine-wide mutex. `diskUtils` and
// `clock` must outlive the checker.
class FreeSpaceChecker {
 public:
  static constexpr std::chrono::seconds kRefreshInterval{15};

  FreeSpaceChecker(boost::filesystem::path cachePath, const DiskUtils& diskUtils, const SystemClock& clock,
                   std::uint64_t minFreeSpace);

  // The measured figure while it is younger than kRefreshInterval (unless forced), else a new
  // measurement. A failed measurement is logged and reported as the largest possible figure,
  // so that it never refuses a write; the next call measures again.
  std::uint64_t getFreeSpace(bool forceRefresh) const;
  // Whether `bytes` more still leave at least the minimum free (equality allows the write).
  bool canWrite(std::uint64_t bytes, bool forceRefresh) const;
  // A positive delta is bytes newly taken by the cache, a negative one bytes released. Moves
  // the measured figure the other way, saturating at both ends; without a figure, nothing.
  void applyFreeSpaceDelta(std::int64_t delta);

  const boost::filesystem::path& getCachePath() const { return cachePath_; }
  std::uint64_t getMinFreeSpace() const { return minFreeSpace_; }

 private:
  boost::filesystem::path cachePath_;
  const DiskUtils& diskUtils_;
  const SystemClock& clock_;
  std::uint64_t minFreeSpace_;
  // Microseconds since the epoch of the last measurement; 0 before the first.
  mutable std::int64_t lastRefreshTime_ = 0;
  mutable std::optional<std::uint64_t> cachedFreeSpace_;
};

}  // namespace kiv
