// The link to the sync application of one running application, as its windows and managers reach
// it: through the application's SyncAppLink that they were handed. Absent when that application
// is gone, before its start-up has made the link and after the link went away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ui/IPC/asyncrequestmanager.h"
#include "ui/IPC/uitosyncclient.h"

namespace kiv::ui {
class SyncAppLink;
}  // namespace kiv::ui

namespace kiv::ui::synclink {

// Whether the application of `link` has its link to the sync application.
bool available(const std::weak_ptr<SyncAppLink>& link);
// The client of that link; null without one.
std::shared_ptr<UIToSyncConnection> client(const std::weak_ptr<SyncAppLink>& link);
// Sends an asynchronous request over that link; its id, or nullopt without a link or when it was not sent.
std::optional<std::int32_t> performRequest(const std::weak_ptr<SyncAppLink>& link,
                                           std::shared_ptr<AsyncRequest> request, double waitSeconds);

}  // namespace kiv::ui::synclink
