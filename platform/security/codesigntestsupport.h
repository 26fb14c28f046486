// For tests only: programs signed by the test chain, as the peers of a privileged service and the
// bundles of an uninstaller see them.
#pragma once

#include <filesystem>
#include <string>

#include "platform/foundation/paths.h"
#include "platform/security/code.h"
#include "testing/fixtures/testca.h"

namespace kiv::test {

// The test chain whose leaf carries the team (the maker's by default) as its organisational
// unit, made with the keys from keyBase on.
inline TestChain makeCodeSigningChain(const std::string& team = kTestTeamId, int keyBase = 0) {
  TestChain chain = makeTestChain("Developer ID Application: Kiv (" + team + ")", keyBase);
  if (team != kTestTeamId) {
    chain.leaf = makeCertificate({.commonName = "Developer ID Application: Other (" + team + ")",
                                  .keyIndex = keyBase + 2,
                                  .organizationalUnit = team},
                                 &chain.intermediate);
  }
  return chain;
}

// Signs the program (a bundle or an executable) with the chain's leaf, for the chain's team unless
// another is named.
inline void signProgram(const std::filesystem::path& path, const std::string& identifier,
                        const TestChain& chain, const std::string& team = kTestTeamId) {
  kiv::platform::security::signCode(path.string(), identifier, team,
                                    {chain.leaf.privateKeyPem, chain.derLeafFirst()});
}

// Copies a built or system program to `to` (made executable), without its signature.
inline std::filesystem::path copyProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(std::filesystem::canonical(from), to,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms(0755));
  return to;
}

}  // namespace kiv::test
