/*
 * Asks glibc to trim its heaps, keeping no spare top padding.
 */
#include "tarnel/runtime/freedmemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kiv::util {

void releaseFreedMemory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kiv::util
