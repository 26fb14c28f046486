// The banned-process list of the File Provider engine: scanners, backup and sync tools and the
// system's preview processes are banned by default, and every full list goes to the extension,
// which refuses those processes the contents of the drive's files.
#pragma once

#include <gsl/pointers>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/fpe/process/baseprocessmanager.h"

namespace kiv {

class FpeSender;

// Sends go through the extension sender's queue, so no operation here waits for the extension.
class FPEProcessManager : public BaseProcessManager {
 public:
  // Installs both built-in lists as the built-in names. Takes the engine-wide mutex while it
  // reads the database, so the caller must not hold it.
  FPEProcessManager(const std::vector<std::string>& bannedProcessNames, FpeDatabase& database,
                    const gsl::strict_not_null<std::shared_ptr<FpeSender>>& fpeSender);
  ~FPEProcessManager() override;

  // Sends the current full list; for the extension's fpeReady.
  void sendInitialBlockedProcessNamesToFPE();
  // Queues the list for the extension, or only logs when the sender is not connected: the list is
  // not kept, as the extension's next fpeReady asks for the list of that moment.
  void sendBlockedProcessNamesToFPE(const std::vector<std::string>& names);

 protected:
  void deniedProcessNamesListUpdated(const ProcessNameSet& oldNames, const ProcessNameSet& newNames,
                                     CheckableMutexLock& lock) override;

 private:
  std::shared_ptr<FpeSender> fpeSender_;
};

}  // namespace kiv
