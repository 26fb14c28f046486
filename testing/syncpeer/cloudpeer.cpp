// The cloud mode's entry: `kiv-syncpeer cloud` serves alone, or supervises an engine it starts.
#include "testing/syncpeer/cloudpeer.h"

#include <exception>
#include <iostream>
#include <string_view>

#include "platform/foundation/paths.h"
#include "shared/IPC/socketpath.h"
#include "sync_constants.h"
#include "testing/syncpeer/cloudoptions.h"
#include "testing/syncpeer/cloudserver.h"
#include "testing/syncpeer/cloudsupervisor.h"

namespace kiv::peers {

namespace fs = std::filesystem;

// Parses the cloud command line, prepares the base folder, and then serves in this process or,
// when an engine or a ui is given, hands over to the supervisor.
int runCloudPeer(int argc, char** argv) {
  // Words after `--` are not looked at, so a --help that stands there is not answered here.
  for (int i = 2; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      cloud::printCloudUsage(std::cout);
      return 0;
    }
  }
  cloud::CloudOptions options;
  try {
    options = cloud::parseCloudOptions(argc, argv);
    // The resulting path is dropped; an exception from the call ends here with status 2, before
    // any folder is created.
    kiv::ipc::socketPath(kp::homeFolder().string(), options.product, g_sync_constants.TarnelToSyncPipeName);
    fs::create_directories(options.base);
  } catch (const std::exception& e) {
    std::cerr << "kiv-syncpeer: " << e.what() << " (see cloud --help)\n";
    return 2;
  }
  return options.engine.empty() && options.ui.empty() ? cloud::serveCloud(options, -1)
                                                      : cloud::superviseEngine(options);
}

}  // namespace kiv::peers
