// Helpers of the sync-application IPC tests: the engine's side of the channel with a receiver
// that does nothing, and clients of the engine's socket that fail a test instead of hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SyncToTarnel.h"
#include "shared/IPC/ipctransport.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/synctotarnelhandler.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "testing/support/testsupport.h"

namespace kiv::test {

inline constexpr int kTestRecvTimeoutMs = 20000;

// Takes every call of the sync application and does nothing with it.
class IdleReceiver : public SyncToTarnelHandler, public SyncToTarnelNull {};

// The engine's side of the sync channel as the engine runs it, serving an IdleReceiver: its
// server listens and `sender` sends through it.
inline std::unique_ptr<EngineIpcManager> startIdleEngineIpc(IpcSender& sender, ExitSignal& exitSignal,
                                                            CheckableMutex& engineMutex) {
  auto manager = std::make_unique<EngineIpcManager>(sender, std::make_shared<IdleReceiver>(), "Test",
                                                    exitSignal, engineMutex);
  manager->startServer();
  manager->startThriftSender();
  return manager;
}

// A SyncToTarnel handler that counts onlineStatus calls (each may be made to take a while) and
// keeps the chunks of sendFileDataAsync, for tests of the channel rather than of the receiver.
class CountingSyncHandler : public SyncToTarnelNull {
 public:
  void onlineStatus(const OnlineStatus::type) override {
    ++onlineStatusCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(handlerDelayMs.load()));
  }
  void sendFileDataAsync(const int64_t, const std::string& data, const int64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    chunks.push_back(data);
  }
  std::size_t chunkCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return chunks.size();
  }

  std::atomic<std::chrono::milliseconds::rep> handlerDelayMs{0};
  std::atomic<int> onlineStatusCalls{0};
  std::mutex mutex;
  std::vector<std::string> chunks;
};

// A connected SyncToTarnel client whose reads fail after kTestRecvTimeoutMs. It reads the engine's
// answers as the sync application does, within ipc::kEngineReadLimits.
struct SyncToTarnelTestClient {
  explicit SyncToTarnelTestClient(const std::string& path)
      : channel(ipc::createClient(path, ipc::kConnectTimeoutMs, ipc::kEngineReadLimits)) {
    channel.socket->setRecvTimeout(kTestRecvTimeoutMs);
    channel.transport->open();
    client = std::make_unique<SyncToTarnelClient>(channel.protocol);
  }
  void close() { channel.transport->close(); }

  ipc::ClientChannel channel;
  std::unique_ptr<SyncToTarnelClient> client;
};

}  // namespace kiv::test
