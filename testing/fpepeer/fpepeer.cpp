/*
 * Builds the description from which runPeer makes the kiv-fpepeer program: its name and help text,
 * the one service it serves with a factory for the processor, and the one service it calls, both
 * on pipe names from the shared constants.
 */
#include "testing/fpepeer/fpepeer.h"

#include "TarnelToFileProviderExtension.h"
#include "fpe_tarnel_constants.h"

namespace kiv::peers {

thriftjson::PeerSpec fpePeerSpec() {
  using thriftjson::SocketFolder;
  // Every method of the service is one-way: the do-nothing handler serves them all.
  return {"kiv-fpepeer",
          "Stands in for the File Provider extension: serves TarnelToFileProviderExtension and\n"
          "calls FileProviderExtensionToTarnel, through sockets in the application-group container\n"
          "($KIV_GROUP_CONTAINER, else ~/Library/Group Containers/Q5RT8N2VXL.k).",
          {{"TarnelToFileProviderExtension", SocketFolder::GroupContainer,
            g_fpe_tarnel_constants.TarnelToFpePipeName,
            [] {
              // Each call of this lambda makes its own processor and handler, so callers share
              // neither.
              return std::make_shared<kiv::TarnelToFileProviderExtensionProcessor>(
                  std::make_shared<kiv::TarnelToFileProviderExtensionNull>());
            }}},
          {{"FileProviderExtensionToTarnel", SocketFolder::GroupContainer,
            g_fpe_tarnel_constants.FpeToTarnelPipeName}}};
}

}  // namespace kiv::peers
