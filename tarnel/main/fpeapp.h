// The engine's one concrete application, for the File Provider mode: what each start-up hook
// builds, and the system's stat() behind the content cache's seam.
#pragma once

#include <sys/stat.h>

#include <memory>

#include "tarnel/main/app.h"
#include "tarnel/runtime/statwrapperinterface.h"
#include "tarnel/runtime/taskexecutor.h"

namespace kiv {

class ContentPolicyMigrator;

// Stateless; any thread.
class StatWrapper : public StatWrapperInterface {
 public:
  int wrappedStat(const char* path, struct stat* buffer) const override;
};

// Threads as BaseApplication. Its "FpeApplication" executor runs from construction to
// destruction and is stopped first, before any manager goes.
class FpeApplication : public BaseApplication {
 public:
  FpeApplication(CheckableMutex& engineLock, const AppOptions& options, const AppParams& params,
                 ExitSignal& exitSignal, SystemClock& clock, IpcSender& ipcSender,
                 ProcessAggregator& aggregator, DiskUtils& diskUtils);
  ~FpeApplication() override;

 protected:
  void createProcessWatcher() override;
  void createFileDescriptorManager() override;
  std::shared_ptr<CacheFileDependencies> createCacheFileDependencies() override;
  void createCache(const CachePolicyOptions& policyOptions,
                   std::shared_ptr<CacheFileDependencies> dependencies,
                   InodeIdToCacheFileMap& cacheFiles) override;
  void createChangeTrackers(const FpeDeserializedData& data) override;
  void createDataModificationHandler(const FpeDeserializedData& data) override;
  void createLocalDataManager(const FolderPrunerConfiguration& configuration) override;
  void createMarkForOfflineHandler() override;
  void createCachedContentChecker() override;
  void prepareDriveAndIpcReceiver(const FpeDeserializedData& data) override;
  void platformSpecificPrePrepare() override;
  void platformSpecificPostPrepare() override;
  bool isFolderPruningEnabled() override;
  void afterDriveMount() override;

 private:
  std::shared_ptr<ContentPolicyMigrator> contentPolicyMigrator_;
  // Declared last so that it stops and joins first: its migration task uses the managers.
  TaskExecutor executor_;
};

}  // namespace kiv
