// The office suites' co-authoring service of one document: the properties an office suite asks
// for, which the sync application gives through ajaxMapFile.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/foundation/plist.h"
#include "platform/xpc/protocols.h"
#include "shell_types.h"

namespace kiv::extension {

class IPCManager;

// "supportsCoauth" (one byte, 1 when the status code is 0), then each field the answer has:
// "syncClientId", "sessionId", "wopiSrc", "hash" (bytes), "hashAlgorithm", "wopiUserId",
// "wopiServiceId".
kp::Dict coauthoringProperties(const AjaxMapFileResponse& response);
// What the office suite gets when the properties cannot be had: "supportsCoauth" = 0x00 alone.
kp::Dict coauthoringFailureProperties();

// Exported on each accepted office connection; holds no state that changes.
class OfficeService final : public kp::xpc::OfficeServiceProtocol {
 public:
  OfficeService(std::shared_ptr<IPCManager> ipcManager, std::string itemIdentifier)
      : ipcManager_(std::move(ipcManager)), itemIdentifier_(std::move(itemIdentifier)) {}

  // The co-authoring properties of the service's own item; the URL is only logged. The reply runs
  // exactly once, before this returns.
  void retrieveProperties(const std::optional<std::string>& atItem,
                          const std::function<void(kp::Dict)>& reply) {
    reply(properties(atItem));
  }
  void retrievePropertiesAtItem(const std::optional<std::string>& url, PropertiesReply reply) override {
    retrieveProperties(url, reply);
  }
  kp::Dict properties(const std::optional<std::string>& atItem);

  const std::string& itemIdentifier() const { return itemIdentifier_; }

 private:
  const std::shared_ptr<IPCManager> ipcManager_;
  const std::string itemIdentifier_;
};

}  // namespace kiv::extension
