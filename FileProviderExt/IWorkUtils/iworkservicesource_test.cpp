// The collaboration service as an iWork application reaches it: the source the framework gets for
// a document, its endpoint, and the document answering over the connection.
#include "FileProviderExt/IWorkUtils/iworkservicesource.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <tuple>

#include "FileProviderExt/IWorkUtils/iworkmanager.h"
#include "FileProviderExt/IWorkUtils/iworktestsupport.h"
#include "FileProviderExt/itemtestsupport.h"

namespace kiv::extension {
namespace {

using test::CollabSync;
namespace xpc = kiv::platform::xpc;

// Plays the iWork application against IWorkManager: it asks for a document's service source, takes
// an endpoint from it and calls the document over a connection to that endpoint. The sync
// application and the engine behind the manager are the stubs of CollabHost, so a test scripts
// their answers first and counts the recorded calls afterwards. The constructor seeds the engine
// with inode ids 40, 41 and 44, and the tests use the same numbers as item identifiers. Replies
// come through callbacks, which the tests turn into futures to wait on.
class IWorkServiceTest : public ::testing::Test {
 protected:
  IWorkServiceTest() {
    std::lock_guard<std::mutex> lock(host_.engine->mutex);
    host_.engine->items = {{40, test::tarnelRecord(40, 2, "Report.pages")},
                           {41, test::tarnelRecord(41, 2, "Budget.numbers", ItemType::MAC_PACKAGE)},
                           {44, test::tarnelRecord(44, 2, "notes.txt")}};
  }
  // A client of the endpoint the framework would hand an iWork application.
  std::shared_ptr<xpc::collaborationProtocolProxy> connect(const std::string& endpoint) {
    auto connection = xpc::Connection::toEndpoint(*xpc::Endpoint::fromText(endpoint));
    connection->setRemoteObjectInterface(xpc::collaborationProtocol::interface());
    connection->resume();
    // Kept in the fixture so that the connection outlives this call and a test can invalidate it
    // later.
    connections_.push_back(connection);
    return std::make_shared<xpc::collaborationProtocolProxy>(connection);
  }
  std::size_t mapped() {
    // Read on the manager's own queue, in turn with the other work that runs there.
    return manager_->queue().syncValue([&] { return manager_->mappedListenerCount(); });
  }

  test::CollabHost host_;
  // Declared after host_, whose IPC manager and clock it takes: the host has to be built first,
  // and the clock points back into it.
  std::shared_ptr<IWorkManager> manager_ = std::make_shared<IWorkManager>(host_.ipcManager, host_.clock());
  std::vector<xpc::ConnectionPtr> connections_;
};

TEST_F(IWorkServiceTest, ADocumentAnswersThroughItsEndpoint) {
  {
    std::lock_guard<std::mutex> lock(host_.sync->mutex);
    host_.sync->fileInfoMap = {{"kivId", "kiv-1"}};  // incomplete: the service is still offered
  }
  // A text file and the root container are no iWork documents, so neither gets a source.
  EXPECT_FALSE(manager_->serviceSource("44"));
  EXPECT_FALSE(manager_->serviceSource(kp::fileprovider::kRootContainerItemIdentifier));
  const auto source = manager_->serviceSource("40");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->serviceName(), "com.apple.iWorkCollaboration");
  std::optional<kp::fileprovider::Error> error;
  const auto endpoint = source->makeListenerEndpoint(error);
  ASSERT_TRUE(endpoint) << error->domain << " " << error->code;
  const auto document = connect(*endpoint);

  // Waiting on the future below keeps this promise alive until the callback, which captures it by
  // reference, has set it.
  std::promise<std::tuple<std::uint64_t, std::uint64_t, bool>> versions;
  document->fetchVersionAndCapabilities([&](std::uint64_t version, std::uint64_t capabilities, auto failure) {
    versions.set_value({version, capabilities, failure.has_value()});
  });
  EXPECT_EQ(versions.get_future().get(), std::make_tuple(1u, 62u, false));

  // A token by polling: not ready, then ready.
  host_.sync->answerNext(
      {CollabSync::response(1),
       CollabSync::response(
           0, {{"documentIdentifier", "kiv-1"}, {"accessToken", "tok-secret-9876"}, {"expiresIn", "3600"}})});
  std::promise<std::tuple<std::optional<std::string>, std::optional<std::string>, bool>> token;
  document->fetchCollaborationToken([&](auto fpId, auto, auto accessToken, auto expiration, auto failure) {
    token.set_value({fpId, accessToken, expiration.has_value() && !failure});
  });
  // Taken out into a variable because a promise gives its future once, and here it is needed for
  // both the bounded wait and the value.
  auto answered = token.get_future();
  ASSERT_EQ(answered.wait_for(kiv::test::kWaitTimeout), std::future_status::ready);
  EXPECT_EQ(answered.get(), std::make_tuple(std::optional<std::string>("com.kiv.drive"),
                                            std::optional<std::string>("tok-secret-9876"), true));
  // Two polls: code 1 made the caller ask again, and code 0 with the token ended it.
  EXPECT_EQ(host_.sync->seen("getResponse").size(), 2u);
  EXPECT_FALSE(host_.log.contains("tok-secret"));

  // Offline: -1009 without a call to the sync application.
  test::CollabHost::setNetwork("offline");
  const auto callsBefore = host_.sync->seen("").size();
  std::promise<std::optional<xpc::Error>> revision;
  document->fetchLatestRevision([&](std::optional<xpc::Error> failure) { revision.set_value(failure); });
  const auto offline = revision.get_future().get();
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->domain, "NSURLErrorDomain");
  EXPECT_EQ(offline->code, -1009);
  EXPECT_EQ(host_.sync->seen("").size(), callsBefore);
}

TEST_F(IWorkServiceTest, EndpointsShareTheDocumentAndEndWithTheirConnection) {
  {
    std::lock_guard<std::mutex> lock(host_.sync->mutex);
    host_.sync->fileInfoMap = {{"kivId", "kiv-1"}};
  }
  // The concrete type has the overload without an error argument, which returns the endpoint
  // itself.
  const auto source = std::dynamic_pointer_cast<IWorkServiceSource>(manager_->serviceSource("41"));
  ASSERT_TRUE(source);
  const auto first = source->makeListenerEndpoint();
  const auto second = source->makeListenerEndpoint();
  EXPECT_NE(first.text(), second.text());
  EXPECT_EQ(mapped(), 2u);
  EXPECT_EQ(host_.sync->seen("getFileInfo").size(), 1u);  // one document, asked for once

  const auto document = connect(first.text());
  std::promise<void> answered;
  document->fetchFileProviderIdentifier([&](auto, auto) { answered.set_value(); });
  // The reply shows that the connection is in use before it is cut.
  answered.get_future().wait();
  connections_.front()->invalidate();
  // Ending the first endpoint's connection takes away its listener alone, so the count goes from 2
  // to 1. It is polled because the removal need not be finished when invalidate() returns.
  EXPECT_TRUE(kiv::test::waitUntil([&] { return mapped() == 1u; }));

  // Offline, a document not asked for before gives no endpoint and -1004.
  test::CollabHost::setNetwork("offline");
  std::optional<kp::fileprovider::Error> error;
  // The source itself is still given while offline; the refusal comes when an endpoint is asked
  // for.
  EXPECT_FALSE(manager_->serviceSource("40")->makeListenerEndpoint(error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "NSFileProviderErrorDomain");
  EXPECT_EQ(error->code, -1004);
}

}  // namespace
}  // namespace kiv::extension
