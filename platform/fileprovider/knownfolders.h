// kivfpd's claim and release of the user's Desktop and Documents: on a claim the folders move into
// the domain's folder and a link to their new place is left where they were; on a release they
// move back. The consent prompt is a stand-in a test answers ahead (knownFolderConsentFile()).
#pragma once

#include <filesystem>

#include "platform/fileprovider/servicestate.h"

namespace kiv::platform::fileprovider::daemon {

// ~/Library/Application Support/kivfpd/known-folder-consent: the user's answer to the next claim's
// prompt, "allow" (also when there is no file), "cancel" (Cocoa kUserCancelled), or "claimed"
// (the system's answer when the folders are claimed already: POSIX EINVAL "Not a directory").
std::filesystem::path knownFolderConsentFile();

// The folder's name in the domain's folder: "Desktop-" or "Documents-" and the host's node name.
std::string knownFolderPlace(unsigned folder);

// Under the state's mutex; refuses (daemon::refuse) with what the system would answer. A claim of
// folders already claimed (at home a link stands in their place) gives the "claimed" answer. A
// release moves back only a folder whose link at home still points at its place in the domain.
void claimKnownFolders(ServiceState& s, store::DomainRecord& record, unsigned folders);
void releaseKnownFolders(ServiceState& s, store::DomainRecord& record, unsigned folders);

}  // namespace kiv::platform::fileprovider::daemon
