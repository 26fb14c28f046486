/*
 * Tests the stored pointer before each call, so a question asked before init() gets a yes.
 */
#include "tarnel/fpe/cache/cachefreespacecheckerforwarder.h"

namespace kiv {

bool CacheFreeSpaceCheckerForwarder::canWriteToCache(std::uint64_t bytes) {
  return checker_ == nullptr || checker_->canWriteToCache(bytes);
}

void CacheFreeSpaceCheckerForwarder::init(CacheFreeSpaceChecker& checker) {
  checker_ = &checker;
}

}  // namespace kiv
