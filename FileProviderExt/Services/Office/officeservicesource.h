// The source of a document's office co-authoring service: a new anonymous listener per endpoint,
// exporting a new OfficeService on each connection.
#pragma once

#include <memory>
#include <string>

#include "platform/fileprovider/extension.h"
#include "platform/xpc/protocols.h"
#include "platform/xpc/xpc.h"

namespace kiv::extension {

class IPCManager;

class OfficeServiceSource : public kp::fileprovider::ServiceSource,
                            public std::enable_shared_from_this<OfficeServiceSource> {
 public:
  OfficeServiceSource(std::string serviceName, std::shared_ptr<IPCManager> ipcManager,
                      std::string itemIdentifier)
      : serviceName_(std::move(serviceName)),
        ipcManager_(std::move(ipcManager)),
        itemIdentifier_(std::move(itemIdentifier)) {}

  std::string serviceName() const override { return serviceName_; }
  const std::string& itemIdentifier() const { return itemIdentifier_; }
  // Never fails for want of the sync application, which is asked per call; only when no listener
  // can be made (-1004).
  std::optional<std::string> makeListenerEndpoint(std::optional<kp::fileprovider::Error>& error) override;
  kp::xpc::Endpoint makeListenerEndpoint();
  bool shouldAcceptNewConnection(const kp::xpc::ConnectionPtr& connection);

 private:
  const std::string serviceName_;
  const std::shared_ptr<IPCManager> ipcManager_;
  const std::string itemIdentifier_;
};

}  // namespace kiv::extension
