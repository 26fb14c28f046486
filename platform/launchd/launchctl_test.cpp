// The launchd tools' stand-ins as programs run them: by their macOS paths below the platform root.
#include "platform/launchd/launchctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/launchd/launchdtestsupport.h"
#include "platform/process/openapplication.h"
#include "platform/process/process.h"
#include "platform/security/codesigntestsupport.h"

namespace kiv::platform::launchd {
namespace {

namespace fs = std::filesystem;

// Runs one tool by its macOS path. The 30 seconds passed here are well above the 5 seconds
// launchctl leaves between SIGTERM and SIGKILL, so stopping a stubborn job fits in one call.
process::ToolResult tool(const std::string& path, const std::vector<std::string>& args) {
  return process::runTool(path, args, false, std::chrono::seconds(30));
}

// The pid of the job in `launchctl list`, or 0.
pid_t listedPid(const std::string& label) {
  // Only the caller's domain is listed, so a job in another user's gui domain gives 0 here even
  // while it runs.
  const auto listing = tool("/bin/launchctl", {"list"}).output;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // The label has to be the whole last column: the line must end in it with a tab just before. A
    // search for "example.daemon" thus passes over a line ending in "com.example.daemon".
    // Requiring the line to be longer than the label keeps the index of that tab from going below
    // zero.
    if (line.size() > label.size() && line.compare(line.size() - label.size(), label.size(), label) == 0 &&
        line[line.size() - label.size() - 1] == '\t') {
      // A "-" in the PID column means loaded but not running and gives -1, apart from the 0 of a
      // label that is not listed. Otherwise stoi stops at the first tab, so
      // "4321\t0\tcom.example.daemon" gives 4321.
      return line.front() == '-' ? -1 : std::stoi(line);
    }
  }
  return 0;
}

// Each test gets its own home and a full set of linked tools. The member home_ is constructed
// before the constructor's body runs, so the tools are installed with it already in place; a
// failed installation throws and fails the test before its body starts.
class LaunchdTools : public ::testing::Test {
 protected:
  LaunchdTools() { test::installPlatformTools(); }

  // A job's list at the macOS path `path` (below the platform root).
  void writeJob(const std::string& path, const std::string& label, std::vector<std::string> program,
                Dict extra = {}) {
    Array arguments;
    for (auto& word : program) {
      arguments.emplace_back(std::move(word));
    }
    Dict plist{{"Label", Value(label)},
               {"ProgramArguments", Value(std::move(arguments))},
               {"RunAtLoad", Value(true)}};
    // Brings in the keys a single test needs beyond the three above, such as EnvironmentVariables.
    plist.merge(extra);
    fs::create_directories(sysPath(path).parent_path());
    writePlistAtomic(sysPath(path), plist);
  }

