/*
 * Runs copies of /bin/sleep, signed with test certificate chains, and compares the verdicts on
 * them with the expected statuses. The fixture pins the anchors of one shared chain, then a test
 * copies a program, signs it and starts it through Running, whose peer record goes to guestCode()
 * and on to checkValidity(). Bundles on disk take the same path through staticCode(). Signing has
 * to follow the last change to an executable, because the signature covers its digest; the tests
 * break that order where they want a refusal. The last two tests cover the requirement parser and
 * the exit statuses of kiv-codesign.
 */
#include "platform/security/code.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/plist.h"
#include "platform/foundation/uniquefd.h"
#include "platform/process/process.h"
#include "platform/security/codesigntestsupport.h"
#include "testing/support/testsupport.h"

extern char** environ;

namespace kiv::platform::security {
namespace {

namespace fs = std::filesystem;

constexpr char kUI[] = "com.kiv.desktop.ui";

// Builds the longer form that compileRequirement() takes, with the identifier clause before the
// team clause; swapping the two would not compile.
std::string requirementFor(const std::string& identifier, const std::string& team = kiv::test::kTestTeamId) {
  return "identifier \"" + identifier + "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
         team + "\"";
}

// A program of ours that waits until it is killed, started with the extra environment; its peer
// record as a listener would take it.
class Running {
 public:
  // Returns once /proc shows the new program, so that a test never judges the child between fork
  // and exec.
  explicit Running(const fs::path& program, const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<std::string> env(extraEnvironment);
    for (char** e = environ; *e != nullptr; ++e) {
      env.emplace_back(*e);
    }
    // The pointers are taken once env is complete: growing the vector moves its strings, which
    // would leave pointers to short ones dangling.
    std::vector<char*> envp;
    for (auto& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string path = program.string();
    // The argument of sleep: long enough for any test, yet a child left behind by a crashed test
    // ends by itself after ten minutes.
    std::string seconds = "600";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
      throw std::runtime_error("cannot start " + path);
    }
    peer_.pid = pid_;
    peer_.uid = ::geteuid();
    peer_.gid = ::getegid();
    // The child is not reaped before stop(), so its pid cannot have passed to another process and
    // the descriptor names the right one.
    peer_.pidfd = std::make_shared<const UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    // Until the program has replaced the test's image, /proc names the test's executable, and
    // shows no environment until its exec() is through.
    kiv::test::waitUntil([&] {
      const std::string proc = "/proc/" + std::to_string(pid_);
      std::error_code ec;
      // The kernel gives the resolved path of the executable, so program must hold no links for
      // the two to be equal. A failed read gives an empty path and the wait goes on.
      return fs::read_symlink(proc + "/exe", ec) == program &&
             !kiv::test::readFile(proc + "/environ").empty();
    });
  }
  ~Running() { stop(); }
  void stop() {
    // A second call, such as the destructor's after an explicit stop(), does nothing. Without the
    // guard, kill(-1) would signal every process the test may signal. The wait reaps the child,
    // which frees its pid, while peer_ keeps the old pid and descriptor.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const PeerInfo& peer() const { return peer_; }

 private:
  pid_t pid_ = -1;
  PeerInfo peer_;
};

class CodeTest : public ::testing::Test {
 protected:
  void SetUp() override { kiv::test::installAnchors(chain(), sysPath(kAnchorsFolder)); }
  static const kiv::test::TestChain& chain() {
    // Made once and shared by the tests, so the installed anchors and the signatures come from the
    // same keys.
    static const auto made = kiv::test::makeCodeSigningChain();
    return made;
  }
  // A copy of a plain system program under the folder.
  fs::path program(const std::string& name) {
    // The copy has no signature until signProgram() is called. Missing parent folders are made, so
    // a name such as "other/Kiv_UI" works.
    return kiv::test::copyProgram("/bin/sleep", folder_.path() / name);
  }

