// The free-space checker that objects built before the content cache hold: it allows every
// write until it is pointed at the cache's policy, and from then on answers as the policy does.
#pragma once

#include <cstdint>

#include "tarnel/cache/cachefreespacechecker.h"

namespace kiv {

// init() runs once, under the engine-wide mutex, before any concurrent reader; readers hold
// that mutex too. The checker must outlive the forwarder's use.
class CacheFreeSpaceCheckerForwarder : public CacheFreeSpaceChecker {
 public:
  bool canWriteToCache(std::uint64_t bytes) override;
  void init(CacheFreeSpaceChecker& checker);

 private:
  CacheFreeSpaceChecker* checker_ = nullptr;
};

}  // namespace kiv
