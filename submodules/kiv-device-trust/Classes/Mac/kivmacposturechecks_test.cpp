// The Mac posture checks against the machine as the tools' stand-ins and tables under a temporary
// platform root describe it: firewall, disk encryption, system version, directory domain,
// keychain certificates and the signing units of running programs.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/defaults/prefs.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/launchd/launchdtestsupport.h"
#include "platform/process/openapplication.h"
#include "platform/security/codesigntestsupport.h"
#include "platform/security/keychain.h"
#include "submodules/kiv-device-trust/Classes/Mac/kivcertificatechecks.h"
#include "submodules/kiv-device-trust/Classes/Mac/kivprocessrunningcheck.h"
#include "submodules/kiv-device-trust/Classes/Mac/kivsystemsettingschecks.h"
#include "testing/fixtures/testca.h"
#include "testing/support/testsupport.h"

namespace kiv::devicetrust {
namespace {

namespace fs = std::filesystem;

// The two fields are independent: a check can answer true and still leave an error, as one of the
// firewall cases does.
struct Outcome {
  bool answer;
  std::optional<std::int64_t> code;  // the error's, when one was left
};

// The slot is new for each call, so a code in the outcome comes from this run and not from an
// earlier one.
Outcome run(KIVPostureCheckItem& check, const Json& parameters) {
  std::optional<PostureCheckError> error;
  const bool answer = check.runCheckWithParameters(parameters, &error);
  return {answer, error ? std::optional(error->code) : std::nullopt};
}

class MacPostureChecks : public ::testing::Test {
 protected:
  // home_ is a member and exists before this body runs, so the tools and the folder are placed
  // under the temporary root.
  MacPostureChecks() {
    test::installPlatformTools();
    fs::create_directories(kp::sysPath("/etc/kiv"));
  }
  // Writing truncates the file, so nothing of an earlier case's table remains.
  static void table(const char* name, const nlohmann::json& json) {
    std::ofstream(kp::sysPath(std::string("/etc/kiv/") + name)) << json.dump();
  }
  static void systemVersion(const std::string& version) {
    const auto file = kp::sysPath("/System/Library/CoreServices/SystemVersion.plist");
    fs::create_directories(file.parent_path());
    kp::writePlistAtomic(file, {{"ProductVersion", kp::Value(version)}});
  }
  static void keychainCertificate(const std::string& name, const test::TestCertificate& certificate) {
    const auto folder = kp::security::keychain::folder() / "certificates";
    fs::create_directories(folder);
    // Replaces the mode with exactly 0700, whatever the process's umask left on the new folder.
    fs::permissions(kp::security::keychain::folder(), fs::perms::owner_all);
    std::ofstream(folder / (name + ".pem")) << test::derToPem(certificate.der);
  }

