// Helpers for tests that install packages: signed test packages and the installer stand-in put
// at its system path under the test's platform root.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/foundation/paths.h"
#include "platform/process/process.h"
#include "platform/xar/writer.h"
#include "platform/xar/xartestsupport.h"
#include "testing/fixtures/testca.h"
#include "testing/support/testsupport.h"

namespace kiv::test {

struct TestPackage {
  // Archive path below payload/ → contents; files are 0755.
  std::map<std::string, std::string> payload;
  // "preinstall", "postinstall" → script text.
  std::map<std::string, std::string> scripts;
  // Signed with `signer`'s leaf key and carrying `certificates` (the signer's chain when empty);
  // unsigned when signer is null.
  const TestChain* signer = nullptr;
  std::vector<std::string> certificates;
};

inline void writeTestPackage(const TestPackage& package, const std::filesystem::path& output) {
  kiv::platform::xar::Writer writer;
  writer.addDirectory("payload");
  for (const auto& [path, contents] : package.payload) {
    writer.addBytes("payload/" + path, contents, 0755);
  }
  for (const auto& [name, text] : package.scripts) {
    writer.addBytes("scripts/" + name, text, 0755);
  }
  if (package.signer != nullptr) {
    writer.setSigner({package.signer->leaf.privateKeyPem,
                      package.certificates.empty() ? package.signer->derLeafFirst() : package.certificates});
  }
  writer.write(output);
}

// Puts the installer stand-in at sysPath("/usr/sbin/installer").
inline void installInstallerStandIn() {
  const auto path = kiv::platform::sysPath("/usr/sbin/installer");
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  std::filesystem::create_symlink(builtProgram("kiv-installer"), path);
}

// Puts the user tools' stand-in at sysPath("/usr/bin/{pluginkit,defaults,security}").
inline void installUserToolStandIns() {
  for (const char* tool : {"pluginkit", "defaults", "security"}) {
    const auto path = kiv::platform::sysPath(std::string("/usr/bin/") + tool);
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    std::filesystem::create_symlink(builtProgram("kiv-usertool"), path);
  }
}

// Puts every system tool's stand-in at its path below the test's platform root
// (kiv-platform-install).
inline void installPlatformTools() {
  const auto ran = kiv::platform::process::runTool(builtProgram("kiv-platform-install").string(),
                                                   {kiv::platform::sysPath("/").string()}, false);
  if (ran.status != 0) {
    throw std::runtime_error("kiv-platform-install failed: " + ran.output);
  }
}

}  // namespace kiv::test
