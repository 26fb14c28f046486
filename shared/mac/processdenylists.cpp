/*
 * Defines the two lists of process names. Including the header matters: its extern declarations
 * give these const vectors external linkage. They are filled during static initialisation, so
 * static initialisers in other source files cannot rely on their contents.
 */
#include "shared/mac/processdenylists.h"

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

}  // namespace kiv