  test::ScopedHome home_;
};

TEST_F(MacPostureChecks, FirewallFromTheToolOrElseThePreference) {
  KIVFirewallCheck firewall;
  // The tool's state decides when there is one: 1 and 2 mean on, 0 off. When its output holds no
  // state, or it exits with a failure, the preference decides, and without a preference the check
  // answers false with an error.
  const struct {
    nlohmann::json tool;
    std::optional<std::int64_t> preference;
    Outcome expected;
  } cases[] = {
      {{{"state", 1}}, std::nullopt, {true, std::nullopt}},
      {{{"state", 2}}, std::nullopt, {true, std::nullopt}},
      // State 0 decides at once; the preference is not read.
      {{{"state", 0}}, 1, {false, std::nullopt}},
      {{{"output", ""}}, 1, {true, std::nullopt}},
      {{{"output", "no state here\n"}}, 0, {false, std::nullopt}},
      {{{"output", ""}}, std::nullopt, {false, KIVPostureCheckErrorFirewallState}},
      // The tool's failure stays in the slot though the preference decides.
      {{{"output", "State = 1\n"}, {"status", 1}}, 1, {true, KIVPostureCheckErrorExitStatus}},
  };
  for (const auto& c : cases) {
    table("firewall.json", c.tool);
    // Set in each case, with nullopt as well, so that the preference of the case before does not
    // carry over.
    kp::prefs::setValue("globalstate", c.preference ? std::optional(kp::Value(*c.preference)) : std::nullopt,
                        "com.apple.alf");
    const auto outcome = run(firewall, {{"type", "localFirewall"}});
    EXPECT_EQ(outcome.answer, c.expected.answer) << c.tool.dump();
    EXPECT_EQ(outcome.code, c.expected.code) << c.tool.dump();
  }
}

TEST_F(MacPostureChecks, DiskEncryptionByFileVaultOrCheckpoint) {
  KIVDiskEncryptionCheck encryption;
  // The identifier and the path come from one short name: "Data" gives "UUID-Data" and
  // "/Volumes/Data". The "sealed" key is left out unless a value is given.
  const auto volume = [](const char* path, bool internal, bool encrypted, const char* fileSystem = "apfs",
                         const char* sealed = nullptr) {
    nlohmann::json entry{{"uuid", std::string("UUID-") + path},
                         {"path", std::string("/Volumes/") + path},
                         {"internal", internal},
                         {"roles", nlohmann::json::array({"Data"})},
                         {"fileSystem", fileSystem},
                         {"encrypted", encrypted}};
    if (sealed != nullptr) {
      entry["sealed"] = sealed;
    }
    return entry;
  };
  // The state has a flag for each disk, separated by commas: "1,1" passes in the cases below and
  // "1,0" does not. A null state writes a file that lacks the key.
  const auto checkpoint = [](const char* state) {
    const auto file = kp::sysPath(KIVCheckpointEncryptionCheck::kStatusFile);
    fs::create_directories(file.parent_path());
    if (state == nullptr) {
      kp::writePlistAtomic(file, {{"other", kp::Value(std::string("x"))}});
    } else {
      kp::writePlistAtomic(file, {{"encryptionState", kp::Value(std::string(state))}});
    }
  };
  // Both plain and holdsNoData leave the root unencrypted; the latter also takes its role away, so
  // that it is no data volume.
  enum class Root { encrypted, plain, holdsNoData };
  // The cases vary one thing at a time: which volumes count, whether Check Point makes up for an
  // unencrypted one, and what the root itself adds. A "no" for lack of encryption leaves no error
  // code; a status file without its state does.
  const struct {
    const char* name;
    nlohmann::json volumes;
    std::optional<const char*> checkpointState;  // nullopt: no file; nullptr: a file without the key
    Outcome expected;
    Root root = Root::encrypted;
  } cases[] = {
      {"the internal data volume encrypted, an external one not",
       nlohmann::json::array({volume("Data", true, true), volume("Stick", false, false)}),
       std::nullopt,
       {true, std::nullopt}},
      {"an unencrypted internal NTFS volume does not count",
       nlohmann::json::array({volume("Win", true, false, "ntfs")}),
       std::nullopt,
       {true, std::nullopt}},
      {"a sealed system volume does not count",
       nlohmann::json::array({volume("System", true, false, "apfs", "Yes")}),
       std::nullopt,
       {true, std::nullopt}},
      {"an unencrypted internal data volume",
       nlohmann::json::array({volume("Data", true, false)}),
       std::nullopt,
       {false, std::nullopt}},
      {"but Check Point encrypts every disk",
       nlohmann::json::array({volume("Data", true, false)}),
       "1,1",
       {true, std::nullopt}},
      {"Check Point leaves the second disk",
       nlohmann::json::array({volume("Data", true, false)}),
       "1,0",
       {false, std::nullopt}},
      {"an unencrypted root",
       nlohmann::json::array({volume("Data", true, true)}),
       std::nullopt,
       {false, std::nullopt},
       Root::plain},
      {"no internal data volume at all: nothing says the data is encrypted",
       nlohmann::json::array({volume("Stick", false, true), volume("Win", true, false, "ntfs")}),
       std::nullopt,
       {false, std::nullopt},
       Root::holdsNoData},
      {"a Check Point file without its state",
       nlohmann::json::array({volume("Data", true, false)}),
       nullptr,
       {false, KIVPostureCheckErrorCheckpointFormat}},
  };
  for (const auto& c : cases) {
    // The machine's own root as the case has it: an entry at its path replaces the mounted one.
    auto volumes = c.volumes;
    nlohmann::json root{{"path", "/"}, {"internal", true}, {"roles", nlohmann::json::array({"Data"})}};
    root["encrypted"] = c.root == Root::encrypted;
    if (c.root == Root::holdsNoData) {
      root["roles"] = nlohmann::json::array();
    }
    // Added last to a copy, so the case's own list stays as it was written.
    volumes.push_back(root);
    table("volumes.json", {{"volumes", volumes}});
    std::error_code ec;
    // Removes the status file of the case before, so that a case without one starts clean. The
    // result is ignored, because there is often no file to remove.
    fs::remove(kp::sysPath(KIVCheckpointEncryptionCheck::kStatusFile), ec);
    // An optional that holds a null pointer still counts as set, which is how the case of a file
    // without the key gets its file.
    if (c.checkpointState) {
      checkpoint(*c.checkpointState);
    }
    const auto outcome = run(encryption, {{"type", "fullDiskEncryption"}});
    EXPECT_EQ(outcome.answer, c.expected.answer) << c.name;
    EXPECT_EQ(outcome.code, c.expected.code) << c.name;
  }
}

TEST_F(MacPostureChecks, SystemVersionComparesDigitRunsAsNumbers) {
  KIVOSVersionCheck os;
  systemVersion("13.6.1");
  EXPECT_TRUE(run(os, {{"version", "13.0"}}).answer);
  EXPECT_TRUE(run(os, {{"version", "13.6.1"}}).answer);
  EXPECT_FALSE(run(os, {{"version", "14"}}).answer);
  // The version has to be a string; the number 13 is refused with an error of its own and not
  // converted.
  EXPECT_EQ(run(os, {{"version", 13}}).code, KIVPostureCheckErrorVersionType);
  systemVersion("13.10");
  // As text "13.10" would sort before "13.9"; as numbers 10 is greater than 9.
  EXPECT_TRUE(run(os, {{"version", "13.9"}}).answer);
  // A leading zero does not count: "010" is compared as 10. The result is 1 when the first version
  // is the higher one.
  EXPECT_EQ(compareNumerically("13.010", "13.9"), 1);
  // Without the version file, the platform's own version (15.0 unless told).
  fs::remove(kp::sysPath("/System/Library/CoreServices/SystemVersion.plist"));
  // 15.0 is at least 14.5 but below 26.
  EXPECT_TRUE(run(os, {{"version", "14.5"}}).answer);
  EXPECT_FALSE(run(os, {{"version", "26"}}).answer);
}

TEST_F(MacPostureChecks, DirectoryDomainMatchesWildcardsAnywhere) {
  KIVDomainCheck domain;
  table("directory.json", {{"domain", "AD.CORP.EXAMPLE"}});
  // The domain is in upper case and the patterns in lower case, so a match ignores case. "corp"
  // matches in the middle of the name, and one matching pattern of several is enough. The
  // underscore of "ad_corp" stands for itself and not for the dot, and an empty list matches
  // nothing.
  const struct {
    std::vector<std::string> names;
    bool matches;
  } cases[] = {
      {{"*.corp.example"}, true},    {{"corp"}, true}, {{"other", "ad.*"}, true}, {{"corp!"}, false},
      {{"corp.example.com"}, false}, {{}, false},      {{"ad_corp"}, false},      {{"ĀD.*"}, false},
  };
  for (const auto& c : cases) {
    const auto outcome = run(domain, {{"names", c.names}});
    EXPECT_EQ(outcome.answer, c.matches) << nlohmann::json(c.names).dump();
    EXPECT_EQ(outcome.code, std::nullopt);
  }
  // The letter outside ASCII is allowed in a pattern, so the last case above fails because it does
  // not match and not because it is refused.
  EXPECT_TRUE(KIVDomainCheck::isValidDomainWildcardString("ĀD.*-_9"));
  table("directory.json", nlohmann::json::object());
  // A machine without a domain leaves no error, even when the pattern would match anything.
  EXPECT_EQ(run(domain, {{"names", {"*"}}}).code, std::nullopt);
  // The tool succeeds here but its output is cut off; below it fails outright. The two leave
  // different codes.
  table("directory.json", {{"output", "<plist"}, {"status", 0}});
  EXPECT_EQ(run(domain, {{"names", {"*"}}}).code, 3840);
  table("directory.json", {{"status", 1}});
  EXPECT_EQ(run(domain, {{"names", {"*"}}}).code, KIVPostureCheckErrorExitStatus);
}

TEST_F(MacPostureChecks, CertificatesByFingerprintAndPerDeviceIdentities) {
  KIVCertificateCheck present;
  const auto chain = test::makeTestChain("Device 1");
  // An empty keychain is an error, unlike a keychain whose certificates do not match, which is
  // tried further down.
  EXPECT_EQ(run(present, {{"sha1", "00"}}).code, KIVPostureCheckErrorKeychain);
  keychainCertificate("a", chain.intermediate);
  keychainCertificate("b", chain.root);
  std::string spaced;
  const std::string digest = KIVCertificateCheck::sha1(chain.root.der);
  // Rebuilds the digest as pairs with spaces between them, in upper case after the next loop, so
  // "ab12" would become "AB 12". Finding it shows that both forms are normalized.
  for (std::size_t i = 0; i < digest.size(); i += 2) {
    spaced += (spaced.empty() ? "" : " ") + digest.substr(i, 2);
  }
  for (auto& c : spaced) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_TRUE(run(present, {{"sha1", spaced}}).answer);
  // The right length but no certificate's digest: a plain "no" without an error.
  const auto absent = run(present, {{"sha1", std::string(40, '0')}});
  EXPECT_FALSE(absent.answer);
  EXPECT_EQ(absent.code, std::nullopt);

  KIVPerDeviceCertificatePresentCheck perDevice;
  // The administrator's root is the chain's intermediate here, the issuer of the device's
  // certificate. The check anchors at the certificate it is given, which need not be self-signed.
  const std::string root = encodeBase64(chain.intermediate.der);
  // Line breaks and other characters outside the alphabet are skipped.
  std::string wrapped;
  // Breaks the text into lines of 64 characters. The check has to cope with them both when it
  // decodes the root and when it compares it with an identity's certificate.
  for (std::size_t i = 0; i < root.size(); i += 64) {
    wrapped += root.substr(i, 64) + "\n";
  }
  EXPECT_FALSE(run(perDevice, {{"cert", wrapped}}).answer);  // no identity yet
  EXPECT_FALSE(run(perDevice, {{"cert", "bm90IGEgY2VydGlmaWNhdGU="}}).answer);
  const auto keychain = kp::security::keychain::folder();
  test::writeKeychainIdentity(keychain, "device", chain.leaf);
  EXPECT_TRUE(run(perDevice, {{"cert", wrapped}}).answer);

  // An expired identity under the root is not found; one under another root is not trusted.
  fs::remove(keychain / "identities/device.pem");
  // The validity began 48 hours ago and ended 24 hours ago; the issuer is the right one, so the
  // dates alone rule this identity out.
  const auto expired = test::makeCertificate({.commonName = "Old device",
                                              .validFrom = std::chrono::hours(-48),
                                              .validUntil = std::chrono::hours(-24),
                                              .keyIndex = 3},
                                             &chain.intermediate);
  test::writeKeychainIdentity(keychain, "old", expired);
  EXPECT_FALSE(run(perDevice, {{"cert", wrapped}}).answer);
  // An issuer of the root's name but another key: found by its issuer's name, refused by the trust.
  const auto impostor = test::makeCertificate(
      {.commonName = test::kTestIntermediateCommonName, .isCa = true, .keyIndex = 4}, nullptr);
  test::writeKeychainIdentity(
      keychain, "impostor", test::makeCertificate({.commonName = "Forged device", .keyIndex = 5}, &impostor));
  const auto untrusted = run(perDevice, {{"cert", wrapped}});
  EXPECT_FALSE(untrusted.answer);
  // The code shows that the identity was found and its trust evaluated: a search that finds
  // nothing leaves the slot empty.
  EXPECT_TRUE(untrusted.code.has_value());
  // The root's own certificate installed as an identity is never the device's.
  test::writeKeychainIdentity(keychain, "root", chain.intermediate);
  EXPECT_FALSE(run(perDevice, {{"cert", wrapped}}).answer);
}

TEST_F(MacPostureChecks, ProcessesByNameAndSigningUnit) {
  // Two chains with different organizational units, so that a program can have the wanted name and
  // still the wrong signer.
  const auto chain = test::makeCodeSigningChain("WANTEDOU1");
  const auto wrongChain = test::makeCodeSigningChain("OTHEROU22", 3);
  test::TempDir programs;
  // Copies the stub program under the given name, signs the copy if there is a signer, and starts
  // it. The file name becomes the name the check looks for, and signing has to come before the
  // start so that the running program is the signed one.
  const auto start = [&](const std::string& name, const test::TestChain* signer, const std::string& team) {
    const fs::path program = test::copyProgram(test::builtProgram("kiv-stubapp"), programs / name / name);
    if (signer != nullptr) {
      test::signProgram(program, "com.example." + name, *signer, team);
    }
    const auto started = kp::process::spawnDetached({.argv = {program.string()}});
    EXPECT_GT(started.pid, 0) << started.error;
    return started.pid;
  };
  // Both names contain "agent", and neither program is signed by the wanted unit.
  std::vector<pid_t> pids{start("MyAgentX", &wrongChain, "OTHEROU22"),
                          start("MyAgent", &wrongChain, "OTHEROU22")};
  // A program just started may not show its path yet, and a check made before then could miss it.
  ASSERT_TRUE(test::waitUntil([&] { return kp::process::pathOf(pids.back()).has_value(); }));

  KIVProcessRunningCheck processes;
  // Without a unit, a part of the name is enough, in any case of letters.
  EXPECT_TRUE(run(processes, {{"processes", {{{"name", "agent"}}}}}).answer);
  EXPECT_FALSE(run(processes, {{"processes", {{{"name", "absent-agent"}}}}}).answer);
  const auto wrongUnit =
      run(processes, {{"processes", {{{"name", "myagent"}, {"signingCertificateSubjectOU", "WANTEDOU1"}}}}});
  EXPECT_FALSE(wrongUnit.answer);
  // The code tells a running program with the wrong signer from one that does not run, which is a
  // plain "no".
  EXPECT_EQ(wrongUnit.code, KIVPostureCheckErrorSigningUnit);

  // A second program of the name, signed by the wanted unit: found, the earlier error cleared.
  pids.push_back(start("myagent", &chain, "WANTEDOU1"));
  ASSERT_TRUE(test::waitUntil([&] { return kp::process::pathOf(pids.back()).has_value(); }));
  EXPECT_EQ(
      run(processes, {{"processes", {{{"name", "myagent"}, {"signingCertificateSubjectOU", "WANTEDOU1"}}}}})
          .code,
      std::nullopt);
  // The spelling "MyAgent" belongs to the wrongly signed program, yet the answer is true: case is
  // ignored, so "myagent" with the right signer is found as well.
  EXPECT_TRUE(
      run(processes, {{"processes", {{{"name", "MyAgent"}, {"signingCertificateSubjectOU", "WANTEDOU1"}}}}})
          .answer);

  // An entry without a name ends the check at once.
  const auto nameless =
      run(processes, {{"processes", {{{"signingCertificateSubjectOU", "WANTEDOU1"}}, {{"name", "agent"}}}}});
  // The second entry would succeed by itself, so the false answer shows that it was not reached.
  EXPECT_FALSE(nameless.answer);
  EXPECT_EQ(nameless.code, KIVPostureCheckErrorMissingParameter);

  // A certificate planted in the working folder is never taken for a program's: an unsigned
  // program stays unsigned.
  test::TempDir work;
  const fs::path here = fs::current_path();
  fs::current_path(work.path());
  // codesign numbers the certificates it extracts, and "codesign0" is the usual name of the first,
  // the signer's own. The planted one carries the wanted unit, so taking it up would turn the
  // answer to true.
  std::ofstream("codesign0", std::ios::binary) << chain.leaf.der;
  pids.push_back(start("plainagent", nullptr, ""));
  ASSERT_TRUE(test::waitUntil([&] { return kp::process::pathOf(pids.back()).has_value(); }));
  const auto planted = run(
      processes, {{"processes", {{{"name", "plainagent"}, {"signingCertificateSubjectOU", "WANTEDOU1"}}}}});
  // Goes back before the temporary folder is removed at the end of the test, so the process does
  // not stay in a deleted folder.
  fs::current_path(here);
  EXPECT_FALSE(planted.answer);
  // The extraction folders went away with each check.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    // rfind() from position 0 returns 0 just when the name begins with the prefix, so no entry may
    // begin with it.
    EXPECT_NE(entry.path().filename().string().rfind("kiv-devicetrust.", 0), 0u) << entry.path();
  }

