/*
 * Checks the co-authoring answers in two steps: first the translation of a mapping answer by
 * itself, then the service and the office manager against a test host with a scripted sync
 * application. That application records the calls it gets, which shows what inode was asked about
 * and that bad identifiers led to no call. Its answers are set under its mutex, since calls may be
 * served on another thread. Stopping it comes last in a test, to cover the failure of the
 * connection.
 */
#include "FileProviderExt/Services/Office/officeservice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileProviderExt/IWorkUtils/iworktestsupport.h"
#include "FileProviderExt/Services/servicesmanager.h"

namespace kiv::extension {
namespace {

kp::Value byte(std::uint8_t b) {
  return kp::Data{{b}};
}

AjaxMapFileResponse fullResponse() {
  AjaxMapFileResponse r;
  r.__set_statusCode(0);
  r.__set_syncClientId("client-1");
  r.__set_sessionId("session-ABCD");
  r.__set_wopiUrl("https://wopi.example/files/1");
  // The length is passed explicitly: built from the literal alone, the string would end at the
  // zero byte and hold two bytes instead of four.
  r.__set_checksum(std::string("\x01\x02\x00\xff", 4));
  r.__set_checksumAlgorithm("sha256");
  r.__set_wopiUserId("wopi-user-EFGH");
  r.__set_wopiServiceId("svc");
  return r;
}

TEST(CoauthoringProperties, FromTheMappingAnswer) {
  const kp::Dict full = {{"supportsCoauth", byte(1)},        {"syncClientId", "client-1"},
                         {"sessionId", "session-ABCD"},      {"wopiSrc", "https://wopi.example/files/1"},
                         {"hash", kp::Data{{1, 2, 0, 255}}}, {"hashAlgorithm", "sha256"},
                         {"wopiUserId", "wopi-user-EFGH"},   {"wopiServiceId", "svc"}};
  EXPECT_EQ(coauthoringProperties(fullResponse()), full);

  // The optional fields are left unset, so their keys must be missing, not empty. Status 3 turns
  // the support byte to 0 but keeps both identifiers.
  AjaxMapFileResponse minimal;
  minimal.__set_statusCode(3);
  minimal.__set_syncClientId("client-1");
  minimal.__set_sessionId("s");
  EXPECT_EQ(coauthoringProperties(minimal),
            (kp::Dict{{"supportsCoauth", byte(0)}, {"syncClientId", "client-1"}, {"sessionId", "s"}}));
  EXPECT_EQ(coauthoringFailureProperties(), (kp::Dict{{"supportsCoauth", byte(0)}}));
}

TEST(OfficeService, AsksTheSyncApplicationForItsOwnItem) {
  test::CollabHost host;
  {
    std::lock_guard<std::mutex> lock(host.sync->mutex);
    host.sync->ajaxMap = fullResponse();
  }
  OfficeService service(host.ipcManager, "40");
  kp::Dict reply;
  int replies = 0;
  service.retrieveProperties(std::nullopt, [&](kp::Dict properties) {
    reply = std::move(properties);
    ++replies;
  });
  // The reply has to run once and before retrieveProperties returns, as nothing here waits for it.
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(reply, coauthoringProperties(fullResponse()));
  EXPECT_EQ(host.sync->seen("ajaxMapFile"), (std::vector<std::string>{"ajaxMapFile 40"}));
  EXPECT_TRUE(host.log.contains("retrieveProperties atItem: nil"));
  // The log may show the end of the session identifier, "---ABCD", but neither whole identifier.
  EXPECT_TRUE(host.log.contains("---ABCD"));
  EXPECT_FALSE(host.log.contains("session-ABCD") || host.log.contains("wopi-user-EFGH"));

  // An identifier that is no inode number, and a sync application that is gone.
  EXPECT_EQ(
      OfficeService(host.ipcManager, kp::fileprovider::kWorkingSetContainerItemIdentifier).properties("x"),
      coauthoringFailureProperties());
  // The same service answered in full above, so the failure now comes from the lost application
  // and not from the item.
  host.stopSync();
  EXPECT_EQ(service.properties("file:///x"), coauthoringFailureProperties());
}

TEST(OfficeManager, CoauthoringOnlyWhenTheCheckAnswersZero) {
  test::CollabHost host;
  OfficeManager office(host.ipcManager);
  // Negative codes count as a refusal too, not just positive ones.
  const std::pair<int32_t, bool> codes[] = {{0, true}, {1, false}, {-3, false}};
  for (const auto& [code, supported] : codes) {
    {
      std::lock_guard<std::mutex> lock(host.sync->mutex);
      host.sync->ajaxCheckCode = code;
    }
    EXPECT_EQ(office.isCoauthoringSupported("40"), supported) << code;
  }
  EXPECT_FALSE(office.isCoauthoringSupported(kp::fileprovider::kWorkingSetContainerItemIdentifier));
  // This is 2^64 - 1, which fits an unsigned inode number but not the signed value that the call
  // takes.
  EXPECT_FALSE(office.isCoauthoringSupported("18446744073709551615"));  // beyond the signed range
  // Three calls for the three codes: the two bad identifiers were turned down before anything was
  // sent.
  EXPECT_EQ(host.sync->seen("ajaxCheckFile").size(), 3u);
  host.stopSync();
  EXPECT_FALSE(office.isCoauthoringSupported("40"));
}

}  // namespace
}  // namespace kiv::extension
