/*
 * Turns change notifications of one framework progress into reports to the sync application. A
 * notification carries no values: it queues a task on queue_, which reads the current counts,
 * compares them with the last report and sends them if they differ. The last report is forgotten
 * when sending fails, so the next task sends again even if the counts stayed the same. Observation
 * begins in make(), after construction, and ends with stopObserving() or the destructor.
 */
#include "FileProviderExt/Services/globalprogressobserver.h"

#include <utility>

#include "FileProviderExt/engineipc.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/ipcmanager.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

std::string describe(const std::optional<std::int64_t>& count) {
  return count ? std::to_string(*count) : std::string("nil");
}

}  // namespace

const char* rawValue(GlobalProgressDirection direction) {
  return direction == GlobalProgressDirection::uploading ? "uploading" : "downloading";
}

// Observation starts only after the shared_ptr exists, because startObserving() uses
// weak_from_this(), which is still empty inside the constructor. The constructor is private, hence
// the plain new instead of make_shared.
std::shared_ptr<GlobalProgressObserver> GlobalProgressObserver::make(
    std::shared_ptr<IPCManager> ipcManager, std::shared_ptr<FileProviderManagerProtocol> manager,
    GlobalProgressDirection direction) {
  std::shared_ptr<GlobalProgressObserver> observer(
      new GlobalProgressObserver(std::move(ipcManager), std::move(manager), direction));
  observer->startObserving();
  return observer;
}

GlobalProgressObserver::GlobalProgressObserver(std::shared_ptr<IPCManager> ipcManager,
                                               std::shared_ptr<FileProviderManagerProtocol> manager,
                                               GlobalProgressDirection direction)
    : ipcManager_(std::move(ipcManager)),
      manager_(std::move(manager)),
      direction_(direction),
      queue_(kp::dispatch::Queue::serial(std::string("com.kiv.desktop.global_progress_observer.") +
                                         rawValue(direction))) {}

GlobalProgressObserver::~GlobalProgressObserver() {
  // The last owner is going: nothing else touches the fields any more.
  if (progress_) {
    progress_->removeObserver(observation_);
  }
}

// The file counts are used only as a pair, while the byte counts need just the file total. With a
// file total of 3, no completed count and units 200 of 500, the reading is {0, 0, 500, 200};
// without a file total it is all zeros, whatever the units say.
GlobalProgressObserver::Reading GlobalProgressObserver::read(const kp::Progress& progress) {
  const auto fileTotal = progress.fileTotalCount();
  const auto fileCompleted = progress.fileCompletedCount();
  Reading reading{0, 0, 0, 0};
  if (fileTotal && fileCompleted) {
    reading[0] = *fileTotal;
    reading[1] = *fileCompleted;
  }
  if (fileTotal) {
    reading[2] = progress.totalUnitCount();
    reading[3] = progress.completedUnitCount();
  }
  return reading;
}

void GlobalProgressObserver::startObserving() {
  std::shared_ptr<kp::Progress> progress;
  if (manager_) {
    progress = manager_->globalProgress(direction_ == GlobalProgressDirection::uploading
                                            ? fp::FileOperationKind::uploading
                                            : fp::FileOperationKind::downloading);
  }
  if (!progress) {
    KIVFP_LOG_WARNING << "GlobalProgressObserver: no global progress for direction=" << rawValue(direction_);
    return;
  }
  KIVFP_LOG_INFO << "GlobalProgressObserver: start observing direction=" << rawValue(direction_)
                 << ", fileTotalCount=" << describe(progress->fileTotalCount())
                 << ", fileCompletedCount=" << describe(progress->fileCompletedCount());
  // The progress holds the callback and the observer holds the progress, so a strong reference to
  // the observer in the callback would close a cycle and the destructor would never run.
  std::weak_ptr<GlobalProgressObserver> weakSelf = weak_from_this();
  std::weak_ptr<kp::Progress> weakProgress = progress;
  // Every change becomes one task on the queue; the values are read there, not carried.
  auto changed = [weakSelf, weakProgress] {
    const auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    self->queue_->async([weakSelf, weakProgress] {
      const auto observer = weakSelf.lock();
      const auto observed = weakProgress.lock();
      if (observer && observed) {
        observer->progressDidChange(*observed);
      }
    });
  };
  // Done as one synchronous task, so the progress and its token are both stored before make()
  // returns, and a change arriving meanwhile has its task wait behind this one.
  queue_->sync([&] {
    progress_ = progress;
    observation_ = progress->addObserver([changed](const kp::Progress&) { changed(); });
  });
  // The first reading, as an observation from the start would give it.
  changed();
}

void GlobalProgressObserver::progressDidChange(const kp::Progress& progress) {
  const Reading reading = read(progress);
  // The initial {-1, -1, -1, -1} differs from an idle reading of {0, 0, 0, 0}, which is why the
  // first reading goes out even when nothing transfers.
  if (reading == lastReported_) {
    return;
  }
  KIVFP_LOG_INFO << "GlobalProgressObserver: fileTotalCount=" << reading[0]
                 << ", fileCompletedCount=" << reading[1] << ", byteTotalCount=" << reading[2]
                 << ", byteCompletedCount=" << reading[3];
  lastReported_ = reading;
  try {
    if (!ipcManager_) {
      throw FpeError::serverUnreachable();
    }
    auto engine = ipcManager_->queue().syncValue([this] { return ipcManager_->getFpeToEngineClient(); });
    if (direction_ == GlobalProgressDirection::downloading) {
      engine->reportGlobalDownloadProgress(reading[0], reading[1], reading[2], reading[3]);
    } else {
      engine->reportGlobalUploadProgress(reading[0], reading[1], reading[2], reading[3]);
    }
  } catch (const std::exception& e) {
    // Forgets the reading that did not arrive. If {3, 1, 900, 300} failed, the same counts at the
    // next notification or drain differ from the -1 values and are sent again; without this they
    // would count as reported. No retry is scheduled here.
    lastReported_ = {-1, -1, -1, -1};
    KIVFP_LOG_ERROR << "Failed to report global " << rawValue(direction_) << " progress: " << e.what();
  }
}

void GlobalProgressObserver::reportAllTransfersCompleted() {
  std::weak_ptr<GlobalProgressObserver> weakSelf = weak_from_this();
  queue_->async([weakSelf] {
    const auto self = weakSelf.lock();
    // progress_ is empty after stopObserving() and also when the framework offered no progress, so
    // both cases end here.
    if (!self || !self->progress_) {
      return;
    }
    KIVFP_LOG_INFO << "GlobalProgressObserver: all " << rawValue(self->direction_)
                   << " operations drained, re-reading progress";
    self->progressDidChange(*self->progress_);
  });
}

void GlobalProgressObserver::stopObserving() {
  queue_->sync([this] {
    // Dropping progress_ after removing the observation makes a second call, and later the
    // destructor, find nothing left to remove.
    if (progress_) {
      progress_->removeObserver(observation_);
      progress_.reset();
    }
    observing_ = false;
  });
}

bool GlobalProgressObserver::isObserving() {
  return queue_->syncValue([this] { return observing_; });
}

}  // namespace kiv::extension
