/*
 * Feeds the built-in deny lists into the shared ban logic and passes full lists on to the
 * extension's sender. A list leaves here in two ways: after a change, through the base class's
 * notification, and on request, from a snapshot of the current names.
 */
#include "tarnel/fpe/process/fpeprocessmanager.h"

#include "shared/logging/log.h"
#include "shared/mac/processdenylists.h"
#include "tarnel/ports/fpesender.h"

namespace kiv {

FPEProcessManager::FPEProcessManager(const std::vector<std::string>& bannedProcessNames,
                                     FpeDatabase& database,
                                     const gsl::strict_not_null<std::shared_ptr<FpeSender>>& fpeSender)
    : BaseProcessManager(bannedProcessNames, database), fpeSender_(fpeSender.get()) {
  // The set drops names that occur in both lists, also when they differ only in letter case.
  ProcessNameSet builtIn(macAccessDenylist.begin(), macAccessDenylist.end());
  builtIn.insert(macHydrationDenylist.begin(), macHydrationDenylist.end());
  setHardcodedBannedProcessNames(builtIn);
}

FPEProcessManager::~FPEProcessManager() = default;

void FPEProcessManager::sendInitialBlockedProcessNamesToFPE() {
  sendBlockedProcessNamesToFPE(allBannedProcessNamesSnapshot());
}

void FPEProcessManager::deniedProcessNamesListUpdated(const ProcessNameSet& /*oldNames*/,
                                                      const ProcessNameSet& newNames,
                                                      CheckableMutexLock& /*lock*/) {
  // Sends the whole new list, not the difference from the old one, so the old names go unused.
  sendBlockedProcessNamesToFPE(std::vector<std::string>(newNames.begin(), newNames.end()));
}

void FPEProcessManager::sendBlockedProcessNamesToFPE(const std::vector<std::string>& names) {
  // Not an error: a later request for the initial names takes a fresh snapshot, which includes the
  // changes skipped here.
  if (!fpeSender_->getIsConnected()) {
    KIV_LOG_INFO << "The fpeSender is currently not connected, so the blocked process names were not sent";
    return;
  }
  fpeSender_->setFPEBlockedProcesses(names);
}

}  // namespace kiv
