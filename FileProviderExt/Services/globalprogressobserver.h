// Watches the framework's overall progress of the domain's uploads or of its downloads and sends
// the file and byte counts to the sync application whenever they differ from the last report.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "FileProviderExt/Services/fileprovidermanagerprotocol.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/progress.h"

namespace kiv::extension {

class IPCManager;

enum class GlobalProgressDirection { uploading, downloading };
// "uploading" or "downloading".
const char* rawValue(GlobalProgressDirection direction);

// Thread-safe. The progress watched, its observation and the last report are touched on queue()
// only; reports of one direction go out one after another, each only when a count changed.
class GlobalProgressObserver : public std::enable_shared_from_this<GlobalProgressObserver> {
 public:
  // file total, file completed, byte total, byte completed
  using Reading = std::array<std::int64_t, 4>;

  // Made and observing: the first reading is reported soon, even when nothing transfers. Without
  // a manager or a progress of its kind the observer never reports.
  static std::shared_ptr<GlobalProgressObserver> make(std::shared_ptr<IPCManager> ipcManager,
                                                      std::shared_ptr<FileProviderManagerProtocol> manager,
                                                      GlobalProgressDirection direction);
  // Stops observing.
  ~GlobalProgressObserver();
  GlobalProgressObserver(const GlobalProgressObserver&) = delete;
  GlobalProgressObserver& operator=(const GlobalProgressObserver&) = delete;

  GlobalProgressDirection direction() const { return direction_; }
  // "com.kiv.desktop.global_progress_observer." + the direction.
  kp::dispatch::Queue& queue() { return *queue_; }

  // Every transfer of the direction is done: re-reads the progress on queue() and reports it when
  // it changed. Does nothing once stopped.
  void reportAllTransfersCompleted();
  // Ends the observation for good. Must not be called on queue(); idempotent.
  void stopObserving();
  bool isObserving();

  // The counts of a progress as they are reported.
  static Reading read(const kp::Progress& progress);

 private:
  GlobalProgressObserver(std::shared_ptr<IPCManager> ipcManager,
                         std::shared_ptr<FileProviderManagerProtocol> manager,
                         GlobalProgressDirection direction);
  void startObserving();
  // On queue_.
  void progressDidChange(const kp::Progress& progress);

  const std::shared_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<FileProviderManagerProtocol> manager_;
  const GlobalProgressDirection direction_;
  const std::shared_ptr<kp::dispatch::Queue> queue_;
  // On queue_ only.
  std::shared_ptr<kp::Progress> progress_;
  kp::Progress::ObserverToken observation_ = 0;
  bool observing_ = true;
  Reading lastReported_{-1, -1, -1, -1};
};

}  // namespace kiv::extension
