/*
 * Drives AUPackageInstaller from download to installation against a fake host, a loopback HTTP
 * server and packages signed by a test certificate chain, and judges it by what reaches the host
 * and what lies on disk. The download and install steps run on one serial queue, which also
 * receives the session's completions, because the class is not thread-safe. A test starts a
 * download there, waits until upgradeInfo() is empty, then reads the fake host from its own
 * thread. Tests that loop over cases share one fixture, so they reset the recorded state
 * themselves.
 */
#include "autoupdater/mac/KivAutoupdater/Install/aupackageinstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/foundation/paths.h"
#include "platform/launchd/launchdtestsupport.h"
#include "platform/net/nettestsupport.h"
#include "platform/security/trust.h"
#include "platform/xar/xarformat.h"
#include "shared/mac/kqaupreferences.h"

namespace kiv::autoupdater {
namespace {

namespace fs = std::filesystem;
using kiv::test::TestChain;
using kiv::test::TestPackage;

// Records what the installer asks of its host and answers from plain fields that a test sets
// beforehand. Nothing locks them: the installer uses them on the queue, so a test may touch them
// from its own thread only while no step is running there.
class FakeHost : public AUPackageInstallerHost {
 public:
  void recordMetric(const std::string& name) override { metrics.push_back(name); }
  kp::net::UrlRequest requestWithURL(const std::string& url) override {
    return {url, {{"User-Agent", "Kiv/2.9.0;Darwin/15.0.0;i386/64bit"}}};
  }
  void setAUIsRunning(bool running) override { auIsRunning = running; }
  bool hasConsoleUser() override { return consoleUser; }
  void promptKivUIForUpdateIfUIRunning(const AUPackageUpdate& update) override {
    prompts.push_back(update.versionString);
  }
  std::optional<std::string> legacyCachedUpdateVersion() override { return legacyVersion; }
  std::optional<AUPackageUpdate> cachedUpgradeInfo() override { return cached; }
  // Emptying cached as well as counting makes a later cachedUpgradeInfo() report that nothing is
  // pending.
  void clearUpdatePromptState() override {
    cached.reset();
    ++cleared;
  }
  void relaunchKiv() override { ++relaunches; }
  std::optional<std::string> currentVersion() override { return running; }

  std::vector<std::string> metrics;
  std::vector<std::string> prompts;
  // Starts true, so a false seen after an accepted update must have come through setAUIsRunning().
  bool auIsRunning = true;
  bool consoleUser = true;
  std::optional<std::string> legacyVersion;
  std::optional<AUPackageUpdate> cached;
  int cleared = 0;
  int relaunches = 0;
  std::optional<std::string> running = "2.9.0";
};

class AUPackageInstallerTest : public ::testing::Test {
 protected:
  // Trust is set up before each test: the anchors come from chain(), and the serial given last
  // marks the leaf of revokedChain() as revoked while other leaves under the same intermediate
  // stay good.
  void SetUp() override {
    kiv::test::installAnchors(chain(), kp::sysPath(kp::security::kAnchorsFolder),
                              {revokedChain().leaf.serial});
    kiv::test::installInstallerStandIn();
  }
  // The installer is destroyed on its own queue, as it may be used on one thread only. Its
  // destruction clears the alive flag, so a completion queued behind this block finds that and
  // does nothing.
  ~AUPackageInstallerTest() override {
    queue_->sync([&] { installer_.reset(); });
  }

  // Made once and shared by all tests, so the anchors installed in SetUp() and the signers derived
  // through withLeaf() belong to the same chain.
  static const TestChain& chain() {
    static const auto made = kiv::test::makeTestChain();
    return made;
  }
  // Copies the good chain and swaps in a new leaf issued by the same intermediate, so a case
  // differs from a valid package by the leaf alone. The key index is fixed here whatever the
  // caller gave, and an empty organizational unit becomes the test team, so a case about the
  // common name does not fail for lack of a team.
  static TestChain withLeaf(kiv::test::CertificateSpec spec) {
    auto c = chain();
    spec.keyIndex = 2;
    if (spec.organizationalUnit.empty()) {
      spec.organizationalUnit = kiv::test::kTestTeamId;
    }
    c.leaf = kiv::test::makeCertificate(spec, &c.intermediate);
    return c;
  }
  // Kept static so that the serial listed in SetUp() is that of the very certificate that signs
  // the revoked package.
  static const TestChain& revokedChain() {
    static const auto made = withLeaf({.commonName = kiv::test::kTestLeafCommonName});
    return made;
  }

