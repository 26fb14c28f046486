/*
 * Keeps the two problem-item counts in process-wide variables, both zero until set, that the
 * controllers read and replace as a whole.
 */
#include "ui/problemitems.h"

#include <mutex>

namespace kiv::ui {

namespace {

// Guards both counts; copying under the lock keeps "all" and "localOnly" from the same setCount()
// call.
std::mutex gMutex;
ProblemItemCount gCount;
ProblemItemCount gLegacyCount;

}  // namespace

ProblemItemCount ProblemItemsController::count() {
  std::lock_guard lock(gMutex);
  return gCount;
}

void ProblemItemsController::setCount(ProblemItemCount count) {
  std::lock_guard lock(gMutex);
  gCount = count;
}

ProblemItemCount ProblemItemsLegacyController::count() {
  std::lock_guard lock(gMutex);
  return gLegacyCount;
}

void ProblemItemsLegacyController::setCount(ProblemItemCount count) {
  std::lock_guard lock(gMutex);
  gLegacyCount = count;
}

}  // namespace kiv::ui
