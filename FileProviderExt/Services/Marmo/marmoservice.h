// The enumeration service of the control tool and the outside test client: it lists a container
// through the extension's own enumerators and answers with the whole listing as one JSON document,
// and its service source, which hands out endpoints of it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/fileprovider/extension.h"
#include "platform/xpc/protocols.h"
#include "shared/mac/enumerationlisting.h"

namespace kiv::extension {

class EnumeratorManager;

// One per accepted connection; keeps nothing between calls. Each call runs on the global queue
// with its own enumerator and observers, reads every page and answers once: the document, or the
// first error (nothing gathered is sent then).
class MarmoService final : public kp::xpc::MarmoServiceProtocol,
                           public std::enable_shared_from_this<MarmoService> {
 public:
  explicit MarmoService(std::shared_ptr<EnumeratorManager> enumeratorManager)
      : enumeratorManager_(std::move(enumeratorManager)) {}

  void enumerateItemsForContainer(const std::string& itemIdentifier,
                                  EnumerationCompletion completion) override;

  // The form in which the service's own error reaches the caller.
  static kp::xpc::Error toXpcError(const marmo::EnumerationError& error);

 private:
  const std::shared_ptr<EnumeratorManager> enumeratorManager_;
};

// Whether config.plist switches the service on: "FpeMarmoServiceEnabledOverride" is the text
// "true". Read afresh on every call.
bool isMarmoServiceEnabled();

class MarmoServiceSource final : public kp::fileprovider::ServiceSource {
 public:
  MarmoServiceSource(std::string serviceName, std::shared_ptr<EnumeratorManager> enumeratorManager)
      : serviceName_(std::move(serviceName)), enumeratorManager_(std::move(enumeratorManager)) {}

  std::string serviceName() const override { return serviceName_; }
  // A new listener each time. Its endpoint ends with its first connection, or unused after
  // kUnusedEndpointLifetime, so that listings asked for and never used do not pile up.
  std::optional<std::string> makeListenerEndpoint(std::optional<kp::fileprovider::Error>& error) override;

  static constexpr std::chrono::minutes kUnusedEndpointLifetime{5};

 private:
  const std::string serviceName_;
  const std::shared_ptr<EnumeratorManager> enumeratorManager_;
};

}  // namespace kiv::extension