  // A null signer gives an unsigned package. The pointer is kept, not the chain, so the signer
  // must live until the package is written. The postinstall script leaves a file under its fourth
  // argument, the root of the installation, which shows that scripts ran and not just that files
  // were copied.
  static TestPackage package(const TestChain* signer = &chain()) {
    TestPackage p;
    p.payload = {{"Applications/Kiv.app/Contents/MacOS/Kiv", "#!/bin/sh\n"}};
    p.scripts = {{"postinstall", "#!/bin/sh\necho installed > \"$4/postinstall.ran\"\n"}};
    p.signer = signer;
    return p;
  }

  // Serves the package at /Kiv-<n>.pkg and gives its URL.
  std::string serve(const std::string& bytes) {
    // The counter gives each package a URL of its own, the first being /Kiv-1.pkg, so serving
    // another does not change what an earlier URL returns. The file name drops the leading slash,
    // since joining a path with an absolute one would discard the folder.
    const auto name = "/Kiv-" + std::to_string(++served_) + ".pkg";
    const auto file = files_ / name.substr(1);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server can be asked for it.
    std::ofstream(file, std::ios::binary) << bytes;
    server_.route(name, {.file = file});
    return server_.url(name);
  }
  std::string serve(const TestPackage& p) {
    kiv::test::writeTestPackage(p, files_ / "made.pkg");
    return serve(kiv::test::readFile(files_ / "made.pkg"));
  }

  // Runs a download of the update to its end.
  void download(const std::string& version, const std::string& url) {
    // A refused update may leave upgradeInfo() empty as soon as this call returns; one under way
    // keeps it set until its end is handled. The wait below covers both, and reads it on the queue
    // because the installer is not thread-safe.
    queue_->sync([&] { installer_->beginDownloadAndUpdate({version, url, "<update " + version + ">"}); });
    ASSERT_TRUE(
        kiv::test::waitUntil([&] { return queue_->syncValue([&] { return !installer_->upgradeInfo(); }); }));
    // An empty turn of the serial queue: whatever was queued ahead of it has finished when this
    // returns, so the host's fields can be read.
    queue_->sync([] {});
  }

  fs::path updates() const { return kp::sysPath(kAUUpdateInstallPath); }
  // Lists everything in the folder, so partial or temporary files left behind show up too. The
  // order of names is unspecified, which does not matter while the tests expect one name at most.
  std::vector<std::string> updatesFolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(updates())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  bool installed() const { return fs::exists(kp::sysPath("/Applications/Kiv.app/Contents/MacOS/Kiv")); }

