// The engine fpetarnel between kivfpd, kiv-syncpeer and kiv-fpepeer, all real processes, restarted
// while an extension waits for it: the extension announces itself as soon as the engine's socket
// accepts, before the engine has registered its domain again.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "testing/e2e/road.h"
#include "testing/support/testsupport.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

// Forces a rare order of events by stopping processes with signals: the extension's fpeReady must
// be answered while the engine has no registered domain, and the extension must work normally once
// it has. Each step uses the processes the one before left running or stopped, so their order is
// fixed.
class EarlyExtensionRoad : public Road {
 public:
  // options() is static because it is called to build the base class's argument, before this
  // object's own part exists.
  explicit EarlyExtensionRoad(std::ostream& out) : Road(options(), out) {}

  int run() { return Road::run("early extension road: announced before the domain is registered", "early"); }

 private:
  static MainJobOptions options() {
    MainJobOptions options;
    options.buildDir = test::buildDirectory();
    return options;
  }

  bool travel() override {
    writeWhole(work_.cloud() / "readme.txt", "Welcome.\n");
    // A first, ordinary start leaves the engine's domain with kivfpd; the steps after it restart
    // the engine against that domain.
    return startStandIns("first-extension") &&
           step("the engine quit",
                [&] {
                  stop(fpeProcess_.get());
                  quitSyncApplication(work_.logs() / "kiv-syncpeer-ctl-quit");
                  return "its domain stays with kivfpd";
                }) &&
           step("an extension announced itself as soon as the engine accepted",
                [&] {
                  const fs::path socket = work_.container() / (std::string(".") + kProduct + "_FpeToTarnel");
                  std::error_code ignored;
                  // A socket file left behind would satisfy the fs::exists() wait below before the
                  // new engine listens. The error is dropped because the file may well be gone
                  // already.
                  fs::remove(socket, ignored);  // the last engine's, if it left it
                  const json ready = {
                      {"readyParams", {{"identifier", "early-extension"}, {"tempStorageDir", staging()}}}};
                  // Started before the engine, with a connect timeout of 60, so it is already
                  // waiting when the socket appears and announces itself at once.
                  fpeProcess_ = std::make_unique<ChildProcess>(
                      fpePeer_,
                      std::vector<std::string>{"--product", kProduct, "--connect-timeout", "60", "--call",
                                               "fpeReady", ready.dump(), "--stdin-control"},
                      work_.logs() / "kiv-fpepeer-early", true);
                  // The engine goes no further than its wait for the sync application while that is
                  // held, and its look-up of its domain waits while kivfpd is: between the two lies the
                  // gap between the engine's server and its domain, which a busy system opens by itself.
                  startSyncPeer(work_.logs() / "kiv-syncpeer-again");
                  if (!syncProcess_->waitForFields({{"event", "engine"}}, kStepTimeout)) {
                    fail("kiv-syncpeer started no engine" + tailOf(syncProcess_->errorPath()));
                  }
                  syncProcess_->signal(SIGSTOP);
                  if (!eventually([&] { return fs::exists(socket); })) {
                    fail("the engine never listened for the extension" + newestLogTail(work_.engineLogs()));
                  }
                  // Stopped only now that the engine listens, and while the sync application is
                  // still held, so the engine can't have got as far as its domain.
                  kivfpdProcess_->signal(SIGSTOP);
                  // kill() returns before the stop has surely taken effect. Letting the sync
                  // application go on too soon could let kivfpd answer the engine's look-up and
                  // close the gap.
                  if (!eventually([&] { return stoppedWhole(kivfpdProcess_->pid()); })) {
                    fail("kivfpd did not stop");
                  }
                  syncProcess_->signal(SIGCONT);
                  // kivfpd is stopped throughout this wait, so a reply can't have depended on the
                  // domain being registered.
                  const auto reply = fpeProcess_->waitForFields(
                      {{"event", "in"}, {"service", "FileProviderExtensionToTarnel"}, {"method", "fpeReady"}},
                      kStepTimeout);
                  // Three outcomes are told apart: no reply in time and a reply with an error both
                  // fail, and any other reply counts as an answer.
                  if (!reply || reply->value("result", json::object()).contains("error")) {
                    fail("fpeReady was not answered: " + (reply ? reply->dump() : std::string("nothing")) +
                         tailOf(fpeProcess_->errorPath()));
                  }
                  // A timeout of 0 looks only at what has already arrived. A tarnelReady by now
                  // would mean the engine got past its domain, and the answer above would prove
                  // nothing about an early announcement.
                  if (syncProcess_->waitForFields({{"event", "in"}, {"method", "tarnelReady"}},
                                                  milliseconds(0))) {
                    fail("the engine was ready before kivfpd went on: nothing was early");
                  }
                  return "answered while the domain was not registered";
                }) &&
           step("kivfpd went on",
                [&] {
                  // Lets the engine's look-up finish; tarnelReady is the sign that it registered
                  // its domain and went on.
                  kivfpdProcess_->signal(SIGCONT);
                  if (!syncProcess_->waitForFields({{"event", "in"}, {"method", "tarnelReady"}},
                                                   kStepTimeout)) {
                    fail("the engine never sent tarnelReady" + newestLogTail(work_.engineLogs()));
                  }
                  return "the engine registered its domain and is ready";
                }) &&
           step("a file the extension staged is created",
                [&] {
                  const std::string contents = "made after an early announcement\n";
                  // Lies in the folder that fpeReady announced as tempStorageDir, so this also
                  // shows that the early announcement's details were kept.
                  const fs::path path = staging() / "early.txt";
                  writeWhole(path, contents);
                  const json result =
                      call("itemCreated", {{"fpeNodeMetadata", rootFileMetadata(0, "early-note", "early.txt",
                                                                                contents.size(), path)}});
                  // A successful reply isn't enough: the step passes only when the same bytes are
                  // in the cloud.
                  if (!eventually([&] { return readIfThere(work_.cloud() / "early.txt") == contents; })) {
                    fail("the cloud never got early.txt");
                  }
                  return "inode " + std::to_string(result.value("success", std::int64_t{0})) +
                         ", in the cloud";
                }) &&
           step("quit", [&] {
             quitSyncApplication(work_.logs() / "kiv-syncpeer-ctl");
             return "the engine exited with status 0";
           });
  }
};

TEST(EarlyExtension, AFolderAnnouncedBeforeTheDomainIsRegisteredIsTakenOnceItIs) {
  // The road writes its account here, so it is printed only when the test fails.
  std::ostringstream out;
  EarlyExtensionRoad road(out);
  EXPECT_EQ(road.run(), 0) << out.str();
}

}  // namespace
}  // namespace kiv::e2e