  test::ScopedHome home_;
};

TEST_F(LaunchdTools, LoadsListsAndStopsJobs) {
  writeJob("/Library/LaunchDaemons/com.example.daemon.plist", "com.example.daemon", {"/bin/sleep", "600"});
  EXPECT_EQ(tool("/bin/launchctl", {"load", "/Library/LaunchDaemons/com.example.daemon.plist"}).status, 0);
  const pid_t pid = listedPid("com.example.daemon");
  ASSERT_GT(pid, 0);
  // The folder /bin may itself be a link, to /usr/bin for example, while a running process reports
  // its resolved path; canonical brings both to the same form.
  EXPECT_EQ(process::pathOf(pid), fs::canonical("/bin/sleep").string());
  // rfind with position 0 can match only at the start, so this checks that the header is the first
  // line of the listing.
  EXPECT_EQ(tool("/bin/launchctl", {"list"}).output.rfind("PID\tStatus\tLabel\n", 0), 0u);

  // Loaded once only; a second load of the label is refused.
  const auto again = tool("/bin/launchctl", {"load", "/Library/LaunchDaemons/com.example.daemon.plist"});
  EXPECT_EQ(again.status, 37);

  // Unloading ends it, also after its list was removed; then it is unknown.
  fs::remove(sysPath("/Library/LaunchDaemons/com.example.daemon.plist"));
  // The file named here no longer exists, so the tool cannot read the Label from it at this point
  // and still has to find the job.
  EXPECT_EQ(tool("/bin/launchctl", {"unload", "/Library/LaunchDaemons/com.example.daemon.plist"}).status, 0);
  // A process that has ended but was not yet reaped by its parent remains visible in state Z. Both
  // that and a vanished process count as ended.
  EXPECT_TRUE(test::waitUntil([&] {
    const auto info = process::shortInfo(pid);
    return !info || info->state == 'Z';
  }));
  // Expecting 0 and not -1 shows that the job was forgotten, not merely stopped.
  EXPECT_EQ(listedPid("com.example.daemon"), 0);
  const auto unknown = tool("/bin/launchctl", {"unload", "/Library/LaunchDaemons/com.example.daemon.plist"});
  EXPECT_EQ(unknown.status, 113);
  EXPECT_EQ(unknown.output, "Unload failed: 113: Could not find specified service\n");
}

// The disabled mark belongs to a pair of domain and label. The test loads into another user's
// domain, which only root may do, so it has to run as root.
TEST_F(LaunchdTools, ADisabledServiceFailsUntilEnabled) {
  writeJob("/Library/LaunchAgents/com.example.agent.plist", "com.example.agent", {"/bin/sleep", "600"},
           {{"EnvironmentVariables", Value(Dict{{"HOME", Value(std::string("/tmp"))}})}});
  // The number in the domain is also the uid the job is expected to run under further down.
  const std::string domain = "gui/65534";
  EXPECT_EQ(tool("/bin/launchctl", {"disable", domain + "/com.example.agent"}).status, 0);
  const auto refused =
      tool("/bin/launchctl", {"bootstrap", domain, "/Library/LaunchAgents/com.example.agent.plist"});
  EXPECT_EQ(refused.status, 5);
  EXPECT_EQ(refused.output, "Bootstrap failed: 5: Input/output error\n");
  // Disabled in one domain only.
  EXPECT_EQ(tool("/bin/launchctl", {"enable", "system/com.example.agent"}).status, 0);
  // The enable above succeeded for the system domain, yet the same label must still be refused
  // with 5 in the gui domain.
  EXPECT_EQ(
      tool("/bin/launchctl", {"bootstrap", domain, "/Library/LaunchAgents/com.example.agent.plist"}).status,
      5);

  EXPECT_EQ(tool("/bin/launchctl", {"enable", domain + "/com.example.agent"}).status, 0);
  EXPECT_EQ(
      tool("/bin/launchctl", {"bootstrap", domain, "/Library/LaunchAgents/com.example.agent.plist"}).status,
      0);
  // The user's job runs as the user and is not in root's list.
  const auto record =
      nlohmann::json::parse(test::readFile(sysPath(kLaunchdState) / "jobs/com.example.agent.json"));
  // The pid comes from the job's record because `launchctl list`, called by root, shows the system
  // domain only.
  const pid_t pid = record["pid"].get<pid_t>();
  // Polled, since a freshly started process may not have changed to its user yet when bootstrap
  // returns.
  ASSERT_TRUE(
      test::waitUntil([&] { return process::shortInfo(pid) && process::shortInfo(pid)->uid == 65534; }));
  EXPECT_EQ(listedPid("com.example.agent"), 0);
  EXPECT_EQ(
      tool("/bin/launchctl", {"bootout", domain, "/Library/LaunchAgents/com.example.agent.plist"}).status, 0);
  EXPECT_TRUE(test::waitUntil([&] {
    const auto info = process::shortInfo(pid);
    return !info || info->state == 'Z';
  }));
}

// The shell ignores SIGTERM through its empty trap, and the sleep it starts inherits that, so only
// SIGKILL can end the job.
TEST_F(LaunchdTools, AJobThatIgnoresTheRequestToEndIsKilled) {
  writeJob("/Library/LaunchDaemons/com.example.stubborn.plist", "com.example.stubborn",
           {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"});
  ASSERT_EQ(tool("/bin/launchctl", {"load", "/Library/LaunchDaemons/com.example.stubborn.plist"}).status, 0);
  const pid_t pid = listedPid("com.example.stubborn");
  ASSERT_GT(pid, 0);
  // Until the shell has replaced the process that launched it, the trap cannot be in place, and a
  // SIGTERM sent that early would end the job at once and spoil the timing below.
  ASSERT_TRUE(test::waitUntil([&] { return process::shortInfo(pid)->command == "sh"; }));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(tool("/bin/launchctl", {"bootout", "system/com.example.stubborn"}).status, 0);
  // The tool waits 5 seconds before SIGKILL; asking for 4 leaves a second of slack and still
  // proves that SIGTERM alone did not end the job.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  const auto info = process::shortInfo(pid);
  // Checked once without polling: bootout is expected to return only after the job is gone.
  EXPECT_TRUE(!info || info->state == 'Z');
}

TEST_F(LaunchdTools, RefusesWhatItCannotLoad) {
  fs::create_directories(sysPath("/Library/LaunchDaemons"));
  writePlistAtomic(sysPath("/Library/LaunchDaemons/nolabel.plist"), {{"RunAtLoad", Value(true)}});
  std::ofstream(sysPath("/Library/LaunchDaemons/garbage.plist")) << "not a list";
  // An absent file gives 2, but a file that is present and is no property list gives 22, like a
  // list without a label. The arguments are judged before the file: `bootstrap elsewhere` names
  // nolabel.plist and still gets 64, not 22.
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"load", "/Library/LaunchDaemons/absent.plist"}, 2},
      {{"load", "/Library/LaunchDaemons/nolabel.plist"}, 22},
      {{"load", "/Library/LaunchDaemons/garbage.plist"}, 22},
      {{"bootstrap", "elsewhere", "/Library/LaunchDaemons/nolabel.plist"}, 64},
      {{"enable", "nolabel"}, 64},
      {{"bootout", "system/absent"}, 113},
      {{"kickstart"}, 64},
      {{}, 64},
  };
  for (const auto& c : cases) {
    // The last case has no arguments at all, so the failure message must not read args[0] for it.
    EXPECT_EQ(tool("/bin/launchctl", c.args).status, c.status) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST_F(LaunchdTools, MachineToolsAnswerFromTheirTables) {
  // Each call replaces the whole table, so keys from an earlier call do not linger: after the
  // third one firewall.json no longer has a "state".
  const auto write = [](const char* name, const nlohmann::json& json) {
    fs::create_directories(sysPath("/etc/kiv"));
    std::ofstream(sysPath(std::string("/etc/kiv/") + name)) << json.dump();
  };
  const char* firewall = "/usr/libexec/ApplicationFirewall/socketfilterfw";
  // No table exists yet, so the answer comes from the default state 0.
  EXPECT_EQ(tool(firewall, {"--getglobalstate"}).output, "Firewall is disabled. (State = 0)\n");
  write("firewall.json", {{"state", 1}});
  EXPECT_EQ(tool(firewall, {"--getglobalstate"}).output, "Firewall is enabled. (State = 1)\n");
  write("firewall.json", {{"output", "broken"}, {"status", 3}});
  const auto scripted = tool(firewall, {"--getglobalstate"});
  EXPECT_EQ(scripted.status, 3);
  EXPECT_EQ(scripted.output, "broken");

  // Without a directory.json the machine counts as not joined to a domain, which is shown by empty
  // output.
  EXPECT_EQ(tool("/usr/sbin/dsconfigad", {"-show", "-xml"}).output, "");
  write("directory.json", {{"domain", "AD.CORP.EXAMPLE"}});
  const auto bound = tool("/usr/sbin/dsconfigad", {"-show", "-xml"});
  ASSERT_EQ(bound.status, 0);
  const auto plist = parsePlist(bound.output);
  ASSERT_TRUE(plist) << bound.output;
  const Dict* info = plist->at("General Info").get<Dict>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(*info->at("Active Directory Domain").get<std::string>(), "AD.CORP.EXAMPLE");
}

// Covers a target given as a pid and one given as a path. The program is copied first so that
// signing changes the copy and not the system's own file.
TEST_F(LaunchdTools, CodesignWritesTheChainOfARunningProgram) {
  const auto chain = test::makeCodeSigningChain("TEAMOU1234");
  const fs::path program = test::copyProgram("/bin/sleep", home_.home() / "bin/signedsleep");
  test::signProgram(program, "com.example.sleep", chain, "TEAMOU1234");
  const auto running = process::spawnDetached({.argv = {program.string(), "600"}});
  ASSERT_GT(running.pid, 0) << running.error;
  test::TempDir work;
  process::ToolOptions options;
  // codesign writes codesign0, codesign1 and so on into its working directory, so that has to be a
  // folder of this test.
  options.workingDirectory = work.path();
  // A link where a certificate goes is replaced, never written through.
  fs::create_symlink(home_.home() / "elsewhere", work / "codesign1");
  const auto extracted = process::runTool(
      "/usr/bin/codesign", {"--display", "--extract-certificates", std::to_string(running.pid)}, options);
  ::kill(running.pid, SIGKILL);
  // codesign0 can be written, but opening codesign1 fails because it is a link, and the run stops
  // there with 1.
  EXPECT_EQ(extracted.status, 1) << extracted.output;
  fs::remove(work / "codesign1");
  const auto again = process::runTool("/usr/bin/codesign",
                                      {"--display", "--extract-certificates", program.string()}, options);
  EXPECT_EQ(again.status, 0) << again.output;
  // The certificates are numbered from the leaf upwards, so codesign0 must hold the leaf's DER
  // bytes exactly.
  EXPECT_EQ(test::readFile(work / "codesign0"), chain.derLeafFirst().front());
  EXPECT_TRUE(fs::exists(work / "codesign2"));
  // The link pointed to a file that did not exist; had anything been written through it, that file
  // would be there now.
  EXPECT_FALSE(fs::exists(home_.home() / "elsewhere"));
  // The compat name option prints the subject with slashes, which is the form "/OU=TEAMOU1234"
  // looked for below.
  const auto subject = process::runTool(
      "/usr/bin/openssl",
      {"x509", "-inform", "DER", "-in", "codesign0", "-subject", "-noout", "-nameopt", "compat"}, options);
  EXPECT_NE(subject.output.find("/OU=TEAMOU1234"), std::string::npos) << subject.output;

  const fs::path unsigned_ = test::copyProgram("/bin/sleep", home_.home() / "bin/plain");
  EXPECT_EQ(process::runTool("/usr/bin/codesign", {"--display", "--extract-certificates", unsigned_.string()},
                             options)
                .status,
            1);
}

}  // namespace
}  // namespace kiv::platform::launchd
