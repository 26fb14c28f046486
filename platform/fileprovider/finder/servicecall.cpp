/*
 * Calls one service of an item through its endpoint and gives the answer back as text. The
 * endpoint's text is parsed first, then the service's name decides the call: the enumeration
 * service answers in a single call, the other two over a connection made here. Their replies come
 * through callbacks that fill a promise, on which the caller waits. An error reported by a service
 * leaves as a FinderError.
 */
#include "platform/fileprovider/finder/servicecall.h"

#include <future>

#include "platform/fileprovider/finder/finderdriver.h"
#include "platform/fileprovider/protocol.h"
#include "platform/xpc/protocols.h"

namespace kiv::platform::fileprovider::finder {

namespace {

namespace xpc = kiv::platform::xpc;
using wire::Json;

[[noreturn]] void fail(const xpc::Error& error) {
  const auto text = error.userInfo.find("NSLocalizedDescription");
  // The error's own description is preferred; without one a fixed text stands in, and domain and
  // code are kept either way.
  throw FinderError(
      Error{error.domain, error.code, text != error.userInfo.end() ? text->second : "the service failed"});
}

std::string hex(const Data& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : data.bytes) {
    // High half first and two digits for each byte: 0x0f becomes 0f and 0xa5 becomes a5.
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

// Values that are neither text nor bytes are left out. Bytes sit in an object of their own, which
// tells them from a text made of hex digits.
std::string propertiesText(const Dict& properties) {
  Json json = Json::object();
  for (const auto& [key, value] : properties) {
    if (const auto* text = value.get<std::string>()) {
      json[key] = *text;
    } else if (const auto* bytes = value.get<Data>()) {
      json[key] = Json{{"bytes", hex(*bytes)}};
    }
  }
  // With replace, bytes that are not valid UTF-8 become the replacement character, where the
  // default would throw.
  return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string callService(const ItemService& service, const std::optional<std::string>& argument) {
  if (!service.endpoint) {
    throw FinderError(
        service.error.value_or(Error{kCocoaErrorDomain, code::kConnectionInvalid, "no endpoint"}));
  }
  const auto endpoint = xpc::Endpoint::fromText(*service.endpoint);
  if (!endpoint) {
    throw FinderError(
        Error{kCocoaErrorDomain, code::kConnectionInvalid, "not an endpoint: " + *service.endpoint});
  }
  if (service.name == xpc::kMarmoServiceName) {
    const auto answer =
        xpc::MarmoServiceProxy::enumerate(*endpoint, argument.value_or(kRootContainerItemIdentifier));
    if (answer.error) {
      fail(*answer.error);
    }
    return *answer.data;
  }
  const auto connection = xpc::Connection::toEndpoint(*endpoint);
  std::promise<std::string> text;
  std::future<std::string> answered = text.get_future();
  if (service.name == xpc::kOfficeServiceName) {
    connection->setRemoteObjectInterface(xpc::OfficeServiceProtocol::interface());
    connection->resume();
    xpc::OfficeServiceProxy(connection)
        .retrievePropertiesAtItem(
            argument, [&](std::optional<Dict> properties, std::optional<xpc::Error> error) {
              if (properties) {
                text.set_value(propertiesText(*properties));
              } else {
                // The exception is stored, not thrown inside the callback; answered.get() below
                // throws it to the caller.
                text.set_exception(std::make_exception_ptr(
                    FinderError(Error{error->domain, error->code, "the co-authoring service failed"})));
              }
            });
  } else if (service.name == xpc::kIWorkCollaborationServiceName) {
    connection->setRemoteObjectInterface(xpc::collaborationProtocol::interface());
    connection->resume();
    xpc::collaborationProtocolProxy(connection)
        .fetchVersionAndCapabilities(
            [&](std::uint64_t version, std::uint64_t capabilities, std::optional<xpc::Error> error) {
              if (error) {
                text.set_exception(std::make_exception_ptr(
                    FinderError(Error{error->domain, error->code, "the collaboration service failed"})));
              } else {
                text.set_value("version " + std::to_string(version) + ", capabilities " +
                               std::to_string(capabilities));
              }
            });
  } else {
    // Leaves before the wait below, which would not end, as no callback would fill the promise.
    throw FinderError(Error{kCocoaErrorDomain, code::kFileWriteUnknown, "no way to call " + service.name});
  }
  try {
    std::string out = answered.get();
    connection->invalidate();
    return out;
  } catch (...) {
    // The connection is invalidated on this way out too, then the same error goes on to the
    // caller.
    connection->invalidate();
    throw;
  }
}

}  // namespace kiv::platform::fileprovider::finder
