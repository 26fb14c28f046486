#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "autoupdater/mac/KivAutoupdater/autestsupport.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plisttestsupport.h"
#include "platform/process/process.h"
#include "platform/security/codesigntestsupport.h"
#include "platform/security/trust.h"
#include "platform/xpc/message.h"
#include "shared/IPC/mac/auserviceprotocol.h"
#include "shared/mac/kqaupreferences.h"

namespace kiv::au {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kMain[] = "com.kiv.desktop";
constexpr char kUI[] = "com.kiv.desktop.ui";
constexpr char kHelper[] = "com.kiv.desktop.helper";
constexpr uid_t kNobody = 65534;
const json kAcknowledged = json{{"outcome", "acknowledged"}};

// Leaves the test's root and groups for `uid`'s (whose group has the same number); in a child.
bool becomeUser(uid_t uid) {
  return uid == ::geteuid() || (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0);
}

// A program run as `uid` in a process group of its own, with pipes to its standard input and from
// its standard output; with `traced`, under a tracer from its start that keeps it running. Killed
// with its group at the end.
class Child {
 public:
  Child(const fs::path& program, const std::vector<std::string>& args, uid_t uid, bool traced = false) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) {
      argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (!becomeUser(uid)) {
        ::_exit(126);
      }
      if (traced) {
        const pid_t tracee = ::fork();
        if (tracee == 0) {
          ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
          ::execv(argv[0], argv.data());
          ::_exit(127);
        }
        for (;;) {
          int status = 0;
          if (::waitpid(tracee, &status, 0) != tracee || !WIFSTOPPED(status)) {
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
          }
          const int signo = WSTOPSIG(status);
          ::ptrace(PTRACE_CONT, tracee, nullptr, signo == SIGTRAP ? 0 : signo);
        }
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_.reset(in[1]);
    out_.reset(out[0]);
  }
  ~Child() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line it printed; empty when none came within 30 s.
  std::string line() {
    std::string text;
    for (char c = 0; c != '\n';) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1 || ::read(out_.get(), &c, 1) != 1) {
        return {};
      }
      text += c == '\n' ? std::string() : std::string(1, c);
    }
    return text;
  }
  void send(const std::string& text) {
    EXPECT_EQ(::write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  pid_t pid_ = -1;
  kp::UniqueFd in_;
  kp::UniqueFd out_;
};

// The daemon as root with its service, and user programs that call it: copies of kiv-auclient,
// each signed (or not) as the case needs.
class AUXPCServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the daemon's service listens as root";
    }
    kiv::test::installAnchors(chain(), kp::sysPath(kp::security::kAnchorsFolder));
    const std::string program = kiv::test::builtProgram("Kiv_Autoupdater").string();
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(kiv::test::waitUntil(
        [&] { return logged("AUXPCListener - listening on com.kiv.desktop.autoupdater.xpc"); }));
  }
  void TearDown() override {
    if (daemon_ > 0) {
      int status = -1;
      EXPECT_EQ(::kill(daemon_, SIGTERM), 0);
      EXPECT_EQ(::waitpid(daemon_, &status, 0), daemon_);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  static const kiv::test::TestChain& chain() {
    static const auto made = kiv::test::makeCodeSigningChain();
    return made;
  }
  std::string log() const {
    return kiv::test::readFile(kp::sysPath("/Library/Logs/Kiv/Kiv/Kiv_Autoupdater.log"));
  }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  // Information records reach the file a moment after they are made.
  bool eventuallyLogged(const std::string& text) const {
    return kiv::test::waitUntil([&] { return logged(text); });
  }

  // A copy of the client under its own folder, signed with the identifier (unsigned when empty).
  fs::path client(const std::string& folder, const std::string& identifier,
                  const std::string& team = kiv::test::kTestTeamId) {
    const fs::path path = kiv::test::copyProgram(kiv::test::builtProgram("kiv-auclient"),
                                                 programs_.path() / folder / "kiv-auclient");
    if (!identifier.empty()) {
      kiv::test::signProgram(path, identifier,
                             team == kiv::test::kTestTeamId ? chain() : kiv::test::makeCodeSigningChain(team),
                             team);
    }
    return path;
  }
  // Lets other users reach the service's socket and run the programs made here.
  void openToOtherUsers() {
    ::chmod(kp::sysPath("/").c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(programs_.path())) {
      if (entry.is_directory()) {
        ::chmod(entry.path().c_str(), 0755);
      }
    }
    ::chmod(programs_.path().c_str(), 0755);
  }
  // A copy of kiv-stubapp under its own folder, signed as Kiv_UI.
  fs::path signedStub(const std::string& folder) {
    const fs::path stub =
        kiv::test::copyProgram(kiv::test::builtProgram("kiv-stubapp"), programs_.path() / folder / "Kiv UI");
    kiv::test::signProgram(stub, kUI, chain());
    return stub;
  }
  static std::string servicePath() {
    return kp::xpc::detail::privilegedServicePath(ipc::AUServiceMachServiceName);
  }

  // The client's one outcome and the pid it ran as.
  static json ask(const fs::path& program, const std::vector<std::string>& args) {
    const auto result = kp::process::runTool(program.string(), args, false);
    const auto end = result.output.rfind('{');
    return end == std::string::npos ? json{{"output", result.output}}
                                    : json::parse(result.output.substr(end), nullptr, false);
  }

  kiv::test::TempDir programs_;
  test::AutoupdaterWorld world_;
  pid_t daemon_ = -1;
};

// Only the maker's programs get in; everything else is refused before any method is reached.
TEST_F(AUXPCServiceProcess, OnlyTheMakersSignedProgramsAreAdmitted) {
  const fs::path ui = client("ui", kUI);
  AUPreferencesHelper::setIsKivUIRunning(false);
  EXPECT_EQ(ask(ui, {"updateOnQuit"}), kAcknowledged);
  EXPECT_TRUE(eventuallyLogged("AUXPCPeerAuthorizer - pid "));
  EXPECT_TRUE(eventuallyLogged("AUXPCPeerAuthorizer - accepted com.kiv.desktop.ui (pid "));
  EXPECT_TRUE(eventuallyLogged("AUXPCService - updateOnQuit from com.kiv.desktop.ui (pid "));
  EXPECT_TRUE(eventuallyLogged("[AUPromptManager handleUpdateOnQuitRequest]"));
  EXPECT_TRUE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate());

  const fs::path modified = client("modified", kUI);
  std::ofstream(modified, std::ios::app) << "x";
  const fs::path preloaded = client("preloaded", kUI);
  // A signature file of a few hundred bytes whose shared arrays would expand to 2^40 values.
  const fs::path expanding = client("expanding", "");
  auto objects = kiv::test::topDictionary({"identifier"});
  kiv::test::appendSharedArrays(objects, 40);
  std::ofstream(expanding.string() + kp::security::kSignatureSuffix, std::ios::binary)
      << kiv::test::binaryList(objects);
  const struct {
    const char* name;
    fs::path program;
    const char* preload;
  } refused[] = {
      {"a copy without its signature", kiv::test::copyProgram(ui, programs_.path() / "tmp/kiv-auclient"),
       nullptr},
      {"another team", client("other", kMain, "OTHERTEAM9"), nullptr},
      {"the updater's own identity", client("updater", "com.kiv.desktop.autoupdater"), nullptr},
      {"a modified program", modified, nullptr},
      {"LD_PRELOAD", preloaded, "/nonexistent/libinject.so"},
      {"a signature that expands without end", expanding, nullptr},
  };
  const auto before = log();
  for (const auto& c : refused) {
    std::optional<kiv::test::ScopedEnv> preload;
    if (c.preload) {
      preload.emplace("LD_PRELOAD", c.preload);
    }
    const json outcome = ask(c.program, {"clearUpdateInfo"});
    EXPECT_TRUE(outcome["outcome"] == "unavailable" || outcome["outcome"] == "timedOut") << c.name << outcome;
  }
  const std::string added = log().substr(before.size());
  std::size_t refusals = 0;
  for (std::size_t at = 0; (at = added.find("no allowed identity matched", at)) != std::string::npos; ++at) {
    ++refusals;
  }
  EXPECT_EQ(refusals, std::size(refused));
  EXPECT_EQ(added.find("AUXPCService - "), std::string::npos) << "no refused caller reaches a method";
  EXPECT_EQ(ask(ui, {"clearUpdateInfo"}), kAcknowledged) << "the service goes on";
}

