// The stand-in for the main sync application on the engine's channels: it serves
// TarnelToSync and calls SyncToTarnel, both through sockets in the home folder.
#pragma once

#include "testing/thriftjson/peerrunner.h"

namespace kiv::peers {

thriftjson::PeerSpec syncPeerSpec();

}  // namespace kiv::peers
