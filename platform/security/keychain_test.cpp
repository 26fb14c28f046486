/*
 * Checks the identity search and the certificate listing of the keychain against folders that each
 * test fills itself. makeCertificate signs leaves with one of two authorities, and the tests write
 * them beneath folder() while a ScopedHome declared at the top of the test is alive. Results are
 * reduced to common names, in the order returned, so a comparison checks both the selection and
 * its order.
 */
#include "platform/security/keychain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fixtures/testca.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::security::keychain {
namespace {

namespace fs = std::filesystem;
using kiv::test::makeCertificate;

// Two authorities with different names and keys, so that a search by issuer has something to tell
// apart.
struct Authorities {
  kiv::test::TestCertificate corporate =
      makeCertificate({.commonName = "Corporate Client CA", .isCa = true, .keyIndex = 0}, nullptr);
  kiv::test::TestCertificate other =
      makeCertificate({.commonName = "Other CA", .isCa = true, .keyIndex = 1}, nullptr);
  std::string issuerName(const kiv::test::TestCertificate& ca) const {
    // A certificate's issuer name is its issuer's subject: read it back from a leaf it signed.
    const auto leaf = makeCertificate({.commonName = "probe", .keyIndex = 2}, &ca);
    // The name comes back DER-encoded, the form in which identities() is given its issuers.
    return Certificate::fromDER(leaf.der)->issuerDER();
  }
};

// Keeps the order of the search. A certificate without a readable common name shows up as "?"
// rather than vanishing from the comparison.
std::vector<std::string> commonNames(const IdentitySearch& search) {
  std::vector<std::string> names;
  for (const auto& identity : search.identities) {
    names.push_back(identity->certificate()->commonName().value_or("?"));
  }
  return names;
}

// Six entries, a- to f-: alice is the one that passes everything, and the others each differ from
// her in one respect, so a wrong extra name in a result points at the check that let it through.
TEST(Keychain, FindsOnlyOwnPrivateValidIdentitiesOfTheAskedIssuers) {
  kiv::test::ScopedHome home;
  const Authorities ca;
  // Taken once, so that the queries below judge validity at the same moment or at a fixed distance
  // from it.
  const auto now = std::chrono::system_clock::now();
  const fs::path keychain = folder();
  kiv::test::writeKeychainIdentity(keychain, "a-alice",
                                   makeCertificate({.commonName = "alice", .keyIndex = 2}, &ca.corporate));
  kiv::test::writeKeychainIdentity(keychain, "b-bob",
                                   makeCertificate({.commonName = "bob", .keyIndex = 3}, &ca.other));
  kiv::test::writeKeychainIdentity(keychain, "c-expired",
                                   makeCertificate({.commonName = "expired",
                                                    .validFrom = std::chrono::hours(-48),
                                                    .validUntil = std::chrono::hours(-1),
                                                    .keyIndex = 2},
                                                   &ca.corporate));
  // Others may read it: not taken as a secret of ours.
  kiv::test::writeKeychainIdentity(keychain, "d-readable",
                                   makeCertificate({.commonName = "readable", .keyIndex = 2}, &ca.corporate),
                                   0644);
  // A certificate with somebody else's key.
  auto mismatched = makeCertificate({.commonName = "mismatched", .keyIndex = 2}, &ca.corporate);
  // The certificate carries key 2 while the stored private key is key 3.
  mismatched.privateKeyPem = makeCertificate({.commonName = "x", .keyIndex = 3}, nullptr).privateKeyPem;
  kiv::test::writeKeychainIdentity(keychain, "e-mismatched", mismatched);
  // A link to an identity is not followed.
  fs::create_symlink(keychain / "identities/a-alice.pem", keychain / "identities/f-link.pem");

  // If the link were followed, alice would be listed twice; bob is left out by his issuer alone.
  const auto corporate = identities({ca.issuerName(ca.corporate)}, now);
  EXPECT_EQ(corporate.status, kSuccess);
  EXPECT_EQ(commonNames(corporate), std::vector<std::string>{"alice"});
  // Stops the test here on a wrong size, since the next lines index the first element.
  ASSERT_EQ(corporate.identities.size(), 1u);
  EXPECT_NE(corporate.identities[0]->pem().find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(corporate.identities[0]->description(), "<SecIdentity a-alice.pem>");

  // The issuers are passed with bob's first, yet alice leads: the result does not follow the order
  // of the question.
  EXPECT_EQ(commonNames(identities({ca.issuerName(ca.other), ca.issuerName(ca.corporate)}, now)),
            (std::vector<std::string>{"alice", "bob"}));
  // The issuer that gave bob a moment ago gives nobody 400 days later, because validity is judged
  // at the time passed in.
  const auto none = identities({ca.issuerName(ca.other)}, now + std::chrono::hours(24 * 400));
  EXPECT_EQ(none.status, kItemNotFound);
  EXPECT_TRUE(none.identities.empty());
  // An issuer that is no encoded name just matches nothing; it gets no status of its own.
  EXPECT_EQ(identities({"not a name"}, now).status, kItemNotFound);

  // A keychain folder others may write to counts for nothing.
  fs::permissions(keychain / "identities", fs::perms::owner_all | fs::perms::others_write);
  // This very query found alice above; only the mode of the folder has changed.
  EXPECT_EQ(identities({ca.issuerName(ca.corporate)}, now).status, kItemNotFound);
}

TEST(Keychain, CertificatesComeFromBothFoldersUpToTheLimit) {
  kiv::test::ScopedHome home;
  const Authorities ca;
  fs::create_directories(folder() / "certificates");
  // Set outright because create_directories leaves the mode to the umask.
  fs::permissions(folder() / "certificates", fs::perms::owner_all);
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // certificates() reads it.
  std::ofstream(folder() / "certificates/one.der")
      << makeCertificate({.commonName = "one", .keyIndex = 2}, &ca.other).der;
  std::ofstream(folder() / "certificates/two.pem")
      << kiv::test::derToPem(makeCertificate({.commonName = "two", .keyIndex = 2}, &ca.other).der);
  // Must be passed over without ending the listing: two and three are still expected.
  std::ofstream(folder() / "certificates/junk.pem") << "not a certificate";
  kiv::test::writeKeychainIdentity(folder(), "three",
                                   makeCertificate({.commonName = "three", .keyIndex = 2}, &ca.other));

  std::vector<std::string> names;
  // The limit of 10 is above the three readable certificates, so this shows the full order: the
  // certificates folder first, then the identity.
  for (const auto& certificate : certificates(10)) {
    names.push_back(certificate->commonName().value_or("?"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
  // Three are available, so the size of 2 can only come from the limit.
  EXPECT_EQ(certificates(2).size(), 2u);
  const auto serial = certificates(1)[0]->serialNumber();
  ASSERT_TRUE(serial);
  EXPECT_FALSE(serial->empty());
}

}  // namespace
}  // namespace kiv::platform::security::keychain