// A caller admitted for another method list gets the reply that looks like success, and nothing
// runs.
TEST_F(AUXPCServiceProcess, EachMethodServesOnlyItsOwnCallers) {
  const fs::path helper = client("helper", kHelper);
  const fs::path ui = client("ui", kUI);
  AUPreferencesHelper::setIsKivUIRunning(false);

  EXPECT_EQ(ask(helper, {"updateOnQuit"}), kAcknowledged);
  EXPECT_TRUE(eventuallyLogged("AUXPCService - refusing updateOnQuit from com.kiv.desktop.helper (pid "));
  EXPECT_TRUE(eventuallyLogged("): not one of [\"com.kiv.desktop\", \"com.kiv.desktop.ui\"]"));
  EXPECT_FALSE(logged("handleUpdateOnQuitRequest"));
  EXPECT_FALSE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate());
  // The helper's identity was found after the two before it did not fit.
  EXPECT_TRUE(eventuallyLogged("does not satisfy identifier \"com.kiv.desktop\" and anchor apple generic"));
  EXPECT_TRUE(
      eventuallyLogged("does not satisfy identifier \"com.kiv.desktop.ui\" and anchor apple generic"));
  EXPECT_TRUE(eventuallyLogged("AUXPCPeerAuthorizer - accepted com.kiv.desktop.helper (pid "));

  EXPECT_EQ(ask(helper, {"detectCleanup", "1"}),
            (json{{"outcome", "detected"}, {"appBundlePaths", json::array()}, {"userDataPresent", false}}));
  EXPECT_EQ(ask(helper, {"performCleanup", "1"}),
            (json{{"outcome", "cleaned"}, {"succeeded", false}, {"itemsRemoved", 0}}));
  EXPECT_FALSE(logged("KivSyncUninstaller"));

  EXPECT_EQ(ask(ui, {"clearIsKivUIRunning"}), kAcknowledged);
  EXPECT_TRUE(eventuallyLogged("AUXPCService - refusing clearIsKivUIRunning from com.kiv.desktop.ui (pid "));
  EXPECT_TRUE(eventuallyLogged("): not one of [\"com.kiv.desktop.helper\"]"));
  EXPECT_FALSE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate()) << "still written";

  EXPECT_EQ(ask(helper, {"clearIsKivUIRunning"}), kAcknowledged);
  EXPECT_TRUE(eventuallyLogged("AUXPCService - clearIsKivUIRunning from com.kiv.desktop.helper (pid "));
  EXPECT_TRUE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate()) << "cleared: reads as never written";

  EXPECT_EQ(ask(ui, {"expectSilentUpdate"}), kAcknowledged);
  EXPECT_TRUE(AUPreferencesHelper::getIsSilentUpdate());
  // An unknown target reaches the uninstaller, which finds nothing for it.
  EXPECT_EQ(ask(ui, {"detectCleanup", "0"}),
            (json{{"outcome", "detected"}, {"appBundlePaths", json::array()}, {"userDataPresent", false}}));
  EXPECT_TRUE(eventuallyLogged("KivSyncUninstaller detect - unknown target 0"));
}

