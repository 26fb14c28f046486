/*
 * Exercises certificate parsing and chain evaluation with certificates that the test CA helpers
 * make on the spot. A fixture installs the test chain's anchors before each test, with one leaf's
 * serial number listed as revoked. The table test then keeps the folder as it is and varies the
 * chain, while the folder test keeps one good chain and varies the folder. The chain and the
 * revoked leaf are function-local statics shared by the tests, so the certificates under test
 * match the anchors that each SetUp() installs.
 */
#include "platform/security/trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/paths.h"
#include "testing/fixtures/testca.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::security {
namespace {

namespace fs = std::filesystem;
using kiv::test::CertificateSpec;
using kiv::test::makeCertificate;
using kiv::test::TestCertificate;

// Keeps the order given, which matters because evaluateTrust() takes the first certificate as the
// leaf. Bytes that do not parse would leave a null pointer in the chain, so callers pass
// well-formed certificates.
std::vector<std::shared_ptr<Certificate>> certificates(const std::vector<std::string>& ders) {
  std::vector<std::shared_ptr<Certificate>> out;
  for (const auto& der : ders) {
    out.push_back(Certificate::fromDER(der));
  }
  return out;
}

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sysPath("/etc/kiv"));
    kiv::test::installAnchors(chain(), sysPath(kAnchorsFolder), {revoked().serial});
  }
  static const kiv::test::TestChain& chain() {
    static const auto made = kiv::test::makeTestChain();
    return made;
  }
  // Overwrites the spec's key index, so whatever a caller puts there has no effect. The issuer is
  // the test intermediate unless a case names another.
  static TestCertificate leaf(CertificateSpec spec, const TestCertificate& issuer = chain().intermediate) {
    spec.keyIndex = 2;
    return makeCertificate(spec, &issuer);
  }
  // Made once, so the serial that SetUp() lists is the serial of the very certificate the table
  // presents. It has the same common name as the ordinary leaf, which leaves the serial to tell
  // the two apart.
  static const TestCertificate& revoked() {
    static const auto made = leaf({.commonName = kiv::test::kTestLeafCommonName});
    return made;
  }
  kiv::test::ScopedHome home_;
};

TEST_F(TrustTest, OnlyAChainToThePinnedAnchorIsTrusted) {
  const auto& c = chain();
  // Repeats the leaf's common name under another CA, so an evaluation that matched by name alone
  // would accept it.
  const auto other = kiv::test::makeTestChain(kiv::test::kTestLeafCommonName, 3);
  const auto expired =
      leaf({.commonName = "x", .validFrom = std::chrono::hours(-48), .validUntil = std::chrono::hours(-1)});
  const auto early =
      leaf({.commonName = "x", .validFrom = std::chrono::hours(2), .validUntil = std::chrono::hours(48)});
  // Issued by an end-entity certificate: the links fit all the way up to the root, and what must
  // refuse it is that its issuer is no CA.
  const auto byLeaf = leaf({.commonName = "x"}, c.leaf);
  struct Case {
    std::string name;
    std::vector<std::string> chain;
    bool trusted;
    // Cases that omit the policies run with both. The one case that overrides them shows that the
    // revoked leaf is otherwise valid.
    std::vector<TrustPolicy> policies = {TrustPolicy::basicX509, TrustPolicy::revocation};
  };
  const std::vector<Case> cases = {
      {"valid", c.derLeafFirst(), true},
      {"without the root", {c.leaf.der, c.intermediate.der}, true},
      {"without the intermediate", {c.leaf.der, c.root.der}, false},
      {"another CA of the same names", other.derLeafFirst(), false},
      {"the other CA's leaf under our chain", {other.leaf.der, c.intermediate.der, c.root.der}, false},
      {"expired leaf", {expired.der, c.intermediate.der, c.root.der}, false},
      {"leaf not yet valid", {early.der, c.intermediate.der, c.root.der}, false},
      {"revoked leaf", {revoked().der, c.intermediate.der, c.root.der}, false},
      {"revoked leaf, no revocation policy",
       {revoked().der, c.intermediate.der, c.root.der},
       true,
       {TrustPolicy::basicX509}},
      {"issued by a leaf", {byLeaf.der, c.leaf.der, c.intermediate.der, c.root.der}, false},
      {"the anchor alone", {c.root.der}, true},
  };
  for (const auto& k : cases) {
    const auto result = evaluateTrust(certificates(k.chain), k.policies);
    EXPECT_EQ(result.trusted, k.trusted) << k.name << ": " << result.error;
    // The error text must be empty exactly when the chain is trusted, so a refusal without a
    // reason fails too.
    EXPECT_EQ(result.error.empty(), k.trusted) << k.name;
  }
  // The evaluation time decides validity.
  EXPECT_FALSE(evaluateTrust(certificates(c.derLeafFirst()), {TrustPolicy::basicX509},
                             std::chrono::system_clock::now() + std::chrono::hours(24 * 400))
                   .trusted);
}

TEST_F(TrustTest, AnAnchorsFolderOthersMayWriteCountsForNothing) {
  const auto chainCerts = certificates(chain().derLeafFirst());
  const auto folder = sysPath(kAnchorsFolder);
  // Shows that chain and folder are good to begin with, so the refusals below come from the
  // changes to the folder.
  ASSERT_TRUE(evaluateTrust(chainCerts, {TrustPolicy::basicX509}).trusted);
  fs::permissions(folder, fs::perms(0777));
  EXPECT_FALSE(evaluateTrust(chainCerts, {TrustPolicy::basicX509}).trusted);
  // Takes the write permission away again, so that the next refusal can be put down to the link
  // alone.
  fs::permissions(folder, fs::perms(0755));
  // Neither a link in place of the folder nor one inside it is followed.
  fs::rename(folder, folder.string() + ".real");
  fs::create_directory_symlink(folder.string() + ".real", folder);
  EXPECT_FALSE(evaluateTrust(chainCerts, {TrustPolicy::basicX509}).trusted);
  fs::remove(folder);
  fs::create_directories(folder);
  fs::create_symlink(folder.string() + ".real/root.pem", folder / "root.pem");
  EXPECT_FALSE(evaluateTrust(chainCerts, {TrustPolicy::basicX509}).trusted);
  fs::remove_all(folder);
  EXPECT_FALSE(evaluateTrust(chainCerts, {TrustPolicy::basicX509}).trusted);
  EXPECT_FALSE(evaluateTrust({}, {TrustPolicy::basicX509}).trusted);
}

TEST_F(TrustTest, CertificatesGiveTheirNames) {
  const auto leafCert = Certificate::fromDER(chain().leaf.der);
  ASSERT_TRUE(leafCert);
  EXPECT_EQ(leafCert->commonName(), kiv::test::kTestLeafCommonName);
  EXPECT_EQ(leafCert->organizationalUnit(), kiv::test::kTestTeamId);
  EXPECT_EQ(Certificate::fromDER(chain().root.der)->commonName(), kiv::test::kTestRootCommonName);
  EXPECT_FALSE(Certificate::fromDER(chain().root.der)->organizationalUnit());
  EXPECT_FALSE(Certificate::fromDER("<html>"));
  // One byte after a complete certificate is enough for a refusal: the input has to be consumed to
  // its end.
  EXPECT_FALSE(Certificate::fromDER(chain().leaf.der + "x"));
  EXPECT_FALSE(Certificate::fromDER(""));
}

}  // namespace
}  // namespace kiv::platform::security
