// Hands memory that the process has freed back to the system. The allocator keeps freed pages
// below memory still in use, so after work that built and dropped much (a cleared change log of
// a large drive, a long listing) those pages would stay resident for the rest of the run.
#pragma once

namespace kiv::util {

// Returns the free pages of every malloc arena to the system; where the allocator has no such
// call, does nothing. Takes some milliseconds on a large heap: call it after bulk work, not per
// item.
void releaseFreedMemory() noexcept;

}  // namespace kiv::util
