// kiv-syncpeer: test scaffolding that stands in for the main sync application.
#include <string_view>

#include "testing/syncpeer/cloudpeer.h"
#include "testing/syncpeer/syncpeer.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "cloud") {
    return kiv::peers::runCloudPeer(argc, argv);
  }
  if (argc > 1 && std::string_view(argv[1]) == "ctl") {
    return kiv::peers::runCloudControl(argc, argv);
  }
  return kiv::thriftjson::runPeer(kiv::peers::syncPeerSpec(), argc, argv);
}
