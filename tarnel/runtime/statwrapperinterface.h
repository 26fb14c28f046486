// The engine's seam over the system's stat(), so that code which asks for a file's status can
// be given a stand-in.
#pragma once

#include <sys/stat.h>

namespace kiv {

class StatWrapperInterface {
 public:
  virtual ~StatWrapperInterface() = default;
  // As stat(2): 0 with `buffer` filled, or -1 with errno set.
  virtual int wrappedStat(const char* path, struct stat* buffer) const = 0;
};

}  // namespace kiv
