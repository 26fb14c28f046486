/*
 * Runs the installer as a separate program on packages built for the purpose, and judges it by its
 * exit status, its output and what appears under the system root. The fixture first installs the
 * test anchors, which also list one leaf as revoked, and the installer program itself. package()
 * then gives a sound package that a test alters in one respect. The package's scripts leave small
 * .ran files under the root, which show whether they ran and with which arguments.
 */
#include "platform/launchd/installer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/paths.h"
#include "platform/launchd/launchdtestsupport.h"
#include "platform/process/process.h"
#include "platform/security/trust.h"

namespace kiv::platform::launchd {
namespace {

namespace fs = std::filesystem;
using kiv::test::TestPackage;

class InstallerTest : public ::testing::Test {
 protected:
  // The revoked serial must be that of the leaf in revokedChain(), since the revoked case signs
  // with that very certificate.
  void SetUp() override {
    kiv::test::installAnchors(chain(), sysPath(security::kAnchorsFolder), {revoked().serial});
    kiv::test::installInstallerStandIn();
  }
  // Made once on first use and then shared, so the anchors and the packages refer to the same
  // certificates throughout the process. A package may therefore keep a pointer to the chain.
  static const kiv::test::TestChain& chain() {
    static const auto made = kiv::test::makeTestChain();
    return made;
  }
  // Carries the test leaf's common name but comes from a chain that is not installed as an anchor,
  // so the refusal cannot rest on the name.
  static const kiv::test::TestChain& otherChain() {
    static const auto made = kiv::test::makeTestChain(kiv::test::kTestLeafCommonName, 3);
    return made;
  }
  // A copy of the good chain with a new leaf from the same intermediate. It leads to the installed
  // anchors, which leaves revocation as the reason to refuse it.
  static const kiv::test::TestChain& revokedChain() {
    static const auto made = [] {
      auto c = chain();
      c.leaf = kiv::test::makeCertificate({.commonName = kiv::test::kTestLeafCommonName,
                                           .keyIndex = 2,
                                           .organizationalUnit = kiv::test::kTestTeamId},
                                          &c.intermediate);
      return c;
    }();
    return made;
  }
  static const kiv::test::TestCertificate& revoked() { return revokedChain().leaf; }

  // Returns a new value at each call, so a change made for one case does not reach the next.
  TestPackage package() {
    TestPackage p;
    p.payload = {{"Applications/Kiv.app/Contents/MacOS/Kiv", "#!/bin/sh\necho kiv\n"},
                 {"Library/LaunchDaemons/com.kiv.plist", "<plist/>"}};
    // The scripts write into their fourth argument, the root. The first records the argument count
    // and the package path, the second the install location and the volume.
    p.scripts = {{"preinstall", "#!/bin/sh\necho \"pre $# $1\" > \"$4/preinstall.ran\"\n"},
                 {"postinstall", "#!/bin/sh\necho \"post $2 $3\" > \"$4/postinstall.ran\"\necho done\n"}};
    p.signer = &chain();
    return p;
  }

  // A process of its own gives a real exit status and the printed messages, and the limit of 60
  // seconds keeps a hanging installer from blocking the tests.
  process::ToolResult install(const std::vector<std::string>& args) {
    return process::runTool("/usr/sbin/installer", args, false, std::chrono::seconds(60));
  }