  // Takes only texts that compile, since it dereferences the result; malformed texts go to
  // compileRequirement() directly.
  static CodeStatus check(const Code& code, const std::string& requirementText) {
    const auto requirement = compileRequirement(requirementText);
    EXPECT_TRUE(requirement) << requirementText;
    return checkValidity(code, *requirement);
  }
  static CodeStatus checkGuest(const PeerInfo& peer, const std::string& requirementText) {
    CodeStatus status;
    const CodeRef code = guestCode(peer, &status);
    // A refusal by guestCode() is returned like one by checkValidity(), so a test compares a
    // single status whichever step refused.
    if (!code) {
      return status;
    }
    return check(*code, requirementText);
  }

  kiv::test::ScopedHome home_;
  kiv::test::TempDir folder_;
};

TEST_F(CodeTest, ARunningProgramIsJudgedByTheSignatureOfWhatItRuns) {
  const fs::path signedUI = program("Kiv_UI");
  kiv::test::signProgram(signedUI, kUI, chain());
  const fs::path otherTeam = program("other/Kiv_UI");
  // Built from the same key base as the pinned chain, with a leaf for the other team, and signed
  // for that team too: the signature agrees with its leaf but not with the requirement.
  kiv::test::signProgram(otherTeam, kUI, kiv::test::makeCodeSigningChain("OTHERTEAM9"), "OTHERTEAM9");
  const fs::path unanchored = program("unanchored/Kiv_UI");
  // The team is the right one here, but the keys start at index 3 instead of 0, so the chain does
  // not lead to the pinned anchors.
  kiv::test::signProgram(unanchored, kUI, kiv::test::makeCodeSigningChain(kiv::test::kTestTeamId, 3));
  const fs::path modified = program("modified/Kiv_UI");
  kiv::test::signProgram(modified, kUI, chain());
  // One byte added after signing changes the digest. The program still starts, because an ELF file
  // is loaded by its headers and trailing bytes are ignored.
  std::ofstream(modified, std::ios::app) << "x";
  // A copy of the signed program without its signature, as one would put in /tmp.
  const fs::path copy = kiv::test::copyProgram(signedUI, folder_.path() / "tmp/Kiv_UI");
  // A library of a user's that clears LD_PRELOAD from the environment once loaded.
  const fs::path hiding = folder_.path() / "lib/kiv_preloadclear.so";
  fs::create_directories(hiding.parent_path());
  fs::copy_file(kiv::test::builtProgram("kiv_preloadclear.so"), hiding);
  // Gives the library to a user other than root, which makes it code that others may change.
  // Changing the owner needs privileges, so this test has to run as root.
  ASSERT_EQ(::chown(hiding.c_str(), 65534, 65534), 0);

  // The program with LD_PRELOAD is the validly signed one, so only its environment can cause the
  // refusal. The dynamic loader skips a library it cannot find, so that program runs on with the
  // variable still set.
  const struct {
    const char* name;
    fs::path program;
    std::vector<std::string> environment;
    int status;
  } cases[] = {
      {"signed", signedUI, {}, kCodeSuccess},
      {"another team", otherTeam, {}, errSecCSReqFailed},
      {"not anchored", unanchored, {}, errSecCSReqFailed},
      {"modified", modified, {}, errSecCSSignatureFailed},
      {"a copy", copy, {}, errSecCSUnsigned},
      {"LD_PRELOAD", signedUI, {"LD_PRELOAD=/nonexistent/libinject.so"}, errSecCSGuestInvalid},
      {"a preloaded library that cleared LD_PRELOAD",
       signedUI,
       {"LD_PRELOAD=" + hiding.string()},
       errSecCSGuestInvalid},
  };
  for (const auto& c : cases) {
    Running running(c.program, c.environment);
    // Judged once a preloaded library had its chance to clear its trace.
    ASSERT_TRUE(kiv::test::waitUntil([&] {
      // This looks for the clearing library's path only, so the other cases, the one with the
      // nonexistent library included, pass at the first look.
      return kiv::test::readFile("/proc/" + std::to_string(running.peer().pid) + "/environ")
                 .find("LD_PRELOAD=" + hiding.string()) == std::string::npos;
    })) << c.name;
    EXPECT_EQ(checkGuest(running.peer(), requirementFor(kUI)).status, c.status) << c.name;
  }

  // The identity is the signature's: the signed program satisfies its own identifier only.
  Running running(signedUI);
  // Kept to the end of the test: the checks below verify its signature before the file is
  // replaced, and the last expectation relies on that.
  const CodeRef code = guestCode(running.peer());
  ASSERT_TRUE(code);
  // The required identifier is a prefix of the signed "com.kiv.desktop.ui"; it has to match in
  // full.
  EXPECT_EQ(check(*code, requirementFor("com.kiv.desktop")).status, errSecCSReqFailed);
  EXPECT_EQ(check(*code, requirementFor(kUI, "OTHERTEAM9")).status, errSecCSReqFailed);
  const auto identity = signingIdentity(*code);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->identifier, kUI);
  EXPECT_EQ(identity->teamIdentifier, kiv::test::kTestTeamId);

