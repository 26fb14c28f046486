#include "tarnel/ipc/fpe/enumerationsizecheck.h"

#include <gtest/gtest.h>

#include <functional>

#include "tarnel/ipc/fpe/fpepeertestsupport.h"
#include "tarnel/ipc/fpe/fpesenderimpl.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"

namespace kiv {
namespace {

using test::ExtensionClient;
using test::ExtensionContainer;
using test::ExtensionStandIn;

TEST(EnumerationSizeCheck, SizesOfZeroOrBelowAreAnsweredWithTheErrorOfTheirKind) {
  ExtensionContainer container;
  ExtensionStandIn extension;
  ASSERT_TRUE(extension.listening()) << extension.transcript();
  ExitSignal exitSignal;
  FpeSenderImpl sender(exitSignal);
  ExtensionClient client(container.extensionSocket());
  // The sender needs its client before the first check, since refusals are observed as calls
  // arriving at the extension.
  sender.addClientAndThriftSender(client.client, client.channel.transport);

  // Pairs a check with the method name its refusal must arrive under, so one loop can cover both
  // request types.
  struct Kind {
    const char* error;
    std::function<bool(std::int64_t)> check;
  };
  const auto request = [](std::int64_t size) {
    EnumerationRequest r;
    r.folderInodeId = 7;
    r.pageMarker = 1;
    r.suggestedPageSize = size;
    r.enumeratorIdentifier = "e";
    return r;
  };
  const auto changeRequest = [](std::int64_t size) {
    ChangeEnumerationRequest r;
    r.folderInodeId = 7;
    r.syncAnchor = 3;
    r.suggestedBatchSize = size;
    r.enumeratorIdentifier = "e";
    return r;
  };
  const Kind kinds[] = {
      {"reportFolderEnumerationError",
       [&](std::int64_t size) { return acceptFolderEnumerationRequest(request(size), sender); }},
      {"reportWorkingSetEnumerationError",
       [&](std::int64_t size) { return acceptWorkingSetEnumerationRequest(request(size), sender); }},
      {"reportFolderChangeEnumerationError",
       [&](std::int64_t size) { return acceptFolderChangeEnumerationRequest(changeRequest(size), sender); }},
      {"reportWorkingSetChangeEnumerationError",
       [&](std::int64_t size) {
         return acceptWorkingSetChangeEnumerationRequest(changeRequest(size), sender);
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.error);
    EXPECT_TRUE(kind.check(1));
    EXPECT_FALSE(kind.check(0));
    EXPECT_FALSE(kind.check(-5));
    sender.releaseKnownFolders();  // marks the end
    // Sizes 0 and -5 give one report each and the marker is the third call. A report for size 1
    // would come first and push the marker out of these three, so the comparison also proves that
    // an accepted size sends nothing.
    const auto calls = extension.nextCalls(3);
    ASSERT_EQ(ExtensionStandIn::methodsOf(calls),
              (std::vector<std::string>{kind.error, kind.error, "releaseKnownFolders"}))
        << extension.transcript();
    const auto& refused = calls[0]["args"]["enumerationRequest"];
    EXPECT_EQ(refused["folderInodeId"], 7);
    EXPECT_EQ(refused["enumeratorIdentifier"], "e");
    // The change enumeration reports have no error code, so it is compared just for the kinds that
    // send one.
    if (calls[0]["args"].contains("errorCode")) {
      EXPECT_EQ(calls[0]["args"]["errorCode"], "UNKNOWN");
    }
  }
}

}  // namespace
}  // namespace kiv
