/*
 * Runs ApplicationRunner::runWith with doubles for the mount point monitor, the domain and the
 * application, and checks the order of building and teardown, the exception that comes out and the
 * cache path handed over. The runner builds the doubles itself, so they reach the current test's
 * Script through the global script pointer, append to its events and take their behaviour from it.
 * The fixture must therefore set that pointer before a run starts. The last test instead starts
 * the real application through runApp and ends it by firing the exit signal from a second thread.
 */
#include "tarnel/main/apprunner.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/logging/logcapture.h"
#include "tarnel/fpe/domain/fpedomain.h"
#include "tarnel/fpe/domain/fpedomainbasetestsupport.h"
#include "tarnel/fpe/domain/fpedomaintestsupport.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/main/exitstatus.h"
#include "tarnel/runtime/config/appoptionsimpl.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "tarnel/runtime/process/mountpointmonitor.h"
#include "testing/support/testsupport.h"

namespace kiv {

class FPEProcessManager;

namespace {

using test::LogCapture;
using test::ScopedHome;

constexpr char kVolume[] = "5A0C9E2B-7D41-4F6A-9B3E-1C2D3E4F5A6B";

// What the doubles saw, in order, and how they are to behave; one per test.
struct Script {
  std::vector<std::string> events;
  // Asked for only on a run with a volume UUID; the default location never registers through this
  // call.
  FpeDomainBase::Result registration = FpeDomainBase::Result::Success;
  // Stays empty unless a test sets it; the external volume test expects the cache in a "cache"
  // folder below it.
  std::optional<boost::filesystem::path> stateStore;
  bool disconnectThrows = false;
  // The application's two steps; by default prepare returns true and run returns at once.
  std::function<bool(ExitSignal&)> prepare = [](ExitSignal&) { return true; };
  std::function<void(ExitSignal&)> run = [](ExitSignal&) {};
  // What the domain and the application were given (no references kept: lifetimes are under test).
  const FpeDomainBase* madeDomain = nullptr;
  // Compared with madeDomain by address only, since both objects are gone when the test looks.
  const FpeDomainBase* applicationDomain = nullptr;
  // Stays empty when the runner passes a null monitor, which is how a run without a volume UUID
  // shows itself.
  std::optional<std::string> monitorUUID;
  std::string productName;
  boost::filesystem::path cachePath;
  // Sampled in the application's destructor, the last point at which the application could still
  // see the signal.
  bool exitFiredBeforeTheApplicationWent = false;
};
// Must stay set for as long as a double lives, because their destructors write to it too.
Script* script = nullptr;

class TestMonitor : public MountPointMonitor {
 public:
  explicit TestMonitor(const std::string& uuid) : uuid_(uuid) { script->events.push_back("monitor " + uuid); }
  ~TestMonitor() override { script->events.push_back("monitor released"); }
  bool startMonitoring() {
    script->events.push_back("monitor started");
    return true;
  }
  std::string getMountPointUUID() const override { return uuid_; }

 private:
  std::string uuid_;
};

// Reads the monitor but does not keep it, so the place of "monitor released" in the events depends
// on how long the runner itself holds the monitor.
class TestDomain : public test::NullFpeDomain {
 public:
  TestDomain(ExitSignal&, const std::string& name, std::shared_ptr<MountPointMonitor> monitor) {
    script->productName = name;
    script->madeDomain = this;
    if (monitor) {
      script->monitorUUID = monitor->getMountPointUUID();
    }
    script->events.push_back("domain");
  }
  ~TestDomain() override { script->events.push_back("domain released"); }
  Result registerDomainAndAccessStateStore() override {
    script->events.push_back("registration");
    return script->registration;
  }
  std::optional<boost::filesystem::path> getStateStore() const override { return script->stateStore; }
  void disconnect() override {
    // Recorded before the throw, so the attempt shows in the events even when it fails.
    script->events.push_back("disconnect");
    if (script->disconnectThrows) {
      throw std::runtime_error("domain busy");
    }
  }
};

class TestApplication {
 public:
  // The parameter list has to match what runWith passes to its application type; only the params
  // and the exit signal matter here.
  TestApplication(CheckableMutex&, const AppOptions&, const AppParams& params, ExitSignal& exitSignal,
                  SystemClock&, IpcSender&, ProcessAggregator&, DiskUtils&)
      : exitSignal_(exitSignal) {
    script->applicationDomain = params.getFpeDomain().get();
    script->cachePath = params.getCachePath();
    script->events.push_back("application");
  }
  ~TestApplication() {
    // The exit signal is held by reference and read here, so it has to outlive the application.
    script->exitFiredBeforeTheApplicationWent = exitSignal_.isExitTriggered();
    script->events.push_back("application destroyed");
  }
  bool prepare(const std::shared_ptr<FPEProcessManager>& processManager, bool standalone) {
    // A null manager in standalone mode gives "prepare without process manager, standalone".
    script->events.push_back(std::string("prepare ") + (processManager ? "with" : "without") +
                             " process manager" + (standalone ? ", standalone" : ""));
    return script->prepare(exitSignal_);
  }
  void run() {
    script->events.push_back("run");
    script->run(exitSignal_);
  }

