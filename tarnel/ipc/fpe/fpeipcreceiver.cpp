/*
 * Binds the receiver to the engine's shared parts, most of them held by reference, and gives it
 * one executor of its own, which the destructor stops while everything else it holds still exists.
 */
#include "tarnel/ipc/fpe/fpeipcreceiver.h"

#include "tarnel/ports/fpesender.h"
#include "tarnel/runtime/config/appoptions.h"
#include "tarnel/runtime/taskexecutor.h"

namespace kiv {

// The options are read here and not kept: the two names and the working-set limit are copied, so a
// later change to the options has no effect on this receiver. The executor comes last because
// members are built in the order of their declaration.
FpeIpcReceiver::FpeIpcReceiver(FpeCache& cache, std::shared_ptr<FpeLocalDataManager> localDataManager,
                               FileTreeManager& fileTreeManager, FpeFleFactory& fleFactory,
                               WorkingSetChangeTracker& workingSetChangeTracker,
                               DeleteTombstoneManager& deleteTombstoneManager, CheckableMutex& engineMutex,
                               std::shared_ptr<FpeSender> fpeSender, FpeDatabase& database,
                               FpeDataModificationHandler& dataModificationHandler, const AppOptions& options,
                               std::shared_ptr<MacFpeNotifier> notifier, IpcSender& ipcSender,
                               FPEProcessManager& processManager, EnumerationHandler& enumerationHandler,
                               ReimportTracker& reimportTracker, FpeDomainBase& domain,
                               ExitSignal& exitSignal)
    : cache_(cache),
      localDataManager_(std::move(localDataManager)),
      fileTreeManager_(fileTreeManager),
      fleFactory_(fleFactory),
      workingSetChangeTracker_(workingSetChangeTracker),
      deleteTombstoneManager_(deleteTombstoneManager),
      engineMutex_(engineMutex),
      fpeSender_(std::move(fpeSender)),
      database_(database),
      dataModificationHandler_(dataModificationHandler),
      notifier_(std::move(notifier)),
      ipcSender_(ipcSender),
      processManager_(processManager),
      enumerationHandler_(enumerationHandler),
      reimportTracker_(reimportTracker),
      domain_(domain),
      exitSignal_(exitSignal),
      productName_(options.getProductName()),
      companyName_(options.getCompanyName()),
      workingSetMaxItemCount_(options.getWorkingSetMaxItemCount()),
      executor_(std::make_unique<TaskExecutor>("FpeIpcReceiver", exitSignal)) {}

FpeIpcReceiver::~FpeIpcReceiver() {
  // Destroys the executor before any other member. The declaration order gives the same result
  // today; the explicit reset keeps it true even if a member is later declared after the executor.
  executor_.reset();
}

}  // namespace kiv
