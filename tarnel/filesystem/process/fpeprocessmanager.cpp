/*
 * Builds the set of process names to block and passes it to the FPE side through the sender. Two
 * built-in lists are merged with the names held by the base class. The combined list goes out once
 * on request and again whenever the base class reports a change. Both routes end in the same send
 * function, which needs a live connection.
 */
#include "tarnel/filesystem/process/fpeprocessmanager.h"

#include "shared/logging/log.h"
#include "tarnel/ipc/ports/fpesender.h"

namespace kiv {

const std::vector<std::string> macAccessDenylist = {
    "esets_daemon",
    "esets_gui",
    "VShieldScanner",
    "SymDaemon",
    "iCoreService_av",
    "SophosAntiVirus",
    "SophosScanD",
    "kav_agent",
    "avgoad",
    "mtxagent",
    "CbOsxSensorService",
    "VirusScannerPlus",
    "BitdefenderVirusScanner",
    "clamscan",
    "clamd",
    "Code42",
    "Code42Service",
    "Backup and Sync",
    "Backup and Sync from Google",
    "Google Drive",
    "Google Drive File Stream",
};

const std::vector<std::string> macHydrationDenylist = {
    "quicklookd",
    "com.apple.quicklook.satellite",
    "QuickLookUIHelper",
    "QuickLookSatellite",
    "com.apple.WebKit.WebContent",
    "Dock",
    "ExternalQuickLookSatellite",
};

FPEProcessManager::FPEProcessManager(const std::vector<std::string>& bannedProcessNames,
                                     FpeDatabase& database,
                                     const gsl::strict_not_null<std::shared_ptr<FpeSender>>& fpeSender)
    : BaseProcessManager(bannedProcessNames, database), fpeSender_(fpeSender.get()) {
  // The two lists become one set here, so which list a name came from makes no difference
  // afterwards.
  ProcessNameSet builtIn(macAccessDenylist.begin(), macAccessDenylist.end());
  builtIn.insert(macHydrationDenylist.begin(), macHydrationDenylist.end());
  setHardcodedBannedProcessNames(builtIn);
}

FPEProcessManager::~FPEProcessManager() = default;

void FPEProcessManager::sendInitialBlockedProcessNamesToFPE() {
  sendBlockedProcessNamesToFPE(allBannedProcessNamesSnapshot());
}

// The complete new set goes out rather than a difference, which is why the old names are not used.
void FPEProcessManager::deniedProcessNamesListUpdated(const ProcessNameSet& /*oldNames*/,
                                                      const ProcessNameSet& newNames,
                                                      CheckableMutexLock& /*lock*/) {
  sendBlockedProcessNamesToFPE(std::vector<std::string>(newNames.begin(), newNames.end()));
}

void FPEProcessManager::sendBlockedProcessNamesToFPE(const std::vector<std::string>& names) {
  // A list offered while disconnected is dropped, not queued. After a connection comes up,
  // sendInitialBlockedProcessNamesToFPE has to run for the current names to get across.
  if (!fpeSender_->getIsConnected()) {
    KIV_LOG_INFO << "The fpeSender is currently not connected, so the blocked process names were not sent";
    return;
  }
  fpeSender_->setFPEBlockedProcesses(names);
}

}  // namespace kiv
