#include "ui/Model/synclink.h"

#include "ui/IPC/syncipc.h"
#include "ui/Model/appcontext.h"

namespace kiv::ui::synclink {

namespace {

std::shared_ptr<SyncIPC> applicationLink() {
  auto delegate = appContext();
  return delegate ? delegate->syncIPC() : nullptr;
}

}  // namespace

bool available() {
  return applicationLink() != nullptr;
}

std::shared_ptr<UIToSyncConnection> client() {
  auto ipc = applicationLink();
  return ipc ? ipc->client() : nullptr;
}

std::optional<std::int32_t> performRequest(std::shared_ptr<AsyncRequest> request, double waitSeconds) {
  auto ipc = applicationLink();
  return ipc ? ipc->performRequest(std::move(request), waitSeconds) : std::nullopt;
}

}  // namespace kiv::ui::synclink