  kiv::test::ScopedHome home_;
  kiv::test::TempDir files_;
  kiv::test::LoopbackHttpServer server_;
  // The order of these members matters: the session takes the queue, and the installer takes the
  // host and the session, which must outlive it.
  std::shared_ptr<kp::dispatch::Queue> queue_ = kp::dispatch::Queue::serial("main");
  kp::net::UrlSession session_{{}, queue_};
  FakeHost host_;
  std::unique_ptr<AUPackageInstaller> installer_ = std::make_unique<AUPackageInstaller>(host_, session_);
  int served_ = 0;
};

// A package whose table of contents inflates to megabytes of "<a" and one '>'.
std::string unclosedTagsArchive() {
  std::string toc = "<?xml version=\"1.0\"?><xar><toc>";
  // 4 << 20 is 4,194,304 rounds of two bytes, so 8 MiB of "<a" that compress to very little. A
  // reader that searched for the closing '>' afresh from each tag would pass over about 4 MiB on
  // average, some 17 trillion bytes in all.
  for (int i = 0; i < (4 << 20); ++i) {
    toc += "<a";
  }
  toc += "></toc></xar>";
  const auto compressed = kp::xar::format::deflateAll(toc, 9);
  std::string bytes;
  kp::xar::format::appendBig(bytes, kp::xar::format::kMagic, 4);
  // The header's own length: 4 + 2 + 2 + 8 + 8 + 4 = 28 bytes of fields, plus 8 for the padded
  // checksum name appended below, gives 36.
  kp::xar::format::appendBig(bytes, 36, 2);
  kp::xar::format::appendBig(bytes, kp::xar::format::kVersion, 2);
  kp::xar::format::appendBig(bytes, compressed.size(), 8);
  kp::xar::format::appendBig(bytes, toc.size(), 8);
  kp::xar::format::appendBig(bytes, kp::xar::format::kChecksumNamed, 4);
  // The explicit length 8 keeps the two padding NULs, at which a plain C string would stop. After
  // the compressed table come 32 bytes, the length of a SHA-256 digest.
  return bytes + std::string("sha256\0\0", 8) + compressed + std::string(32, '\0');
}

TEST_F(AUPackageInstallerTest, OnlyASoundPackageIsKeptAndOffered) {
  // Has the expected leaf name but a CA of its own, so a refusal cannot be put down to the name.
  const auto other = kiv::test::makeTestChain(kiv::test::kTestLeafCommonName, 3);
  const auto wrongName = withLeaf({.commonName = "Developer ID Installer: Someone Else (OTHERTEAM1)"});
  const auto expired = withLeaf({.commonName = kiv::test::kTestLeafCommonName,
                                 .validFrom = std::chrono::hours(-48),
                                 .validUntil = std::chrono::hours(-1)});
  // Flips one bit of a well-signed package at the offset that the callback picks, leaving its
  // length unchanged. Offset 40 lies beyond a 28- or 36-byte header and so in the table of
  // contents; five bytes from the end lies in the file data.
  const auto tampered = [&](std::function<std::size_t(const std::string&)> where) {
    kiv::test::writeTestPackage(package(), files_ / "t.pkg");
    auto bytes = kiv::test::readFile(files_ / "t.pkg");
    bytes[where(bytes)] ^= 0x20;
    return bytes;
  };
  struct Case {
    std::string name;
    // A function, so that a package is built and its route set up when the case's turn comes.
    std::function<std::string()> url;
    std::string metric;  // empty: kept and offered
  };
  const std::vector<Case> cases = {
      {"valid", [&] { return serve(package()); }, ""},
      {"tampered table of contents", [&] { return serve(tampered([](const std::string&) { return 40; })); },
       "UpdateDownloadInvalidCert"},
      {"tampered file data",
       [&] { return serve(tampered([](const std::string& b) { return b.size() - 5; })); },
       "UpdateDownloadInvalidCert"},
      {"certificates copied from another package",
       [&] {
         // The package is signed with the other chain's key but carries the good chain's
         // certificates. Those pass on their own, so it takes the signature check against the
         // leaf's key to refuse it.
         auto p = package(&other);
         p.certificates = chain().derLeafFirst();
         return serve(p);
       },
       "UpdateDownloadInvalidCert"},
      {"four certificates",
       [&] {
         auto p = package();
         p.certificates = chain().derLeafFirst();
         // An unrelated root is added after the complete good chain, so the surplus certificate is
         // what sets this package apart from the valid one.
         p.certificates.push_back(other.root.der);
         return serve(p);
       },
       "UpdateDownloadInvalidCert"},
      {"wrong leaf name", [&] { return serve(package(&wrongName)); }, "UpdateDownloadInvalidCert"},
      {"expired leaf", [&] { return serve(package(&expired)); }, "UpdateDownloadInvalidCert"},
      {"revoked leaf", [&] { return serve(package(&revokedChain())); }, "UpdateDownloadInvalidCert"},
      {"another CA", [&] { return serve(package(&other)); }, "UpdateDownloadInvalidCert"},
      {"unsigned", [&] { return serve(package(nullptr)); }, "UpdateDownloadInvalidCert"},
      {"a 404 body", [&] { return server_.url("/missing.pkg"); }, "UpdateDownloadInvalidCert"},
      {"a body that ends before its announced length",
       [&] {
         kiv::test::writeTestPackage(package(), files_ / "short.pkg");
         // Announces 1 MiB for a smaller file, so the transfer itself fails and the metric is
         // UpdateDownloadFailed. The 404 above is a complete transfer, and its body is refused by
         // the package check instead.
         server_.route("/short.pkg", {.file = files_ / "short.pkg", .declaredLength = 1u << 20});
         return server_.url("/short.pkg");
       },
       "UpdateDownloadFailed"},
      {"a table of megabytes of tags that end at one '>'", [&] { return serve(unclosedTagsArchive()); },
       "UpdateDownloadInvalidCert"},
      {"no server", [] { return std::string("http://127.0.0.1:1/Kiv.pkg"); }, "UpdateDownloadFailed"},
  };
  for (const auto& c : cases) {
    host_.metrics.clear();
    host_.prompts.clear();
    host_.relaunches = 0;
    // Each case uses the same version, so the valid package kept by the first case is still there
    // when the second begins. An empty folder after a refusal therefore also shows that the
    // earlier package was cleared.
    download("2.10.0", c.url());
    const auto package = updates() / "2.10.0.pkg";
    if (c.metric.empty()) {
      EXPECT_TRUE(host_.metrics.empty()) << c.name;
      EXPECT_EQ(host_.prompts, std::vector<std::string>{"2.10.0"}) << c.name;
      struct stat st {};
      ASSERT_EQ(::stat(package.c_str(), &st), 0) << c.name;
      // The mask drops the file type and keeps the permission and set-id bits. 0555 means that
      // everyone may read and execute the package and nobody, its owner included, has write
      // permission.
      EXPECT_EQ(st.st_mode & 07777, 0555u) << c.name;
      EXPECT_EQ(updatesFolder(), std::vector<std::string>{"2.10.0.pkg"}) << c.name;
      continue;
    }
    EXPECT_EQ(host_.metrics, std::vector<std::string>{c.metric}) << c.name;
    EXPECT_TRUE(host_.prompts.empty()) << c.name;
    EXPECT_TRUE(updatesFolder().empty()) << c.name;
    // Let through anyway, it installs nothing and brings the programs back.
    queue_->sync([&] { installer_->userAcceptedUpdate({"2.10.0", "", "<update 2.10.0>"}); });
    EXPECT_FALSE(installed()) << c.name;
    EXPECT_EQ(host_.relaunches, 1) << c.name;
    EXPECT_TRUE(host_.auIsRunning) << c.name;
  }
  EXPECT_FALSE(installed());
}

// Every row installs correctly; the metric depends on the versions alone. Compared as text,
// "2.9.0" would rank above "2.10.0" because '9' sorts after '1', and the first row would count as
// a success; compared as numbers, 9 is below 10 and it fails. In the last row 2.10.0 would satisfy
// the cached record, but the legacy 2.11 is consulted first and 10 is below 11.
TEST_F(AUPackageInstallerTest, AnAcceptedUpdateInstallsAndIsJudgedByVersionNumbers) {
  struct Case {
    std::string running;
    bool silent;
    std::optional<std::string> legacy;
    std::string metric;
  };
  const std::vector<Case> cases = {
      {"2.9.0", false, std::nullopt, "UpdateInstallFailed"},
      {"2.10.0", false, std::nullopt, "UpdateInstallSuccess"},
      {"2.10.1", true, std::nullopt, "SilentUpdateInstallSuccess"},
      {"2.9.9", true, std::nullopt, "SilentUpdateInstallFailed"},
      // An older updater's record of the pending version comes first.
      {"2.10.0", false, "2.11", "UpdateInstallFailed"},
  };
  const auto url = serve(package());
  for (const auto& c : cases) {
    // Removes what the previous row installed, so that installed() speaks for this one.
    fs::remove_all(kp::sysPath("/Applications"));
    host_.metrics.clear();
    host_.relaunches = 0;
    host_.cleared = 0;
    // Fixed before the installation, which does not change it: the fake host reports this version
    // when the outcome is judged.
    host_.running = c.running;
    host_.legacyVersion = c.legacy;
    host_.cached = AUPackageUpdate{"2.10.0", url, "<update 2.10.0>"};
    AUPreferencesHelper::setIsSilentUpdate(c.silent);
    download("2.10.0", url);
    queue_->sync([&] { installer_->userAcceptedUpdate(*host_.cached); });
    EXPECT_TRUE(installed()) << c.running;
    EXPECT_EQ(kiv::test::readFile(kp::sysPath("/postinstall.ran")), "installed\n");
    EXPECT_FALSE(host_.auIsRunning) << c.running;
    EXPECT_EQ(host_.metrics, std::vector<std::string>{c.metric}) << c.running;
    const bool success = c.metric.find("Success") != std::string::npos;
    // A failed outcome must leave the pending record in place; success clears it once.
    EXPECT_EQ(host_.cleared, success ? 1 : 0) << c.running;
    EXPECT_EQ(host_.relaunches, 1) << c.running;
    // The silent flag is stored in the preferences and must be reset after either outcome, or the
    // next update's metric would carry the wrong prefix.
    EXPECT_FALSE(AUPreferencesHelper::getIsSilentUpdate()) << c.running;
    EXPECT_NE(kiv::test::readFile(kp::sysPath("/var/log/install.log"))
                  .find("Product archive " + (updates() / "2.10.0.pkg").string()),
              std::string::npos);
    host_.auIsRunning = true;
  }
  // At start-up: nothing pending.
  host_.cached.reset();
  // With both records gone there is no version to judge, so no metric may be sent, yet a leftover
  // silent flag must still be cleared.
  host_.legacyVersion.reset();
  host_.metrics.clear();
  AUPreferencesHelper::setIsSilentUpdate(true);
  queue_->sync([&] { installer_->checkForInstallSuccess(false); });
  EXPECT_TRUE(host_.metrics.empty());
  EXPECT_FALSE(AUPreferencesHelper::getIsSilentUpdate());
}

TEST_F(AUPackageInstallerTest, TheUpdatesFolderIsOursAlone) {
  const auto url = serve(package());
  // An old read-only package is cleared before the next download.
  fs::create_directories(updates());
  std::ofstream(updates() / "2.8.0.pkg") << "old";
  fs::permissions(updates() / "2.8.0.pkg", fs::perms(0444));
  download("2.10.0", url);
  EXPECT_EQ(updatesFolder(), std::vector<std::string>{"2.10.0.pkg"});

  const auto requests = server_.requests().size();
  // True when nothing was offered and the server saw no further request, so the refusal must come
  // before any network traffic.
  const auto refused = [&](const std::string& version) {
    host_.prompts.clear();
    download(version, url);
    return host_.prompts.empty() && server_.requests().size() == requests;
  };
  // Others may write to a folder on the way.
  fs::permissions(updates().parent_path(), fs::perms(0777));
  EXPECT_TRUE(refused("2.10.0"));
  // Restored, so that the link is the one thing wrong in the next step.
  fs::permissions(updates().parent_path(), fs::perms(0755));
  // A link stands in place of a folder on the way.
  kiv::test::TempDir elsewhere;
  fs::remove_all(updates());
  fs::create_directory_symlink(elsewhere.path(), updates());
  EXPECT_TRUE(refused("2.10.0"));
  // The folder behind the link must receive no file.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // Removes the link itself, not the folder it points to.
  fs::remove(updates());
  // A version that is no file name.
  for (const auto& version : {"../../../../etc/x", "..", ""}) {
    EXPECT_TRUE(refused(version)) << version;
  }
  EXPECT_FALSE(AUPackageInstaller::localInstallPath("a/b"));
  EXPECT_EQ(AUPackageInstaller::localInstallPath("2.10.0"), updates() / "2.10.0.pkg");
}

TEST_F(AUPackageInstallerTest, ANewerDownloadReplacesOneUnderWay) {
  const auto url = serve(package());
  // Both begin before either download's end can be handled: the first one's end must not be
  // taken for the second's.
  queue_->sync([&] {
    // Completions arrive on this same serial queue, so none can run until the block returns. The
    // first URL answers with a 404 body; if its end were taken for the second's, an
    // UpdateDownloadInvalidCert metric would appear below.
    installer_->beginDownloadAndUpdate({"2.9.5", server_.url("/missing.pkg"), "<update 2.9.5>"});
    installer_->beginDownloadAndUpdate({"2.10.0", url, "<update 2.10.0>"});
  });
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return queue_->syncValue([&] { return !installer_->upgradeInfo(); }); }));
  queue_->sync([] {});
  EXPECT_EQ(host_.prompts, std::vector<std::string>{"2.10.0"});
  EXPECT_TRUE(host_.metrics.empty());
  EXPECT_EQ(updatesFolder(), std::vector<std::string>{"2.10.0.pkg"});
}

