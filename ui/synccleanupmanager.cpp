#include "ui/synccleanupmanager.h"

#include "shared/logging/lumlog.h"

namespace kiv::ui {

SyncCleanupManager& SyncCleanupManager::shared() {
  static SyncCleanupManager* manager = new SyncCleanupManager;
  return *manager;
}

void SyncCleanupManager::start() {
  LUM_LOG_INFO << "SyncCleanupManager start";
  ++starts_;
}

}  // namespace kiv::ui
