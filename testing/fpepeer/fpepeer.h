// The stand-in for the File Provider extension on the engine's channels: it serves
// TarnelToFileProviderExtension and calls FileProviderExtensionToTarnel, both through sockets
// in the application-group container.
#pragma once

#include "testing/thriftjson/peerrunner.h"

namespace kiv::peers {

thriftjson::PeerSpec fpePeerSpec();

}  // namespace kiv::peers