TEST_F(AUPackageInstallerTest, WithoutAConsoleUserThePackageWaitsOnDisk) {
  // The package is still downloaded and checked, but there is nobody to prompt. That is no
  // failure, so no metric is expected either.
  host_.consoleUser = false;
  download("2.10.0", serve(package()));
  EXPECT_TRUE(host_.prompts.empty());
  EXPECT_TRUE(host_.metrics.empty());
  EXPECT_EQ(updatesFolder(), std::vector<std::string>{"2.10.0.pkg"});
}

TEST_F(AUPackageInstallerTest, AnInstallerThatCannotStartLeavesThingsAsTheyWere) {
  download("2.10.0", serve(package()));
  // Removed after the download, so that the package is good and starting the tool is the step that
  // fails.
  fs::remove(kp::sysPath("/usr/sbin/installer"));
  host_.cached = AUPackageUpdate{"2.10.0", "", "<update 2.10.0>"};
  queue_->sync([&] { installer_->userAcceptedUpdate(*host_.cached); });
  EXPECT_FALSE(installed());
  EXPECT_TRUE(host_.auIsRunning);
  EXPECT_EQ(host_.relaunches, 1);
  // No installation took place, so there is no outcome to report; the pending record also stays
  // uncleared, while the programs are still brought back.
  EXPECT_TRUE(host_.metrics.empty());
  EXPECT_EQ(host_.cleared, 0);
}

}  // namespace
}  // namespace kiv::autoupdater
