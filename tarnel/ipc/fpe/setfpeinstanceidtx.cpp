/*
 * Switches the handler to a new instance id on construction and, unless commit() was called,
 * switches it back on destruction.
 */
#include "tarnel/ipc/fpe/setfpeinstanceidtx.h"

#include <exception>

#include "shared/logging/log.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"

namespace kiv {

// previousInstanceId_ is read in the initializer list, before the body replaces the value it must
// remember.
SetFpeInstanceIdTx::SetFpeInstanceIdTx(FpeDataModificationHandler& handler, const std::string& newInstanceId)
    : handler_(handler), previousInstanceId_(handler.getLastKnownFpeInstanceId()) {
  handler_.startTrackingFpeInstanceId(newInstanceId);
}

SetFpeInstanceIdTx::~SetFpeInstanceIdTx() {
  if (committed_) {
    return;
  }
  // An undo runs while a failure unwinds: it must not throw.
  try {
    handler_.startTrackingFpeInstanceId(previousInstanceId_);
  } catch (const std::exception& e) {
    KIV_LOG_ERROR << "Could not restore the previous FPE instance ID: " << e.what();
  }
}

}  // namespace kiv
