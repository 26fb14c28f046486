// The settings of a cache policy: the bounds of the reported capacity, the share of free disk
// space the cache may take, the free space always left on disk, and the eviction period and age.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kiv {

// A value type; sizes in bytes.
struct CachePolicyOptions {
 public:
  // A lower bound above the upper bound is brought down to it, so lower <= upper always holds.
  CachePolicyOptions(std::uint64_t upperBound, std::uint64_t lowerBound, double fractionOfFreeSpace,
                     std::uint64_t minFreeSpaceAvailable, std::chrono::seconds cacheEvictionInterval,
                     std::chrono::seconds evictCacheAgeInterval)
      : upperBound_(upperBound),
        lowerBound_(std::min(lowerBound, upperBound)),
        fractionOfFreeSpace_(fractionOfFreeSpace),
        minFreeSpaceAvailable_(minFreeSpaceAvailable),
        cacheEvictionInterval_(cacheEvictionInterval),
        evictCacheAgeInterval_(evictCacheAgeInterval) {}

  std::uint64_t getUpperBound() const { return upperBound_; }
  std::uint64_t getLowerBound() const { return lowerBound_; }
  double getFractionOfFreeSpace() const { return fractionOfFreeSpace_; }
  // Writes that would leave less free disk space than this are refused.
  std::uint64_t getMinFreeSpaceAvailable() const { return minFreeSpaceAvailable_; }
  // The period of the "cache eviction" thread.
  std::chrono::seconds getCacheEvictionInterval() const { return cacheEvictionInterval_; }
  // Cached contents older than this are evicted.
  std::chrono::seconds getEvictCacheAgeInterval() const { return evictCacheAgeInterval_; }

 private:
  std::uint64_t upperBound_;
  std::uint64_t lowerBound_;
  double fractionOfFreeSpace_;
  std::uint64_t minFreeSpaceAvailable_;
  std::chrono::seconds cacheEvictionInterval_;
  std::chrono::seconds evictCacheAgeInterval_;
};

}  // namespace kiv
