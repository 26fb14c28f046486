#include "ui/IPC/syncipc.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <thrift/TOutput.h>

#include "platform/foundation/paths.h"
#include "shared/IPC/socketpath.h"
#include "shared/logging/lumlog.h"
#include "sync_ui_constants.h"
#include "sync_ui_types.h"
#include "ui/IPC/synctouiprocessor.h"

namespace kiv::ui {

namespace {

// Marks the link ready on the sync application's engineReady. Registered first, so that the
// delegates after it see the link ready.
class ReadinessDelegate : public SyncIPCStatusDelegate {
 public:
  explicit ReadinessDelegate(std::shared_ptr<std::atomic<bool>> ready) : ready_(std::move(ready)) {}
  void engineReady() override { ready_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> ready_;
};

// The sync application's lists hold item records, which take hundreds of bytes each once read and
// one byte on the wire when empty: the readers count what the elements will take. 256 MiB holds a
// listing of 100,000 items whose paths are three folders deep, and refuses a list of a million
// empty records before it is built.
constexpr std::uint32_t kLargestListedRecord =
    std::max({sizeof(::kiv::ItemInfo), sizeof(::kiv::ItemIdentifier), sizeof(uiipc::RecentItemInfo),
              sizeof(uiipc::ProblemItem), sizeof(uiipc::OpenFile), sizeof(uiipc::Transfer)});
constexpr kiv::ipc::ReadLimits kSyncReadLimits{kiv::ipc::kMaxMessageBytes, kiv::ipc::kMaxContainerElements,
                                               256ull * 1024 * 1024, kLargestListedRecord};

void thriftOutput(const char* message) {
  ::kiv::platform::kivlogger::KivLogMessage(::kiv::platform::kivlogger::kKivLogInfo, __FILE__, __LINE__,
                                            "KivThriftLogger", message ? message : "");
}

}  // namespace

void installKivThriftLogger() {
  apache::thrift::GlobalOutput.setOutputFunction(&thriftOutput);
}

SyncPipePaths syncPipePaths(const std::string& productName, bool testing) {
  kiv::ipc::checkProductName(productName);
  if (productName.find('.') != std::string::npos) {
    throw std::invalid_argument("a product name holds no \".\"");
  }
  const auto& constants = uiipc::g_sync_ui_constants;
  std::filesystem::path folder = kp::homeFolder();
  if (testing) {
    folder = folder / "Library" / "Containers" / "com.kiv.KivForDesktopUITests.xctrunner" / "Data";
  }
  const std::string clientPipe = testing ? "ES" : constants.SyncPipeName;
  const std::string serverPipe = testing ? "UI" : constants.UIPipeName;
  return SyncPipePaths{kiv::ipc::socketPath(folder.string(), productName, clientPipe).string(),
                       kiv::ipc::socketPath(folder.string(), productName, serverPipe).string()};
}

SyncIPC::SyncIPC(SyncPipePaths paths, Endings endings)
    : paths_(std::move(paths)),
      endings_(std::move(endings)),
      asyncRequestManager_(std::make_shared<AsyncRequestManager>()),
      handler_(std::make_shared<SyncRequestHandler>(asyncRequestManager_)) {
  handler_->addStatusDelegate(std::make_shared<ReadinessDelegate>(ready_));
}

std::shared_ptr<SyncIPC> SyncIPC::create(const std::string& productName, bool testing, Endings endings) {
  LUM_LOG_INFO << "Initializing Sync IPC";
  SyncPipePaths paths;
  try {
    paths = syncPipePaths(productName, testing);
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "No socket paths for the product name: " << e.what();
    return nullptr;
  }
  if (testing) {
    const auto folder = paths.server.parent_path();
    std::printf("Containers directory: %s\n", folder.c_str());
    std::fflush(stdout);
    // Owner-only, as every folder of our sockets.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
  }
  std::shared_ptr<SyncIPC> link(new SyncIPC(paths, std::move(endings)));
  auto processor = makeSyncToUIProcessor(link->handler_);
  if (!processor) {
    LUM_LOG_ERROR << "Failed to create SyncToUIProcessor";
    return nullptr;
  }
  try {
    link->transport_ =
        std::make_unique<Transport>(paths.client.string(), paths.server.string(), processor, kSyncReadLimits);
  } catch (const std::exception&) {
    return nullptr;  // the transport logged it
  }
  link->transport_->setDelegate(link);
  // Connects now: a failure ends the application through domainSocketIPC().
  link->asyncRequestManager_->setSyncClient(link->client());
  return link;
}

std::shared_ptr<UIToSyncConnection> SyncIPC::client() {
  return transport_ ? transport_->client() : nullptr;
}

std::optional<std::int32_t> SyncIPC::performRequest(std::shared_ptr<AsyncRequest> request,
                                                    double waitSeconds) {
  if (!engineIsReady()) {
    LUM_LOG_ERROR << "Tried to send IPC before engine is ready!";
    return std::nullopt;
  }
  return asyncRequestManager_->performRequest(std::move(request), waitSeconds);
}

void SyncIPC::addStatusDelegate(std::shared_ptr<SyncIPCStatusDelegate> delegate) {
  handler_->addStatusDelegate(std::move(delegate));
}

bool SyncIPC::engineReportsOffline() {
  const auto status = handler_->lastOnlineStatus();
  return status && *status == static_cast<std::int32_t>(uiipc::OnlineStatus::OFFLINE);
}

void SyncIPC::domainSocketIPC(kiv::ipc::DomainSocketIPCCore&,
                              const std::optional<kiv::ipc::IPCError>& error) {
  if (error) {
    LUM_LOG_ERROR << "Communication with engine lost. Error: " << error->description << ". Exiting.";
    endings_.exitWithCode(1);
    return;
  }
  LUM_LOG_INFO << "Communication with engine lost. Handling as normal quit.";
  endings_.terminate();
}

}  // namespace kiv::ui