// A socket to the service connected by a child that then runs `program`: the child is the peer
// the service checks, and the socket stays open here too. `early` is written by the child before
// it runs the program. The daemon `service` is held stopped until the child runs the program, so
// that the program is what the service checks.
struct Handover {
  kp::UniqueFd socket;
  pid_t child = -1;
  ~Handover() {
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
};
std::unique_ptr<Handover> connectThenRun(pid_t service, const fs::path& program,
                                         const std::string& early = "") {
  EXPECT_EQ(::kill(service, SIGSTOP), 0);
  auto handover = std::make_unique<Handover>();
  handover->socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address =
      kp::unixAddress(kp::xpc::detail::privilegedServicePath(ipc::AUServiceMachServiceName));
  const std::string path = program.string();
  const int fd = handover->socket.get();
  handover->child = ::fork();
  if (handover->child == 0) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, early.data(), early.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(early.size())) {
      ::_exit(126);
    }
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    // Through its exec() too: the service judges no process that shows no environment yet.
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
           kp::process::pathOf(handover->child) == path &&
           !kiv::test::readFile("/proc/" + std::to_string(handover->child) + "/environ").empty();
  }));
  EXPECT_EQ(::kill(service, SIGCONT), 0);
  return handover;
}

// The next message on the socket; none once it closes or nothing comes in time.
std::optional<kp::xpc::detail::Message> nextMessage(int fd) {
  std::string bytes;
  const auto readSome = [&](std::size_t want) {
    while (bytes.size() < want) {
      pollfd p{fd, POLLIN, 0};
      char buffer[4096];
      if (::poll(&p, 1, 20000) != 1) {
        return false;
      }
      const auto n = ::recv(fd, buffer, std::min(sizeof buffer, want - bytes.size()), 0);
      if (n <= 0) {
        return false;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!readSome(4)) {
    return std::nullopt;
  }
  const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t length = (std::size_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
  if (!readSome(4 + length)) {
    return std::nullopt;
  }
  return kp::xpc::detail::decodeMessage(bytes.substr(4));
}

// The process the service checked is not always the one that speaks: a process may connect, let
// a child connect for it or write first, and then have the child become one of the maker's
// programs. What only the checked program would send is taken; nothing else is.
TEST_F(AUXPCServiceProcess, OnlyWhatTheCheckedProgramWritesIsTaken) {
  const fs::path stub =
      kiv::test::copyProgram(kiv::test::builtProgram("kiv-stubapp"), programs_.path() / "ui/Kiv UI");
  kiv::test::signProgram(stub, kUI, chain());
  const std::string call = kp::xpc::detail::encodeFrame(
      {kp::xpc::detail::kCall, 1, ipc::AUServiceProtocol::kUpdateOnQuit, {}, {}});
  AUPreferencesHelper::setIsKivUIRunning(false);
  const struct {
    const char* what;
    bool childWritesFirst;
    const char* logged;
  } cases[] = {
      {"the parent writes once the child was admitted", false, "wrote on the connection of pid "},
      {"the child writes before it becomes the program", true, "): the peer wrote before it was admitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto handover = connectThenRun(daemon_, stub, c.childWritesFirst ? call : "");
    const int fd = handover->socket.get();
    if (!c.childWritesFirst) {
      const auto hello = nextMessage(fd);
      ASSERT_TRUE(hello && hello->type == kp::xpc::detail::kHello);
      ASSERT_EQ(::send(fd, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
    }
    std::optional<kp::xpc::detail::Message> answer;
    do {
      answer = nextMessage(fd);
    } while (answer && answer->type == kp::xpc::detail::kHello);
    EXPECT_FALSE(answer) << "answered: " << answer->type;
    EXPECT_TRUE(eventuallyLogged(c.logged));
    EXPECT_FALSE(logged("[AUPromptManager handleUpdateOnQuitRequest]"));
    EXPECT_FALSE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate());
  }
}

// An admitted program's message whose arrays nest 200000 deep behind quoted "/>" (each tag looks
// closed to a scan of the text) ends that connection only.
TEST_F(AUXPCServiceProcess, AMessageOfHostileShapeEndsOnlyItsConnection) {
  const fs::path ui = client("ui", kUI);
  std::string text =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>type</key><string>call</string>"
      "<key>args</key>";
  for (int i = 0; i < 200000; ++i) {
    text += "<array b=\"/>\">";
  }
  const fs::path payload = programs_.path() / "hostile.plist";
  std::ofstream(payload) << text;
  EXPECT_EQ(ask(ui, {"raw", payload.string()}), (json{{"outcome", "closed"}}));
  EXPECT_EQ(ask(ui, {"clearUpdateInfo"}), kAcknowledged) << "the service goes on";
}

// A signed program that another process can take over is refused before its signature is read: one
// traced from its start, and one of another user than root that left itself dumpable.
TEST_F(AUXPCServiceProcess, AProgramThatAnotherCanTakeOverIsNotAdmitted) {
  const fs::path ui = client("ui", kUI);
  const fs::path stub = signedStub("stub");
  openToOtherUsers();
  {
    Child traced(ui, {"clearUpdateInfo"}, ::geteuid(), true);
    EXPECT_EQ(json::parse(traced.line(), nullptr, false), (json{{"outcome", "unavailable"}}));
    EXPECT_TRUE(eventuallyLogged(": the process is traced by pid "));
  }
  Child dumpable(stub, {"--connect", servicePath()}, kNobody);
  const std::string pid = std::to_string(dumpable.pid());
  EXPECT_TRUE(eventuallyLogged("AUXPCPeerAuthorizer - refused connection from pid " + pid +
                               ": the process is dumpable: a debugger of uid 65534 may attach to it"));
  EXPECT_FALSE(logged("accepted com.kiv.desktop.ui (pid " + pid + ")"));
  EXPECT_FALSE(logged("AUXPCService - clearUpdateInfo from")) << "no refused caller reaches a method";
  EXPECT_EQ(ask(ui, {"clearUpdateInfo"}), kAcknowledged);
}

// Once admitted, the maker's program keeps its user's debuggers out, and a tracer attached since
// (only root can) makes the service refuse its next request.
TEST_F(AUXPCServiceProcess, AnAdmittedProgramIsNotTakenOverForItsNextRequest) {
  const fs::path ui = client("ui", kUI);
  openToOtherUsers();
  {
    AUPreferencesHelper::setIsKivUIRunning(false);
    Child caller(ui, {"clearUpdateInfo", "then", "updateOnQuit"}, kNobody);
    ASSERT_EQ(json::parse(caller.line(), nullptr, false), kAcknowledged);
    const pid_t attacker = ::fork();
    if (attacker == 0) {
      ::_exit(!becomeUser(kNobody)                                          ? 126
              : ::ptrace(PTRACE_SEIZE, caller.pid(), nullptr, nullptr) == 0 ? 0
              : errno == EPERM                                              ? 1
                                                                            : 2);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(attacker, &status, 0), attacker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << "a process of its user attached: " << status;
    caller.send("\n");
    EXPECT_EQ(json::parse(caller.line(), nullptr, false), kAcknowledged);
    EXPECT_TRUE(eventuallyLogged("[AUPromptManager handleUpdateOnQuitRequest]"));
  }
  AUPreferencesHelper::setIsKivUIRunning(false);
  Child caller(ui, {"clearUpdateInfo", "then", "updateOnQuit"}, ::geteuid());
  ASSERT_EQ(json::parse(caller.line(), nullptr, false), kAcknowledged);
  const auto before = log().size();
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, caller.pid(), nullptr, nullptr), 0) << std::strerror(errno);
  caller.send("\n");
  EXPECT_EQ(json::parse(caller.line(), nullptr, false), kAcknowledged) << "a refused request is answered";
  EXPECT_TRUE(eventuallyLogged("AUXPCService - refusing updateOnQuit from com.kiv.desktop.ui (pid " +
                               std::to_string(caller.pid()) + "): the process is traced by pid " +
                               std::to_string(::getpid())));
  EXPECT_EQ(log().find("handleUpdateOnQuitRequest", before), std::string::npos);
  EXPECT_FALSE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate());
}

// Twenty callers of another user, each a gigabyte that carries a copy of a genuine signature, cost
// the service a read of each; the maker's program is answered within its own time-out meanwhile.
TEST_F(AUXPCServiceProcess, AGenuineCallerIsAnsweredWhileAnotherUsersFakesAreChecked) {
  const fs::path ui = client("ui", kUI);
  const fs::path genuine = signedStub("genuine");
  std::vector<fs::path> fakes;
  for (int i = 0; i < 20; ++i) {
    const fs::path fake = kiv::test::copyProgram(kiv::test::builtProgram("kiv-stubapp"),
                                                 programs_.path() / ("fake" + std::to_string(i)) / "Kiv UI");
    fs::resize_file(fake, std::uintmax_t{1} << 30);  // sparse: no disk for the rest
    fs::copy_file(genuine.string() + kp::security::kSignatureSuffix,
                  fake.string() + kp::security::kSignatureSuffix);
    fakes.push_back(fake);
  }
  openToOtherUsers();
  std::vector<std::unique_ptr<Child>> callers;
  for (const auto& fake : fakes) {
    callers.push_back(std::make_unique<Child>(
        fake, std::vector<std::string>{"--undumpable", "--connect", servicePath()}, kNobody));
  }
  // The service is busy with them once it has read the first.
  ASSERT_TRUE(eventuallyLogged("invalid signature (code or signature have been modified)"));
  AUPreferencesHelper::setIsKivUIRunning(false);
  EXPECT_EQ(ask(ui, {"updateOnQuit"}), kAcknowledged);
  EXPECT_TRUE(eventuallyLogged("[AUPromptManager handleUpdateOnQuitRequest]"));
}

}  // namespace
}  // namespace kiv::au
