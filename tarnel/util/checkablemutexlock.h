// The engine-wide mutex and a lock held on it, as the cache's waiting operations take them.
#pragma once

#include <mutex>

namespace kiv {

// One plain, non-recursive mutex for the whole engine.
using CheckableMutex = std::mutex;
// Operations that may wait take the caller's lock by reference and release the mutex only
// while they wait.
using CheckableMutexLock = std::unique_lock<CheckableMutex>;

}  // namespace kiv
