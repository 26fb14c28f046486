// Opens the engine's channels with the main sync application (or, in a standalone run, stands in
// for them) and sends the first call of every run.
#pragma once

namespace kiv {

class FileTreeManager;
class FpeFleFactory;

class IpcManager {
 public:
  virtual ~IpcManager() = default;

  // Connects to the sync application and reports the root and the fetched, detached and
  // marked-for-offline items with initFileSystemInfo, the first call of the run.
  virtual void startSender(FileTreeManager& fileTreeManager, const FpeFleFactory& fleFactory) = 0;
  // From here on the sync application's calls are served.
  virtual void startServer() = 0;
};

}  // namespace kiv