 private:
  ExitSignal& exitSignal_;
};

// Puts a program name in front, as in a real argv where the options start at index 1; an empty
// list thus gives an argc of 1.
std::unique_ptr<AppOptionsImpl> parseOptions(std::vector<const char*> args) {
  args.insert(args.begin(), "fpetarnel");
  return std::make_unique<AppOptionsImpl>(static_cast<int>(args.size()), args.data());
}

// Boost writes a path in quotes when it is streamed, so the expected text goes through the same
// operator as the logged one.
std::string streamed(const boost::filesystem::path& path) {
  std::ostringstream out;
  out << path;
  return out.str();
}

class ApplicationRunnerTest : public ::testing::Test {
 protected:
  ApplicationRunnerTest() { script = &script_; }
  // Cleared so that no later test can write into a Script that has been destroyed.
  ~ApplicationRunnerTest() override { script = nullptr; }

  void run(const AppOptions& options) {
    ApplicationRunner::runWith<TestMonitor, TestDomain, TestApplication>(options);
  }

  // The default cache path is expected below this folder, which lets the tests work it out from
  // home_.home().
  ScopedHome home_;
  Script script_;
};

TEST(ApplicationRunner, RegistrationResultsMapToTheirExceptions) {
  using R = FpeDomainBase::Result;
  EXPECT_NO_THROW(ApplicationRunner::validateDomainRegistration(R::Success));
  // Shares its exception with CannotAccessStateStore, so both end in exit status 31.
  EXPECT_THROW(ApplicationRunner::validateDomainRegistration(R::UnsupportedOsVersion),
               CannotAccessStateStoreForExternalDriveException);
  EXPECT_THROW(ApplicationRunner::validateDomainRegistration(R::ExternalDriveNotMounted),
               ExternalDriveNotMountedException);
  EXPECT_THROW(ApplicationRunner::validateDomainRegistration(R::FailedToRegister),
               FailedToRegisterFpeForExternalDriveException);
  EXPECT_THROW(ApplicationRunner::validateDomainRegistration(R::FailedToGetStateStorePath),
               FailedToGetStateStorePathForExternalDriveException);
  EXPECT_THROW(ApplicationRunner::validateDomainRegistration(R::CannotAccessStateStore),
               CannotAccessStateStoreForExternalDriveException);
  EXPECT_THROW(ApplicationRunner::validateDomainRegistration(static_cast<R>(1)),
               CannotAccessStateStoreForExternalDriveException);
  // A number outside the named results must raise an exception too, and not pass for success.
  EXPECT_THROW(ApplicationRunner::validateDomainRegistration(static_cast<R>(99)),
               CannotAccessStateStoreForExternalDriveException);
}

TEST_F(ApplicationRunnerTest, DefaultLocationBuildsRunsAndTearsDownInOrder) {
  LogCapture log;
  const auto options = parseOptions({"--product-name", "Foo"});
  run(*options);

  // Without a volume UUID there is neither a monitor nor a registration. The application goes
  // before the disconnect, so the domain is still connected while the application's destructor
  // runs.
  EXPECT_EQ(script_.events,
            (std::vector<std::string>{"domain", "application", "prepare without process manager", "run",
                                      "application destroyed", "disconnect", "domain released"}));
  EXPECT_EQ(script_.productName, "Foo");
  EXPECT_FALSE(script_.monitorUUID);
  EXPECT_EQ(script_.applicationDomain, script_.madeDomain);
  const boost::filesystem::path cache =
      boost::filesystem::path(home_.home().string()) / "Library/Application Support/Kiv/Foo/cache";
  EXPECT_EQ(script_.cachePath, cache);
  const int cacheLine = log.find("Cache Path: " + streamed(cache));
  // Stops the test when the line is missing; a negative index would let the order check below pass
  // for nothing.
  ASSERT_GE(cacheLine, 0);
  EXPECT_GT(log.find("App initializing, wiring up all components"), cacheLine);
  // The run ended without a firing of its own: the runner's guard fired, before the application went.
  EXPECT_TRUE(log.contains("Exit signal triggered for reason: App Exiting"));
  EXPECT_TRUE(script_.exitFiredBeforeTheApplicationWent);
}

TEST_F(ApplicationRunnerTest, CachePathTextIsTheFileSystemLibrarysQuotedForm) {
  LogCapture log;
  // Boost escapes with an ampersand: each inner quote gets one in front and an ampersand is
  // doubled, so A "B" & C is logged as A &"B&" && C inside plain outer quotes.
  const auto options = parseOptions({"--product-name", "A \"B\" & C"});
  run(*options);
  EXPECT_TRUE(log.contains("Cache Path: \"" + home_.home().string() +
                           "/Library/Application Support/Kiv/A &\"B&\" && C/cache\""));
}

TEST_F(ApplicationRunnerTest, StandaloneIsHandedToPrepare) {
  const auto options = parseOptions({"--standalone"});
  run(*options);
  // Index 2 because "domain" and "application" come first.
  EXPECT_EQ(script_.events.at(2), "prepare without process manager, standalone");
}

TEST_F(ApplicationRunnerTest, PrepareFalseSkipsRunAndEndsNormally) {
  LogCapture log;
  script_.prepare = [](ExitSignal& exitSignal) {
    // Fired without an exception, so there is nothing to rethrow and the run ends normally.
    exitSignal("Sync application exited", boost::none);
    return false;
  };
  const auto options = parseOptions({});
  EXPECT_NO_THROW(run(*options));
  EXPECT_EQ(std::count(script_.events.begin(), script_.events.end(), "run"), 0);
  EXPECT_EQ(script_.events.back(), "domain released");
  // One firing and no "already triggered" line: the runner's guard must notice that the signal has
  // gone and leave it alone.
  EXPECT_EQ(log.count("Exit signal triggered for reason: "), 1);
  EXPECT_EQ(log.count("Exit signal already triggered"), 0);
}

TEST_F(ApplicationRunnerTest, ErrorFiredByAWorkerIsRethrownOnTheMainThreadAndMapped) {
  LogCapture log;
  script_.run = [](ExitSignal& exitSignal) {
    std::thread worker([&exitSignal] {
      try {
        KIV_THROW(FpeItemTypeMismatchException());
      } catch (...) {
        // The exception is captured on the worker and travels inside the signal, because leaving
        // the thread function uncaught would end the process.
        exitSignal("Item type mismatch", boost::current_exception());
      }
    });
    // Joined before run returns, so the signal has surely fired when the runner looks for an error
    // to rethrow.
    worker.join();
  };
  const auto options = parseOptions({});
  int status = -1;
  try {
    run(*options);
    ADD_FAILURE() << "the run ended normally";
  } catch (const FpeItemTypeMismatchException&) {
    // Has to be called inside the handler, since the status is taken from the exception in flight.
    // If the handler is never entered, status stays -1 and the check for 17 fails.
    status = exitStatusForCurrentException();
  }
  EXPECT_EQ(status, 17);
  // Everything was torn down first, and the guard did not fire a second time.
  EXPECT_EQ(script_.events.back(), "domain released");
  EXPECT_EQ(log.count("Exit signal triggered for reason: "), 1);
  EXPECT_EQ(log.count("Exit signal already triggered"), 0);
  EXPECT_EQ(log.count("App Exiting"), 0);
}

TEST_F(ApplicationRunnerTest, FailureOnTheMainThreadFiresTheExitBeforeTeardown) {
  LogCapture log;
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not fit a function returning bool.
  script_.prepare = [](ExitSignal&) -> bool { KIV_THROW(DatabaseInconsistencyException()); };
  const auto options = parseOptions({});
  EXPECT_THROW(run(*options), DatabaseInconsistencyException);
  EXPECT_TRUE(log.contains("Exit signal triggered for reason: App Exiting"));
  // The exception leaves prepare after the application was built, so the guard must fire during
  // unwinding before the application's destructor runs.
  EXPECT_TRUE(script_.exitFiredBeforeTheApplicationWent);
  EXPECT_EQ(script_.events.back(), "domain released");
}

TEST_F(ApplicationRunnerTest, DisconnectFailureDoesNotChangeTheOutcome) {
  script_.disconnectThrows = true;
  const auto options = parseOptions({});
  EXPECT_NO_THROW(run(*options));

  // The second run uses the same Script: the events start afresh, but disconnect still throws. The
  // database failure must come out, not the "domain busy" error raised while it unwinds.
  script_.events.clear();
  script_.prepare = [](ExitSignal&) -> bool { KIV_THROW(DatabaseInconsistencyException()); };
  EXPECT_THROW(run(*options), DatabaseInconsistencyException);
  EXPECT_EQ(script_.events.back(), "domain released");
}

TEST_F(ApplicationRunnerTest, ExternalVolumeRegistersBeforeAnythingAndCachesInTheStateFolder) {
  LogCapture log;
  // The runner adds "cache" to this folder, which gives /Volumes/External/.state/cache in place of
  // the path under home.
  script_.stateStore = boost::filesystem::path("/Volumes/External/.state");
  const auto options = parseOptions({"--volume-uuid", kVolume});
  run(*options);
  // Registration stands before the application because the cache path depends on the state store.
  // The monitor is released last, after the domain that was given it.
  EXPECT_EQ(script_.events,
            (std::vector<std::string>{"monitor " + std::string(kVolume), "monitor started", "domain",
                                      "registration", "application", "prepare without process manager", "run",
                                      "application destroyed", "disconnect", "domain released",
                                      "monitor released"}));
  EXPECT_EQ(script_.monitorUUID, std::string(kVolume));
  EXPECT_EQ(script_.cachePath, boost::filesystem::path("/Volumes/External/.state/cache"));
  EXPECT_TRUE(log.contains("Cache Path: \"/Volumes/External/.state/cache\""));
}

TEST_F(ApplicationRunnerTest, FailedVolumeRegistrationBuildsNothingAndDisconnectsNothing) {
  const auto options = parseOptions({"--volume-uuid", kVolume});
  // Four runs share one Script, so each pass clears the events and sets its own result.
  for (const auto& [result, status] : std::vector<std::pair<FpeDomainBase::Result, int>>{
           {FpeDomainBase::Result::ExternalDriveNotMounted, 29},
           {FpeDomainBase::Result::FailedToRegister, 28},
           {FpeDomainBase::Result::FailedToGetStateStorePath, 30},
           {FpeDomainBase::Result::CannotAccessStateStore, 31},
       }) {
    SCOPED_TRACE(status);
    script_.events.clear();
    script_.registration = result;
    int got = -1;
    try {
      run(*options);
    } catch (...) {
      // Catches everything because each row raises another type; the status tells them apart, and
      // a run that ends normally leaves got at -1.
      got = exitStatusForCurrentException();
    }
    EXPECT_EQ(got, status);
    // Neither "application" nor "disconnect" may appear: the failure leaves before the application
    // is built, yet the domain and the monitor are still released.
    EXPECT_EQ(script_.events,
              (std::vector<std::string>{"monitor " + std::string(kVolume), "monitor started", "domain",
                                        "registration", "domain released", "monitor released"}));
  }
}

// The real application over the File Provider daemon: standalone mode has no sync application
// and no signal handling, so only the exit signal ends it, which the inner run lets a test hold.
class ApplicationRunnerStandaloneTest : public test::FileProviderTest {};

TEST_F(ApplicationRunnerStandaloneTest, RunsWithoutASyncApplicationUntilTheExitSignal) {
  LogCapture log(logging::Level::info);
  const auto options = parseOptions({"--standalone"});
  ExitSignal exitSignal;
  const auto domain = std::make_shared<FpeDomain>(exitSignal, options->getProductName());
  // Built by hand from the default location's parent folder and cache name, since runApp is called
  // here without runWith.
  const AppParamsImpl params(domain, options->getDefaultCacheDirParent() / options->getCacheName());
  // runApp holds the main thread until the signal fires, so another thread must fire it. A timeout
  // after 60 seconds only records a failure; the signal is fired all the same, so the test cannot
  // hang on it.
  std::thread stopper([&] {
    EXPECT_TRUE(test::waitUntil([&] { return log.find("Successfully registered the FPE for Kiv") >= 0; },
                                std::chrono::seconds(60)));
    exitSignal("Test over", boost::none);
  });
  EXPECT_NO_THROW(ApplicationRunner::runApp(exitSignal, *options, params));
  // Joined while the log and the exit signal, which the thread uses by reference, still exist.
  stopper.join();
  // No runner is there to disconnect the domain after runApp, so the test does it.
  domain->disconnect();

  for (const char* line : {"Started Tarnel in standalone mode", "Mounting drive", "Base App quit"}) {
    EXPECT_EQ(log.count(line), 1) << line;
  }
  // Standalone mode has no sync application to report readiness, so this wait must not occur.
  EXPECT_EQ(log.count("Waiting for engineReady"), 0);
  EXPECT_EQ(log.count("Exit signal triggered for reason: "), 1);
  EXPECT_TRUE(log.contains("Exit signal triggered for reason: Test over"));
  // No channel of the sync application was opened in the home folder.
  for (const auto& entry : std::filesystem::directory_iterator(home_.home())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".Kiv_")) << entry.path();
  }
  // Looked up after the disconnect: the domain must stay registered with the system under the
  // default product name.
  bool registered = false;
  for (const auto& state : test::fpctl::domains()) {
    registered = registered || state.domain.displayName == "Kiv";
  }
  EXPECT_TRUE(registered);
}

}  // namespace
}  // namespace kiv
