/*
 * Checks the three TLS trust functions: chain evaluation from a table of cases, the anchors file
 * under changing modes, and the issuer query against live loopback servers. The first two share
 * the root certificate made by root(), whose PEM text serves as the anchors. The file test starts
 * from an accepted state and spoils one property at a time, so its steps depend on their order.
 */
#include "platform/security/tlstrust.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/paths.h"
#include "testing/fixtures/testca.h"
#include "testing/fixtures/tlsserver.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::security {
namespace {

namespace fs = std::filesystem;
using kiv::test::makeCertificate;
using kiv::test::TestCertificate;

// Made on first use and then shared, so that leaves signed in different tests chain to the same
// root.
const TestCertificate& root() {
  static const auto made =
      makeCertificate({.commonName = "Kiv Test TLS Root", .isCa = true, .keyIndex = 0}, nullptr);
  return made;
}

TEST(TlsTrust, AServerIsTrustedOnlyForItsOwnNameThroughAnAddedAnchor) {
  const auto other = makeCertificate({.commonName = "Other Root", .isCa = true, .keyIndex = 3}, nullptr);
  const auto intermediate =
      makeCertificate({.commonName = "Kiv Test TLS Intermediate", .isCa = true, .keyIndex = 1}, &root());
  // A server leaf that differs only in its alternative name, issuer and end of validity; a
  // negative `until` gives one that has already expired.
  const auto named = [&](const std::string& san, const TestCertificate& issuer,
                         std::chrono::hours until = std::chrono::hours(24)) {
    return makeCertificate(
        {.commonName = "server", .validUntil = until, .keyIndex = 2, .subjectAltName = san}, &issuer);
  };
  const auto loopback = kiv::test::makeLoopbackServerCertificate(root(), 2);
  const auto viaIntermediate = named("DNS:signin.example.test", intermediate);
  // The entry is the prefix "IP:" followed by the address "::1".
  const auto v6 = named("IP:::1", root());
  // Only the root is an anchor, so the intermediate must arrive in the server's chain. The cases
  // with and without it rely on that.
  const std::string anchors = kiv::test::derToPem(root().der);
  // `what` names the case in a failure message; `trusted` is the expected verdict.
  struct Case {
    const char* what;
    std::vector<std::string> chain;
    std::string host;
    std::string anchors;
    bool trusted;
  } cases[] = {
      {"its own address", {loopback.der}, "127.0.0.1", anchors, true},
      {"another address", {loopback.der}, "127.0.0.2", anchors, false},
      {"a name it does not carry", {loopback.der}, "localhost", anchors, false},
      {"through the intermediate it sends",
       {viaIntermediate.der, intermediate.der},
       "signin.example.test",
       anchors,
       true},
      {"without the intermediate", {viaIntermediate.der}, "signin.example.test", anchors, false},
      {"a bracketed IPv6 address", {v6.der}, "[::1]", anchors, true},
      {"another root", {named("IP:127.0.0.1", other).der}, "127.0.0.1", anchors, false},
      {"a chain that brings its own root",
       {named("IP:127.0.0.1", other).der, other.der},
       "127.0.0.1",
       anchors,
       false},
      {"expired", {named("IP:127.0.0.1", root(), std::chrono::hours(-1)).der}, "127.0.0.1", anchors, false},
      {"no anchors", {loopback.der}, "127.0.0.1", "", false},
      {"no certificate", {}, "127.0.0.1", anchors, false},
      {"bytes that are no certificate", {"junk"}, "127.0.0.1", anchors, false},
  };
  for (const auto& c : cases) {
    const auto result = evaluateServerTrust(c.chain, c.host, c.anchors);
    EXPECT_EQ(result.trusted, c.trusted) << c.what << ": " << result.error;
    // The error text must be empty exactly when the chain is trusted, so a refusal without a
    // reason fails too.
    EXPECT_EQ(result.error.empty(), c.trusted) << c.what;
  }
}

// Each refusal is reached from a state that was accepted, by changing the file's mode, the
// folder's mode, or the kind of file.
TEST(TlsTrust, TheAnchorsFileCountsOnlyWhenNoOneElseCouldHaveWrittenIt) {
  kiv::test::ScopedHome home;
  const fs::path file = sysPath(kTlsAnchorsFile);
  EXPECT_FALSE(tlsAnchorsPem()) << "nothing is added unless the file is there";
  fs::create_directories(file.parent_path());
  // Modes are set outright here and below, as the umask would otherwise decide whether the group
  // may write.
  fs::permissions(file.parent_path(), fs::perms(0755));
  const std::string pem = kiv::test::derToPem(root().der);
  std::ofstream(file) << pem;
  fs::permissions(file, fs::perms(0644));
  EXPECT_EQ(tlsAnchorsPem(), pem);

  // 0664 adds just the group's write bit to the accepted 0644.
  fs::permissions(file, fs::perms(0664));
  EXPECT_FALSE(tlsAnchorsPem()) << "writable by its group";
  // Back to the accepted mode, so that the folder alone causes the next refusal.
  fs::permissions(file, fs::perms(0644));
  fs::permissions(file.parent_path(), fs::perms(0777));
  EXPECT_FALSE(tlsAnchorsPem()) << "in a folder others may write to";
  fs::permissions(file.parent_path(), fs::perms(0755));

  // The link leads to the same PEM text and the folder is back at 0755, so the content cannot be
  // the reason for the refusal.
  const fs::path elsewhere = home.home() / "anchors.pem";
  std::ofstream(elsewhere) << pem;
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  EXPECT_FALSE(tlsAnchorsPem()) << "a link";
}

// Covers the three outcomes of the query: a list with a name, an empty list, and no answer.
TEST(TlsTrust, AServerNamesTheIssuersItAcceptsForClientCertificates) {
  kiv::test::TempDir dir;
  const auto clientCa =
      makeCertificate({.commonName = "Corporate Client CA", .isCa = true, .keyIndex = 3}, nullptr);
  kiv::test::TlsServer server(dir / "server",
                              {.certificate = kiv::test::makeLoopbackServerCertificate(root()),
                               .clientCertificateAuthority = clientCa});
  // An environment where the server cannot run skips the test instead of failing it.
  if (!server.started()) {
    GTEST_SKIP() << "the loopback server did not start: " << server.error();
  }
  // Never presented to the server: alice only supplies the expected bytes, her issuer being the
  // authority the server should name.
  const auto alice = makeCertificate({.commonName = "alice", .keyIndex = 2}, &clientCa);
  const auto issuers = acceptableClientCertificateIssuers("127.0.0.1", server.clientCertificatePort(),
                                                          std::chrono::seconds(20));
  ASSERT_TRUE(issuers);
  // Exactly one name, since the server was given a single client authority.
  ASSERT_EQ(issuers->size(), 1u);
  EXPECT_EQ(issuers->front(), Certificate::fromDER(alice.der)->issuerDER());

  // A server that asks for no certificate names none; one that never answers, nothing at all.
  EXPECT_EQ(acceptableClientCertificateIssuers("127.0.0.1", server.port(), std::chrono::seconds(20)),
            std::vector<std::string>{});
  // Nothing answers the handshake here, so the query runs into its time limit; 300 milliseconds
  // keep that wait short.
  const kiv::test::SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  EXPECT_FALSE(
      acceptableClientCertificateIssuers("127.0.0.1", silent.port(), std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace kiv::platform::security