  // Each program's certificates are extracted into a folder of its own that only the checker may
  // enter, never the working folder: the tool, watched, says where it wrote.
  const fs::path codesign = kp::sysPath("/usr/bin/codesign");
  const fs::path real = kp::sysPath("/usr/bin/watched/codesign");
  fs::create_directories(real.parent_path());
  // The real tool moves aside under the same file name, which frees its place for the script
  // written below.
  fs::rename(codesign, real);
  const fs::path record = programs / "extractions";
  // The script appends the mode and path of its working folder to the record and then becomes the
  // real tool with the same arguments. The note goes to a file and not to the output, so the check
  // reads what it would read without the script.
  std::ofstream(codesign) << "#!/bin/bash\nstat -c '%a %n' \"$PWD\" >> '" << record.string() << "'\nexec '"
                          << real.string() << "' \"$@\"\n";
  fs::permissions(codesign, fs::perms(0755));
  // No program has this unit, so the search cannot end early at a match and has to examine each
  // program of the name.
  EXPECT_FALSE(
      run(processes, {{"processes", {{{"name", "myagent"}, {"signingCertificateSubjectOU", "NOBODYOU1"}}}}})
          .answer);
  std::istringstream lines(test::readFile(record));
  std::set<std::string> folders;
  for (std::string line; std::getline(lines, line);) {
    // A line reads "700 /some/folder": the mode shows that the owner alone may enter, and the path
    // starts after those four characters.
    ASSERT_EQ(line.rfind("700 ", 0), 0u) << line;
    const fs::path folder = line.substr(4);
    EXPECT_NE(folder, fs::current_path());
    // The folder existed while the tool ran in it and has to be gone once the check returns.
    EXPECT_FALSE(fs::exists(folder)) << folder;
    // A set, so several runs of the tool in one program's folder count once.
    folders.insert(folder.string());
  }
  // Both programs named so were examined, each in a fresh folder.
  EXPECT_EQ(folders.size(), 2u);
  // Puts the real tool back in its place.
  fs::remove(codesign);
  fs::rename(real, codesign);
  // The programs were started detached and would go on running after the test.
  for (const pid_t pid : pids) {
    ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace kiv::devicetrust
