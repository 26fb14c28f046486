/*
 * Describes the engine's side of the exchange as data for runPeer: two services to serve, each
 * with a factory for its Thrift processor, and two to call, which need only a folder and a pipe
 * name. The pipe names come from the generated constants, read when the function is called rather
 * than during static initialisation, whose order across translation units is not fixed.
 */
#include "testing/enginepeer/enginepeer.h"

#include "FileProviderExtensionToTarnel.h"
#include "SyncToTarnel.h"
#include "fpe_tarnel_constants.h"
#include "sync_constants.h"
#include "tarnel_constants.h"

namespace kiv::peers {

thriftjson::PeerSpec enginePeerSpec() {
  using thriftjson::SocketFolder;
  // Two-way calls are answered with defaults: this stand-in only shows the exchange; the real
  // engine decides the answers.
  return {"kiv-enginepeer",
          "Stands in for the engine: serves SyncToTarnel (home folder) and\n"
          "FileProviderExtensionToTarnel (application-group container), and calls TarnelToSync and\n"
          "TarnelToFileProviderExtension.",
          {{"SyncToTarnel", SocketFolder::Home, g_tarnel_constants.SyncToTarnelPipeName,
            [] {
              // The processor shares ownership of its generated Null handler, so the handler lives
              // as long as the processor.
              return std::make_shared<kiv::SyncToTarnelProcessor>(std::make_shared<kiv::SyncToTarnelNull>());
            }},
           {"FileProviderExtensionToTarnel", SocketFolder::GroupContainer,
            g_fpe_tarnel_constants.FpeToTarnelPipeName,
            [] {
              return std::make_shared<kiv::FileProviderExtensionToTarnelProcessor>(
                  std::make_shared<kiv::FileProviderExtensionToTarnelNull>());
            }}},
          {{"TarnelToSync", SocketFolder::Home, g_sync_constants.TarnelToSyncPipeName},
           {"TarnelToFileProviderExtension", SocketFolder::GroupContainer,
            g_fpe_tarnel_constants.TarnelToFpePipeName}}};
}

}  // namespace kiv::peers