  kiv::test::ScopedHome home_;
  kiv::test::TempDir dir_;
};

TEST_F(InstallerTest, InstallsASoundPackageAndRefusesTheRest) {
  // The status and the payload are stated apart because they can differ: after a failed
  // postinstall the run has failed, yet the payload is there.
  struct Case {
    std::string name;
    std::function<void(TestPackage&)> change;
    int status;
    bool payloadInstalled;
  };
  const std::vector<Case> cases = {
      {"sound", [](TestPackage&) {}, kInstallSucceeded, true},
      {"unsigned", [](TestPackage& p) { p.signer = nullptr; }, kInstallFailed, false},
      {"another CA", [](TestPackage& p) { p.signer = &otherChain(); }, kInstallFailed, false},
      {"certificates copied from another package",
       [](TestPackage& p) {
         // Signed with one chain's key while showing the certificates of the accepted chain. The
         // certificates alone would pass, so the signature has to be checked against them.
         p.signer = &otherChain();
         p.certificates = chain().derLeafFirst();
       },
       kInstallFailed, false},
      {"revoked leaf", [](TestPackage& p) { p.signer = &revokedChain(); }, kInstallFailed, false},
      {"refused by preinstall", [](TestPackage& p) { p.scripts["preinstall"] = "#!/bin/sh\nexit 3\n"; },
       kInstallFailed, false},
      {"failed postinstall", [](TestPackage& p) { p.scripts["postinstall"] = "#!/bin/sh\nexit 1\n"; },
       kInstallFailed, true},
  };
  const auto root = sysPath("/");
  for (const auto& c : cases) {
    // Clears what an earlier case left. Otherwise the payload of the sound case would still be
    // found and the refused cases would seem to have installed it.
    fs::remove_all(root / "Applications");
    fs::remove(root / "preinstall.ran");
    fs::remove(root / "postinstall.ran");
    auto p = package();
    c.change(p);
    const auto path = dir_ / "Kiv-2.10.0.pkg";
    kiv::test::writeTestPackage(p, path);
    const auto result = install({"-target", "LocalSystem", "-pkg", path.string()});
    // Without a started program the status below would say nothing about the package.
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.output;
    EXPECT_EQ(fs::exists(root / "Applications/Kiv.app/Contents/MacOS/Kiv"), c.payloadInstalled) << c.name;
  }
  // The last sound run's scripts saw the package, the install location, the volume and the root.
  auto p = package();
  kiv::test::writeTestPackage(p, dir_ / "Kiv-2.10.0.pkg");
  // Installs a sound package again, because the last case in the table replaced postinstall. The
  // options come in the other order here, which must make no difference.
  ASSERT_EQ(install({"-pkg", (dir_ / "Kiv-2.10.0.pkg").string(), "-target", "LocalSystem"}).status,
            kInstallSucceeded);
  // The 4 is the script's argument count, followed by the first argument, the package path.
  EXPECT_EQ(kiv::test::readFile(root / "preinstall.ran"),
            "pre 4 " + (dir_ / "Kiv-2.10.0.pkg").string() + "\n");
  EXPECT_EQ(kiv::test::readFile(root / "postinstall.ran"),
            "post " + root.string() + " " + root.string() + "\n");
  EXPECT_EQ(kiv::test::readFile(root / "Library/LaunchDaemons/com.kiv.plist"), "<plist/>");
  const auto log = kiv::test::readFile(sysPath(kInstallLog));
  EXPECT_NE(log.find("installer["), std::string::npos);
  EXPECT_NE(log.find(": Product archive " + (dir_ / "Kiv-2.10.0.pkg").string() + "\n"), std::string::npos);
  // What a script prints goes to the log behind the script's name.
  EXPECT_NE(log.find("./postinstall: done"), std::string::npos);
  EXPECT_NE(log.find("The install was successful."), std::string::npos);
}

TEST_F(InstallerTest, TamperedBytesInstallNothing) {
  const auto path = dir_ / "Kiv-2.10.0.pkg";
  kiv::test::writeTestPackage(package(), path);
  std::string bytes = kiv::test::readFile(path);
  // Flips one bit and keeps the size. The table and its signature still match, so this is left for
  // the check of the files' own checksums to find.
  bytes[bytes.size() - 3] ^= 1;  // inside the last file's data
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  const auto result = install({"-target", "LocalSystem", "-pkg", path.string()});
  EXPECT_EQ(result.status, kInstallFailed) << result.output;
  // Not even preinstall may have run: the files are checked before the first script starts.
  EXPECT_FALSE(fs::exists(sysPath("/preinstall.ran")));
  EXPECT_FALSE(fs::exists(sysPath("/Applications")));
  EXPECT_FALSE(fs::exists(sysPath("/Library")));
}

TEST_F(InstallerTest, RefusesWhatIsNotAPackageForThisSystem) {
  kiv::test::writeTestPackage(package(), dir_ / "Kiv-2.10.0.pkg");
  // The link leads to a sound package, so the refusal is about the link itself.
  fs::create_symlink(dir_ / "Kiv-2.10.0.pkg", dir_ / "link.pkg");
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // installer opens it.
  std::ofstream(dir_ / "404.pkg") << "<html><body>Not Found</body></html>";
  std::ofstream(dir_ / "nested.pkg", std::ios::binary) << kiv::test::hiddenNestingPackage();
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The first four have well-formed arguments and fail on the package or the target. The last
  // three fail while the arguments are read: no -target, no value after -pkg, and an unknown
  // option.
  for (const auto& c : std::vector<Case>{
           {{"-target", "LocalSystem", "-pkg", (dir_ / "404.pkg").string()}, kInstallFailed},
           {{"-target", "LocalSystem", "-pkg", (dir_ / "link.pkg").string()}, kInstallFailed},
           {{"-target", "LocalSystem", "-pkg", (dir_ / "absent.pkg").string()}, kInstallFailed},
           {{"-target", "/Volumes/Other", "-pkg", (dir_ / "Kiv-2.10.0.pkg").string()}, kInstallFailed},
           {{"-pkg", (dir_ / "Kiv-2.10.0.pkg").string()}, kInstallUsage},
           {{"-target", "LocalSystem", "-pkg"}, kInstallUsage},
           {{"-verbose", "-target", "LocalSystem"}, kInstallUsage},
       }) {
    const auto result = install(c.args);
    EXPECT_EQ(result.status, c.status) << result.output;
  }
  // Refused with the reason, not ended by its own stack.
  const auto nested = install({"-target", "LocalSystem", "-pkg", (dir_ / "nested.pkg").string()});
  // A process killed by a signal would not give this status, so it shows an orderly refusal.
  EXPECT_EQ(nested.status, kInstallFailed) << nested.output;
  EXPECT_NE(nested.output.find("the table of contents is not readable"), std::string::npos) << nested.output;
  EXPECT_FALSE(fs::exists(sysPath("/Applications")));
}

}  // namespace
}  // namespace kiv::platform::launchd