  // Replacing the file under a running program leaves it running what has no signature any more:
  // the one beside the new file is not its own.
  const fs::path replacement = program("Kiv_UI.new");
  // Changed before it is signed, so the replacement has a valid signature of its own and a digest
  // unlike the running program's.
  std::ofstream(replacement, std::ios::app) << "other";
  kiv::test::signProgram(replacement, kUI, chain());
  // A rename gives the path a new inode while the process keeps the old one. Writing into the file
  // instead would be refused while it runs.
  fs::rename(replacement, signedUI);
  fs::rename(folder_.path() / "Kiv_UI.new.kivsig", folder_.path() / "Kiv_UI.kivsig");
  EXPECT_EQ(checkGuest(running.peer(), requirementFor(kUI)).status, errSecCSUnsigned);
  EXPECT_EQ(check(*code, requirementFor(kUI)).status, kCodeSuccess) << "a verdict already made stands";
}

// The peer is the process that connected, named by its descriptor; a pid that another process
// took over since is never taken for it.
TEST_F(CodeTest, AnEndedPeerIsNeverTakenForTheProcessNowUnderItsPid) {
  const fs::path signedUI = program("Kiv_UI");
  kiv::test::signProgram(signedUI, kUI, chain());
  Running living(signedUI);

  // Joins the pid of a living, validly signed program to the descriptor of an ended one, which
  // imitates a reused pid without waiting for the kernel to hand one out again.
  PeerInfo reused = living.peer();
  {
    Running ended(program("unsigned"));
    // The shared descriptor stays open after the block, whose end kills and reaps the process it
    // names.
    reused.pidfd = ended.peer().pidfd;
  }
  CodeStatus status;
  EXPECT_FALSE(guestCode(reused, &status));
  EXPECT_EQ(status.status, errSecCSNoSuchCode);
  PeerInfo without = living.peer();
  without.pidfd.reset();
  EXPECT_FALSE(guestCode(without, &status));
  EXPECT_EQ(status.status, errSecCSNoSuchCode);

  // The peer ends after its code was taken: the check fails, even with a process at its pid.
  const CodeRef code = guestCode(living.peer());
  ASSERT_TRUE(code);
  living.stop();
  // The code object exists already, so the status is errSecCSGuestInvalid and not the
  // errSecCSNoSuchCode that guestCode() gives above.
  EXPECT_EQ(check(*code, requirementFor(kUI)).status, errSecCSGuestInvalid);
}

TEST_F(CodeTest, ABundleOnDiskIsJudgedWithoutFollowingLinks) {
  // Makes the folders and Info.plist only; the executable has to be put at Contents/MacOS under
  // the same name before the bundle is signed or opened.
  const auto bundle = [&](const std::string& name, const std::string& executable) {
    const fs::path path = folder_.path() / name;
    fs::create_directories(path / "Contents/MacOS");
    writePlistAtomic(path / "Contents/Info.plist",
                     {{"CFBundleIdentifier", "com.kiv.sync"}, {"CFBundleExecutable", Value(executable)}});
    return path;
  };
  // Without an identifier clause, any identifier signed by the team satisfies it.
  const std::string team = "anchor apple generic and certificate leaf[subject.OU] = \"" +
                           std::string(kiv::test::kTestTeamId) + "\"";
  const fs::path good = bundle("Kiv Sync.app", "Kiv Sync");
  program("Kiv Sync.app/Contents/MacOS/Kiv Sync");
  kiv::test::signProgram(good, "com.kiv.sync", chain());
  CodeStatus status;
  CodeRef code = staticCode(good.string(), &status);
  ASSERT_TRUE(code) << status.description;
  EXPECT_EQ(check(*code, team).status, kCodeSuccess);
  // Signing was given the bundle's path, yet the signature lands beside the executable inside it.
  EXPECT_TRUE(fs::exists(good / "Contents/MacOS/Kiv Sync.kivsig"));

  // An executable that is a link to the signed one proves nothing about this bundle.
  const fs::path linked = bundle("Linked.app", "Kiv Sync");
  fs::create_symlink(good / "Contents/MacOS/Kiv Sync", linked / "Contents/MacOS/Kiv Sync");
  EXPECT_FALSE(staticCode(linked.string(), &status));
  EXPECT_EQ(status.status, errSecCSStaticCodeNotFound);
  // Here the bundle's own path is the link, where the case above had the link inside the bundle.
  fs::create_directory_symlink(good, folder_.path() / "Alias.app");
  EXPECT_FALSE(staticCode((folder_.path() / "Alias.app").string(), &status));
  EXPECT_FALSE(staticCode((folder_.path() / "missing.app").string(), &status));

  const fs::path other = bundle("Other.app", "Kiv Sync");
  program("Other.app/Contents/MacOS/Kiv Sync");
  kiv::test::signProgram(other, "com.kiv.sync", kiv::test::makeCodeSigningChain("OTHERTEAM9"), "OTHERTEAM9");
  code = staticCode(other.string());
  ASSERT_TRUE(code);
  EXPECT_EQ(check(*code, team).status, errSecCSReqFailed);
}

TEST_F(CodeTest, OnlyTheOneRequirementFormCompiles) {
  const std::string team = "anchor apple generic and certificate leaf[subject.OU] = \"KIVTEAM123\"";
  EXPECT_TRUE(compileRequirement(team));
  const auto full = compileRequirement("identifier \"com.kiv.desktop\" and " + team);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->identifier, "com.kiv.desktop");
  EXPECT_EQ(full->team, "KIVTEAM123");
  // Each text departs from the form in one way or stops short of it: "or" for "and", an unquoted
  // identifier, the clauses swapped, a stray quote. The explicit std::string is needed because a
  // braced list must have a single element type.
  for (const std::string& text :
       {std::string(), std::string("anchor apple"), "identifier \"a\" or " + team, "identifier a and " + team,
        team + " and identifier \"a\"", "identifier \"a\"\" and " + team,
        std::string("certificate leaf = \"x\"")}) {
    CodeStatus status;
    EXPECT_FALSE(compileRequirement(text, &status)) << text;
    EXPECT_EQ(status.status, errSecCSReqInvalid);
  }
}

TEST_F(CodeTest, TheToolSignsWithAKeyAndItsChain) {
  const fs::path target = program("Kiv_Helper");
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(folder_.path() / name, std::ios::binary) << bytes;
    return (folder_.path() / name).string();
  };
  const std::string key = write("leaf.key", chain().leaf.privateKeyPem);
  const std::string leaf = write("leaf.pem", kiv::test::derToPem(chain().leaf.der));
  // Left as DER while the leaf is PEM, so the run below covers both encodings.
  const std::string intermediate = write("intermediate.der", chain().intermediate.der);
  const auto run = [&](const std::vector<std::string>& args) {
    return kp::process::runTool(kiv::test::builtProgram("kiv-codesign").string(), args, true).status;
  };
  // Without an identifier the tool exits with 2, and the target stays unsigned for the next run.
  EXPECT_EQ(run({"--key", key, "--cert", leaf, target.string()}), 2);
  // The team is not passed to the tool, yet the guest check below requires it of the signature.
  ASSERT_EQ(run({"--identifier", "com.kiv.desktop.helper", "--key", key, "--cert", leaf, "--cert",
                 intermediate, target.string()}),
            0);
  Running running(target);
  EXPECT_EQ(checkGuest(running.peer(), requirementFor("com.kiv.desktop.helper")).status, kCodeSuccess);
  // The slash is outside the letters, digits and ".-_" that signCode() takes; the exit status is
  // 1, unlike the 2 for a missing option.
  EXPECT_EQ(run({"--identifier", "bad/name", "--key", key, "--cert", leaf, target.string()}), 1);
}

}  // namespace
}  // namespace kiv::platform::security
