// The question that cache records and the background cache ask before they write beyond what
// they hold: may the cache grow by so many bytes?
#pragma once

#include <cstdint>

namespace kiv {

class CacheFreeSpaceChecker {
 public:
  virtual bool canWriteToCache(std::uint64_t bytes) = 0;
  virtual ~CacheFreeSpaceChecker() = default;
};

}  // namespace kiv
