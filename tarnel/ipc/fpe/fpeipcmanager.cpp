/*
 * Assembles one two-way Thrift channel and ties its two ends to the rest of the engine. Incoming
 * calls pass from the server socket through the processor and the exit-signal wrapper to the
 * receiver, while outgoing calls start in the sender and leave through the client built here. The
 * sender is shared and may outlive the manager, so the destructor takes the client away from it
 * before the transport goes.
 */
#include "tarnel/ipc/fpe/fpeipcmanager.h"

#include <thrift/async/TConcurrentClientSyncInfo.h>
#include <iostream>

#include "FileProviderExtensionToTarnel.h"
#include "TarnelToFileProviderExtension.h"
#include "fpe_tarnel_constants.h"
#include "shared/IPC/socketpath.h"
#include "tarnel/ipc/fpe/fpeipcreceiverwrapper.h"
#include "tarnel/ipc/thriftipcmanager.h"
#include "tarnel/ports/fpesender.h"
#include "tarnel/runtime/platformutils.h"

namespace kiv {

std::string FpeIpcManager::getFullPipeName(const std::string& productName, const std::string& pipeName) {
  const std::string path = ipc::socketPath(util::getContainerPath(), productName, pipeName).string();
  // One write per line: log records of other threads share standard output until a log file is open.
  std::cout << ("returning full pipe path: " + path + "\n") << std::flush;
  return path;
}

FpeIpcManager::FpeIpcManager(std::shared_ptr<FileProviderExtensionToTarnelIf> receiver,
                             std::shared_ptr<FpeSender> sender, const std::string& productName,
                             ExitSignal& exitSignal)
    : sender_(std::move(sender)) {
  auto wrapper = std::make_shared<FpeIpcReceiverWrapper>(std::move(receiver), exitSignal);
  auto processor = std::make_shared<FileProviderExtensionToTarnelProcessor>(wrapper);
  // Computed before the client path, so the server path is also the first one printed.
  const std::string serverPath = getFullPipeName(productName, g_fpe_tarnel_constants.FpeToTarnelPipeName);
  const std::string clientPath = getFullPipeName(productName, g_fpe_tarnel_constants.TarnelToFpePipeName);
  ipcManager_ = std::make_unique<ThriftIpcManager>(serverPath, clientPath, processor, exitSignal);
  // The concurrent client lets several threads share one connection, its sync info matching each
  // reply to the waiting call. It writes through the manager's protocol, so the manager has to
  // exist first.
  auto client = std::make_shared<TarnelToFileProviderExtensionConcurrentClient>(
      ipcManager_->getSenderProtocol(), std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
  sender_->addClientAndThriftSender(client, ipcManager_->getSender());
}

FpeIpcManager::~FpeIpcManager() {
  // The sender's send in flight ends, and it lets go of the channel, before the channel closes.
  sender_->addClientAndThriftSender(nullptr, nullptr);
  ipcManager_.reset();
}

void FpeIpcManager::startServer() {
  ipcManager_->startServer();
}

}  // namespace kiv
