// The co-authoring service as an office suite reaches it: the source the framework gets for a
// document the sync application declares fit, its endpoint, and the properties over the
// connection.
#include "FileProviderExt/Services/Office/officeservicesource.h"

#include <gtest/gtest.h>

#include <future>

#include "FileProviderExt/IWorkUtils/iworktestsupport.h"
#include "FileProviderExt/Services/Office/officeservice.h"
#include "FileProviderExt/Services/servicesmanager.h"

namespace kiv::extension {
namespace {

namespace xpc = kiv::platform::xpc;

// Runs the whole path in one process: support check, source, endpoint text, connection, then a
// call through the proxy and its reply.
TEST(OfficeServiceSource, ThePropertiesThroughTheEndpoint) {
  test::CollabHost host;
  OfficeManager office(host.ipcManager);
  EXPECT_FALSE(office.serviceSource("40"));  // ajaxCheckFile answers 1
  {
    std::lock_guard<std::mutex> lock(host.sync->mutex);
    // Code 0 turns the item refused above into a supported one, so the second request for the same
    // identifier must ask again and not reuse the refusal.
    host.sync->ajaxCheckCode = 0;
    host.sync->ajaxMap.__set_statusCode(0);
    host.sync->ajaxMap.__set_syncClientId("client-1");
    host.sync->ajaxMap.__set_sessionId("session-ABCD");
    host.sync->ajaxMap.__set_wopiUserId("wopi-user-EFGH");
  }
  const auto source = office.serviceSource("40");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->serviceName(), "com.microsoft.office.CoauthoringService.v1");
  std::optional<kp::fileprovider::Error> error;
  const auto endpoint = source->makeListenerEndpoint(error);
  ASSERT_TRUE(endpoint);

  // The endpoint travels as text, so it is decoded back before connecting.
  auto connection = xpc::Connection::toEndpoint(*xpc::Endpoint::fromText(*endpoint));
  connection->setRemoteObjectInterface(xpc::OfficeServiceProtocol::interface());
  connection->resume();
  xpc::OfficeServiceProxy suite(connection);
  std::promise<std::optional<kp::Dict>> reply;
  // The reply arrives asynchronously; the promise carries it to the test's thread.
  suite.retrievePropertiesAtItem(std::nullopt,
                                 [&](std::optional<kp::Dict> properties, std::optional<xpc::Error>) {
                                   reply.set_value(std::move(properties));
                                 });
  auto answered = reply.get_future();
  // The bounded wait makes a lost reply fail the test instead of hanging it.
  ASSERT_EQ(answered.wait_for(kiv::test::kWaitTimeout), std::future_status::ready);
  // supportsCoauth is a single byte of value 1, not text; the other three values are the strings
  // set above.
  EXPECT_EQ(answered.get(), (kp::Dict{{"supportsCoauth", kp::Data{{1}}},
                                      {"syncClientId", "client-1"},
                                      {"sessionId", "session-ABCD"},
                                      {"wopiUserId", "wopi-user-EFGH"}}));
  // The session and user identifiers were delivered, yet must not show up in the log.
  EXPECT_FALSE(host.log.contains("session-ABCD") || host.log.contains("wopi-user-EFGH"));
  connection->invalidate();
}

}  // namespace
}  // namespace kiv::extension
