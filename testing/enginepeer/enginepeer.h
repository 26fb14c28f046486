// The stand-in for the engine, until the engine itself is assembled: it serves SyncToTarnel
// (home folder) and FileProviderExtensionToTarnel (application-group container) and calls
// TarnelToSync and TarnelToFileProviderExtension, so that the other two stand-ins have a
// counterpart to talk to.
#pragma once

#include "testing/thriftjson/peerrunner.h"

namespace kiv::peers {

thriftjson::PeerSpec enginePeerSpec();

}  // namespace kiv::peers
