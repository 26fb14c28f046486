// The running application's link to the sync application, as the windows reach it: through the
// shared application delegate, absent before start-up and after the link went away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ui/IPC/asyncrequestmanager.h"
#include "ui/IPC/uitosyncclient.h"

namespace kiv::ui::synclink {

// Whether the application has its link to the sync application.
bool available();
// The client of that link; null without one.
std::shared_ptr<UIToSyncConnection> client();
// Sends an asynchronous request over it; its id, or nullopt without a link or when it was not sent.
std::optional<std::int32_t> performRequest(std::shared_ptr<AsyncRequest> request, double waitSeconds);

}  // namespace kiv::ui::synclink
