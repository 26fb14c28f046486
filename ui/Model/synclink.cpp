/*
 * Reaches the sync application through a weak pointer: each call locks it afresh, holds the
 * application only for the lookup and returns an empty result when the application or its link is
 * missing.
 */
#include "ui/Model/synclink.h"

#include "ui/IPC/syncipc.h"
#include "ui/Model/appcontext.h"

namespace kiv::ui::synclink {

namespace {

std::shared_ptr<SyncIPC> applicationLink(const std::weak_ptr<SyncAppLink>& link) {
  auto application = link.lock();
  return application ? application->syncIPC() : nullptr;
}

}  // namespace

bool available(const std::weak_ptr<SyncAppLink>& link) {
  return applicationLink(link) != nullptr;
}

std::shared_ptr<UIToSyncConnection> client(const std::weak_ptr<SyncAppLink>& link) {
  auto ipc = applicationLink(link);
  return ipc ? ipc->client() : nullptr;
}

std::optional<std::int32_t> performRequest(const std::weak_ptr<SyncAppLink>& link,
                                           std::shared_ptr<AsyncRequest> request, double waitSeconds) {
  // Holding the link here keeps it alive until performRequest has returned.
  auto ipc = applicationLink(link);
  return ipc ? ipc->performRequest(std::move(request), waitSeconds) : std::nullopt;
}

}  // namespace kiv::ui::synclink
