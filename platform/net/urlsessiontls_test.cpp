// https against a loopback TLS server (another implementation than our client's) whose certificate
// only the platform's TLS anchors file vouches for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/foundation/paths.h"
#include "platform/net/urlsession.h"
#include "testing/fixtures/testca.h"
#include "testing/fixtures/tlsserver.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::net {
namespace {

namespace fs = std::filesystem;

// Two loads of one URL through one session are compared: the first must be refused and the second
// must succeed, with the anchors file written in between.
TEST(UrlSessionTls, TrustsTheServerOnlyThroughTheAnchorsFile) {
  kiv::test::ScopedHome home;
  kiv::test::TempDir dir;
  // The server's certificate is made from this root, whose DER form goes into the anchors file
  // below.
  const auto root =
      kiv::test::makeCertificate({.commonName = "Kiv Test TLS Root", .isCa = true, .keyIndex = 0}, nullptr);
  fs::create_directories(dir / "www");
  std::ofstream(dir / "www/manifest.json") << "{\"mac\":{}}";
  kiv::test::TlsServer tls(dir / "server", {.certificate = kiv::test::makeLoopbackServerCertificate(root),
                                            .staticFolder = dir / "www"});
  ASSERT_TRUE(tls.started()) << tls.error();

  const auto queue = dispatch::Queue::serial("tls-test");
  UrlSession session({}, queue);
  const auto load = [&](const std::string& url) {
    std::promise<std::pair<std::string, std::int64_t>> done;
    auto task = session.dataTask({url, {}}, [&](std::string body, auto, std::optional<UrlError> error) {
      // A load without an error is reported as code 0, so the second element alone tells success
      // from refusal.
      done.set_value({body, error ? error->code : 0});
    });
    task->resume();
    // Blocks until the completion handler has set the result; the handler holds `done` by
    // reference, so this frame must last until then.
    return done.get_future().get();
  };
  // The system's authorities do not know this server.
  EXPECT_EQ(load(tls.url("/manifest.json")).second, kUrlErrorServerCertificateUntrusted);
  // The session has already refused the server once; the anchors must still take effect for its
  // next load.
  fs::create_directories(sysPath("/etc/kiv"));
  std::ofstream(sysPath("/etc/kiv/tls-anchors.pem")) << kiv::test::derToPem(root.der);
  const auto [body, code] = load(tls.url("/manifest.json"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(body, "{\"mac\":{}}");
}

}  // namespace
}  // namespace kiv::platform::net
