// The File Provider drive over the real local data manager, cache, tree and database and a real
// extension server: a scripted domain, mount-path source and clock drive the mount sequence, and
// one case mounts through the test's own File Provider daemon.
#include "tarnel/ipc/drive/macfpedrive.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <boost/thread/future.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExtensionToTarnel.h"
#include "shared/logging/logcapture.h"
#include "tarnel/fpe/domain/fpedomain.h"
#include "tarnel/fpe/domain/fpedomainbasetestsupport.h"
#include "tarnel/fpe/domain/fpedomaintestsupport.h"
#include "tarnel/fpe/drive/fpeoperationtimeoutexception.h"
#include "tarnel/fpe/drive/fpeutils.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/ipc/fpe/fpeipcmanager.h"
#include "tarnel/ipc/fpelocaldatamanagerpartstestsupport.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Also serves as a domain identifier in one look-up case: a domain whose identifier equals the
// product name is registered again under that name, not under kExpected.
constexpr char kProduct[] = "Kiv";
constexpr char kExpected[] = "6f1c2d7e-3a4b-4c5d-8e9f-0a1b2c3d4e5f";
constexpr char kMountPath[] = "/Users/someone/Library/CloudStorage/Kiv";

// What happened, in order, across the drive's collaborators.
class Journal {
 public:
  // Locked because mount() often runs on a std::async thread, which adds entries while the test
  // thread may be reading them.
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(entry);
  }
  // Returns a copy, so a caller can compare or index the entries without holding the lock while
  // the mounting thread may still add more.
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;  // guards entries_
  std::vector<std::string> entries_;
};

// Keeps the metrics and the ready call; the root's fetch after the ready call is dropped.
class DriveIpcSender : public test::MetricRecordingIpcSender {
 public:
  explicit DriveIpcSender(Journal& journal) : journal_(journal) {}

  // The entry goes in before the promise is set, so a test that wakes from waitForReady() already
  // finds it. A promise takes one value only: a second ready call on the same sender would throw
  // std::future_error.
  void tarnelReady(const TarnelInfo& info) override {
    journal_.add("ready " + info.fpeMountPath);
    ready_.set_value();
  }
  void fetchFolder(const FolderFetchParams&) override {}

  // The limit is 20 real seconds, not time on the scripted clock. Returns false when no ready call
  // came by then.
  bool waitForReady() { return readyFuture_.wait_for(20s) == std::future_status::ready; }

 private:
  Journal& journal_;
  std::promise<void> ready_;
  // Must stay declared after ready_, which its initializer uses. get_future() may be called once
  // per promise, so the future is kept; waiting on it does not consume it.
  std::future<void> readyFuture_ = ready_.get_future();
};

// How one registration ends.
enum class Registration { Succeeds, Fails, FolderExists, NeverAnswers, FiresExit };

// Answers the look-up with the scripted identifier and each registration with the next scripted
// outcome (the last one repeats); journals both.
class ScriptedDomain : public test::NullFpeDomain {
 public:
  ScriptedDomain(Journal& journal, ExitSignal& exitSignal) : journal_(journal), exitSignal_(exitSignal) {}

  // The time-out becomes part of the entry, so the expected "look up Kiv 90000" also pins the 90
  // seconds that the drive allows.
  std::optional<std::string> getExistingDomainIdentifierWithTimeout(
      const std::string& name, std::chrono::milliseconds timeout) override {
    journal_.add("look up " + name + " " + std::to_string(timeout.count()));
    return existingIdentifier;
  }
  // Outcomes that answer do so before this call returns, so the drive finds the completion already
  // set and needs no timed wait for it. NeverAnswers and FiresExit leave it unset.
  void registerFpeInDefaultLocation(const std::string& name, const std::string& identifier,
                                    const Completion& completion, bool newDomain) override {
    journal_.add("register " + name + " " + identifier + (newDomain ? " new" : " existing"));
    ++registrations;
    // The deque must hold at least one outcome, as back() on an empty one is undefined. With
    // {NeverAnswers, Succeeds} the first call takes and removes NeverAnswers; the second and later
    // calls get Succeeds, which stays.
    const Registration outcome = outcomes.size() > 1 ? outcomes.front() : outcomes.back();
    if (outcomes.size() > 1) {
      outcomes.pop_front();
    }
    switch (outcome) {
      case Registration::Succeeds:
        completion->set_value();
        break;
      case Registration::Fails:
        completion->set_exception(FailedToRegisterFpeException());
        break;
      case Registration::FolderExists:
        completion->set_exception(FpeFailedAddDomainFolderAlreadyExistsException());
        break;
      case Registration::NeverAnswers:
        break;
      case Registration::FiresExit:
        // Fired from inside the registration call, on the mounting thread, with no answer given:
        // the drive has to notice the exit instead of a result.
        exitSignal_("Sync application ended", boost::none);
        break;
    }
  }
  bool isMountingOnExternalDrive() const override { return external; }

  // Empty means that the look-up finds no domain.
  std::optional<std::string> existingIdentifier;
  bool external = false;
  std::deque<Registration> outcomes{Registration::Succeeds};
  // Not guarded by a lock: tests read it once mount() has ended, either on their own thread or
  // through the future that ran it.
  int registrations = 0;

 private:
  Journal& journal_;
  ExitSignal& exitSignal_;
};

// Each call answers with the next scripted outcome: a path, or the exception it throws.
class ScriptedFpeUtils : public FpeUtils {
 public:
  using Outcome = std::function<std::string()>;

  static Outcome path(const std::string& path) {
    return [path] { return path; };
  }
  static Outcome timeout() {
    // The return type is spelled out because a lambda that only throws would deduce void, which
    // does not convert to an Outcome.
    return []() -> std::string { KIV_THROW(FpeOperationTimeoutException()); };
  }
  static Outcome invalidated() {
    return []() -> std::string { KIV_THROW(FpeConnectionInvalidatedException()); };
  }
  // Without a code the exception carries no errno at all, which the drive must tell apart from a
  // failure that has one.
  static Outcome failed(std::optional<int> code) {
    return [code]() -> std::string {
      FpeOperationFailedException e;
      if (code) {
        e << errinfo_errno(*code);
      }
      KIV_THROW(e);
    };
  }

  std::string getMountPath() override {
    ++calls;
    // Copied, not referenced: pop_front() below destroys the stored function before it is called.
    const Outcome outcome = outcomes.size() > 1 ? outcomes.front() : outcomes.back();
    if (outcomes.size() > 1) {
      outcomes.pop_front();
    }
    return outcome();
  }

  // Must never be empty, for the same reason as the scripted registrations.
  std::deque<Outcome> outcomes{path(kMountPath)};
  int calls = 0;
};

// Time moves only when the drive pauses or waits: a pause is taken at once, a timed wait ends at
// its deadline unless `onWait` (run with the waiter's lock released) fires the exit signal.
class SteppingClock : public SystemClock {
 public:
  using SystemClock::waitUntil;

  // Wall-clock time stands still; only steadyNow() follows the pauses and waits.
  std::int64_t now() const override { return 1700000000; }
  boost::chrono::steady_clock::time_point steadyNow() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return boost::chrono::steady_clock::time_point() + elapsed_;
  }
  void sleepFor(const boost::chrono::milliseconds& duration) const override {
    // The call returns at once but still advances the steady time, so deadlines computed
    // afterwards start from the later moment.
    std::lock_guard<std::mutex> guard(mutex_);
    pauses_.push_back(duration.count());
    elapsed_ += duration;
  }
  // The condition variable is ignored, since nothing really blocks. From time 0, a deadline at
  // 1000 ms records 1000 and moves the time to 1000 ms; a following deadline at 2000 ms records
  // 1000 again.
  void waitUntil(boost::condition_variable_any&, boost::unique_lock<boost::mutex>& lock,
                 const boost::chrono::steady_clock::time_point& deadline) const override {
    int wait = 0;
    {
      // Held for this block only: onWait may end up reading this clock, which would deadlock if
      // mutex_ were still locked.
      std::lock_guard<std::mutex> guard(mutex_);
      const auto now = boost::chrono::steady_clock::time_point() + elapsed_;
      waits_.push_back(boost::chrono::duration_cast<boost::chrono::milliseconds>(deadline - now).count());
      wait = static_cast<int>(waits_.size());
      // steadyNow() is the clock's epoch plus elapsed_, so the deadline's distance from the epoch
      // is exactly the new elapsed time.
      elapsed_ = deadline.time_since_epoch();
    }
    if (onWait) {
      // A real condition wait also gives up the caller's lock while waiting. Code reached through
      // onWait can then take that lock, and the caller gets it back locked, as it expects.
      lock.unlock();
      onWait(wait);
      lock.lock();
    }
  }

  // The plain pauses and the timed waits, in milliseconds.
  std::vector<long long> pauses() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return pauses_;
  }
  std::vector<long long> waits() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return waits_;
  }

  // Called with the 1-based number of the wait.
  std::function<void(int)> onWait;

 private:
  mutable std::mutex mutex_;  // guards everything below
  // Mutable because the drive holds the clock as a const reference and the overrides are const,
  // yet each pause or wait has to move the time.
  mutable boost::chrono::nanoseconds elapsed_{0};
  mutable std::vector<long long> pauses_;
  mutable std::vector<long long> waits_;
};

// Journals the server start before starting the real server.
class JournaledFpeIpcManager : public FpeIpcManager {
 public:
  JournaledFpeIpcManager(Journal& journal, const std::shared_ptr<FpeSender>& sender, ExitSignal& exitSignal)
      : FpeIpcManager(std::make_shared<FileProviderExtensionToTarnelNull>(), sender, "Test", exitSignal),
        journal_(journal) {}

  // The entry is written first, so it precedes whatever the running server leads to;
  // afterServerStart() relies on that order.
  void startServer() override {
    journal_.add("start server");
    FpeIpcManager::startServer();
  }

 private:
  Journal& journal_;
};

struct DriveFolders {
  test::LogCapture log{logging::Level::debug};
  test::TempDir container;
  // Initialized from container, which must therefore stay declared above it. Members are destroyed
  // in reverse, so this object goes before the directory does.
  test::ScopedEnv containerEnv{"KIV_GROUP_CONTAINER", container.path().string()};
  test::TempDir dir;
};

struct SyncSide {
  explicit SyncSide(Journal& journal) : sender(journal) {}
  DriveIpcSender sender;
  test::IdleProcessAggregator processes;
  test::RecordingDownloader downloader;
};

// The engine's parts that the drive reaches, as the application builds them.
struct DriveParts : Journal,
                    DriveFolders,
                    test::FpeCacheSurroundings,
                    SyncSide,
                    test::FpeLocalDataManagerParts {
  // The order of the bases matters: the journal comes first because the sender keeps a reference
  // to it, the folders precede the cache surroundings that are given dir, and the data manager's
  // parts come last because they take the sender, downloader and processes.
  DriveParts()
      : FpeCacheSurroundings(fs::path(dir.path().string())),
        SyncSide(static_cast<Journal&>(*this)),
        FpeLocalDataManagerParts(*this, fs::path(dir.path().string()), sender, downloader, processes),
        manager(makeManager<FpeLocalDataManager>()),
        fpeIpcManager(*this, fpeSender, exitSignal) {}
  // Drops this reference while fpeIpcManager still exists; plain reverse destruction would end
  // fpeIpcManager first. In both users of this struct the drive, which shares the manager, is
  // already gone by then.
  ~DriveParts() { manager.reset(); }

  std::shared_ptr<FpeLocalDataManager> manager;
  JournaledFpeIpcManager fpeIpcManager;
};

// The drive over scripted neighbours; drive() builds it once the test has set the scripts.
struct Rig : DriveParts {
  Rig() : scriptedDomain(*this, exitSignal) {}

  // Built on first use and then reused, so both callbacks are connected once and before mount()
  // can run. The drive refers to the scripted objects, it does not copy them, so they have to stay
  // in place.
  MacFpeDrive& drive() {
    if (!macDrive) {
      macDrive = std::make_unique<MacFpeDrive>(kProduct, exitSignal, manager, fpeIpcManager, scriptedDomain,
                                               paths, kExpected, sender, steps);
      macDrive->addDomainRegisteredCallback([this] { add("registered"); });
      macDrive->addDriveMountedCallback([this] { add("mounted"); });
    }
    return *macDrive;
  }

  // Mounts on another thread, waits for the ready call, checks that mount() still blocks, ends
  // the engine and returns once mount() has.
  void mountUntilReadyThenExit() {
    // launch::async forces a thread of its own; a deferred task would not start before get(), and
    // the ready call would never come.
    auto mounted = std::async(std::launch::async, [this] { drive().mount(); });
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(sender.waitForReady());
    EXPECT_EQ(mounted.wait_for(0s), std::future_status::timeout) << "mount() returned before the exit";
    exitSignal("Sync application ended", boost::none);
    // Rethrows in the test whatever mount() threw. It also waits for the thread to finish, so the
    // "mounted" entry and the plain counters can be read afterwards.
    mounted.get();
  }

  ScriptedDomain scriptedDomain;
  ScriptedFpeUtils paths;
  SteppingClock steps;
  // Declared last so that it is destroyed first, while the domain, paths and clock it refers to
  // still exist.
  std::unique_ptr<MacFpeDrive> macDrive;
};

std::vector<std::string> afterServerStart(const std::vector<std::string>& rest) {
  std::vector<std::string> entries{"start server"};
  entries.insert(entries.end(), rest.begin(), rest.end());
  return entries;
}

MetricData countMetric(const std::string& module, const std::string& name,
                       const std::map<MetricField, std::string>& keyValuePairs = {}) {
  return MetricData(module, name, MetricType::COUNT, 1, {}, keyValuePairs);
}

TEST(MacFpeDriveTest, ExistingDomainDecidesTheMetricAndTheRegisteredIdentifier) {
  struct Case {
    std::optional<std::string> existing;
    std::optional<std::string> metric;
    std::string registration;
  };
  // An absent domain is registered as new under kExpected and yields no metric. A matching one is
  // registered as existing. One identified as "Kiv" keeps that identifier, so the third entry ends
  // in "Kiv Kiv existing".
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, std::string("register Kiv ") + kExpected + " new"},
      {kExpected, "FPE_CONSISTENCY_DOMAIN_IDS_MATCH", std::string("register Kiv ") + kExpected + " existing"},
      {kProduct, "FPE_CONSISTENCY_DOMAIN_ID_CHECK_SKIPPED_LEGACY_ID", "register Kiv Kiv existing"},
  };
  for (const Case& c : cases) {
    // Each case gets its own Rig, because the journal and metrics accumulate and the ready promise
    // can be set only once.
    SCOPED_TRACE(c.existing.value_or("no domain"));
    Rig rig;
    rig.scriptedDomain.existingIdentifier = c.existing;
    rig.mountUntilReadyThenExit();

    EXPECT_EQ(rig.entries(), afterServerStart({"look up Kiv 90000", c.registration, "registered",
                                               std::string("ready ") + kMountPath, "mounted"}));
    std::vector<MetricData> expected;
    if (c.metric) {
      expected.push_back(countMetric("macfpedrive", *c.metric));
    }
    EXPECT_EQ(rig.sender.metrics(), expected);
    EXPECT_TRUE(rig.sender.unexpectedCalls().empty());
  }
}

TEST(MacFpeDriveTest, ForeignIdentifierStopsTheEngineBeforeAnyRegistration) {
  Rig rig;
  rig.scriptedDomain.existingIdentifier = "0a0a0a0a-1111-2222-3333-444444444444";
  // Mounting on the test's own thread is possible because the exception comes before the drive
  // starts waiting for the exit signal.
  EXPECT_THROW(rig.drive().mount(), FpeDomainMismatchException);
  EXPECT_EQ(rig.entries(), afterServerStart({"look up Kiv 90000"}));
  EXPECT_TRUE(rig.exitSignal.isExitTriggered());
  EXPECT_TRUE(rig.log.contains("Exit signal triggered for reason: Drive failed to mount"));
  EXPECT_TRUE(
      rig.log.contains(std::string("Actual and expected FPE domain identifiers do not match. Expected: ") +
                       kExpected + ", actual: 0a0a0a0a-1111-2222-3333-444444444444"));
  EXPECT_TRUE(rig.sender.metrics().empty());
}

TEST(MacFpeDriveTest, DomainOnAnExternalVolumeIsNeitherLookedUpNorRegistered) {
  Rig rig;
  rig.scriptedDomain.external = true;
  rig.mountUntilReadyThenExit();
  EXPECT_EQ(rig.entries(), afterServerStart({"registered", std::string("ready ") + kMountPath, "mounted"}));
}

TEST(MacFpeDriveTest, FifteenFailedRegistrationsStopTheEngineWithTheirReason) {
  struct Case {
    Registration outcome;
    std::string reason;
    // EXPECT_THROW needs the exception type at compile time, so each case carries its own check
    // instead of a value.
    std::function<void(MacFpeDrive&)> expectThrow;
  };
  const std::vector<Case> cases{
      {Registration::Fails, "Failed to register FPE",
       [](MacFpeDrive& d) { EXPECT_THROW(d.mount(), FailedToRegisterFpeException); }},
      {Registration::FolderExists, "Failed to add domain, Kiv folder already exists",
       [](MacFpeDrive& d) { EXPECT_THROW(d.mount(), FpeFailedAddDomainFolderAlreadyExistsException); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Rig rig;
    rig.scriptedDomain.outcomes = {c.outcome};
    c.expectThrow(rig.drive());

    EXPECT_EQ(rig.scriptedDomain.registrations, 15);
    // A 1-second pause after each failure but the last.
    EXPECT_EQ(rig.steps.waits(), std::vector<long long>(14, 1000));
    EXPECT_EQ(rig.log.count("Retrying after delay: " + c.reason), 14);
    EXPECT_TRUE(rig.log.contains("Exit signal triggered for reason: Drive failed to mount: " + c.reason));
    EXPECT_EQ(rig.paths.calls, 0);
  }
}

TEST(MacFpeDriveTest, UnconfirmedRegistrationIsRetriedAfterItsTenSeconds) {
  Rig rig;
  rig.scriptedDomain.outcomes = {Registration::NeverAnswers, Registration::Succeeds};
  rig.mountUntilReadyThenExit();
  EXPECT_EQ(rig.scriptedDomain.registrations, 2);
  EXPECT_TRUE(rig.log.contains("FPE registration callback timed out"));
  // The registration wait looks at the completion in short steps up to its 10 seconds; then
  // comes the 1-second pause before the next registration.
  const std::vector<long long> waits = rig.steps.waits();
  // One wait for the registration and one for the pause are the minimum that the checks below can
  // tell apart.
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits.back(), 1000);
  long long registrationWait = 0;
  // Stops before the last wait, which is the retry pause. Only the sum is checked, so the length
  // of the short steps may change as long as they add up to 10 seconds.
  for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
    registrationWait += waits[i];
  }
  EXPECT_EQ(registrationWait, 10000);
}

TEST(MacFpeDriveTest, ExitDuringRegistrationReturnsWithoutMounting) {
  struct Case {
    std::string name;
    Registration outcome;
    bool exitInPause;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"while registering", Registration::FiresExit, false, "Exit detected while registering for fpe"},
      {"while pausing", Registration::Fails, true, "Exit detected while retrying fpe registration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.scriptedDomain.outcomes = {c.outcome};
    if (c.exitInPause) {
      // The scripted failure needs no wait of its own, so the first timed wait is the retry pause
      // and the exit lands inside it.
      rig.steps.onWait = [&rig](int) { rig.exitSignal("Sync application ended", boost::none); };
    }
    EXPECT_NO_THROW(rig.drive().mount());

    EXPECT_EQ(rig.scriptedDomain.registrations, 1);
    EXPECT_TRUE(rig.log.contains(c.logged));
    EXPECT_EQ(rig.paths.calls, 0);
    // Neither "registered" nor "ready" may follow: an exit at this stage skips the callbacks as
    // well as the mount.
    EXPECT_EQ(rig.entries(),
              afterServerStart({"look up Kiv 90000", std::string("register Kiv ") + kExpected + " new"}));
    EXPECT_TRUE(rig.sender.unexpectedCalls().empty());
  }
}

TEST(MacFpeDriveTest, MountPathIsAskedFiveTimesWithTenSecondPausesThenFails) {
  using Outcome = ScriptedFpeUtils::Outcome;
  struct Case {
    std::string name;
    std::deque<Outcome> outcomes;
    std::optional<std::string> errorCode;
  };
  // The last outcome repeats up to the fifth attempt. The third case shows that an errno seen once
  // is still reported when later failures carry none.
  const std::vector<Case> cases{
      {"time-outs and broken connections",
       {ScriptedFpeUtils::timeout(), ScriptedFpeUtils::invalidated(), ScriptedFpeUtils::timeout()},
       std::nullopt},
      {"errno 5 then time-outs", {ScriptedFpeUtils::failed(5), ScriptedFpeUtils::timeout()}, "5"},
      {"errno 5 then a failure without one",
       {ScriptedFpeUtils::failed(5), ScriptedFpeUtils::failed(std::nullopt)},
       "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.paths.outcomes = c.outcomes;
    EXPECT_THROW(rig.drive().mount(), FailedToGetFpeMountPathException);

    EXPECT_EQ(rig.paths.calls, 5);
    // Five attempts have four gaps. These pauses go through sleepFor(), unlike those between
    // registrations.
    EXPECT_EQ(rig.steps.pauses(), std::vector<long long>(4, 10000));
    std::vector<MetricData> expected;
    if (c.errorCode) {
      expected.push_back(countMetric("GET_MOUNTING_PATH", "FAILED_TO_GET_MOUNT_PATH",
                                     {{MetricField::ERROR_CODE, *c.errorCode}}));
    }
    EXPECT_EQ(rig.sender.metrics(), expected);
    EXPECT_TRUE(rig.log.contains("Retried getting mount path max number of times"));
    // Unlike a failed registration, a missing mount path leaves the exit signal unfired; the
    // exception alone reports it.
    EXPECT_FALSE(rig.exitSignal.isExitTriggered());
  }
}

TEST(MacFpeDriveTest, MountPathFoundOnTheThirdAttemptAfterTwoPauses) {
  Rig rig;
  rig.paths.outcomes = {ScriptedFpeUtils::timeout(), ScriptedFpeUtils::invalidated(),
                        ScriptedFpeUtils::path(kMountPath)};
  rig.mountUntilReadyThenExit();
  EXPECT_EQ(rig.paths.calls, 3);
  EXPECT_EQ(rig.steps.pauses(), (std::vector<long long>{10000, 10000}));
  EXPECT_EQ(rig.entries(),
            afterServerStart({"look up Kiv 90000", std::string("register Kiv ") + kExpected + " new",
                              "registered", std::string("ready ") + kMountPath, "mounted"}));
  EXPECT_TRUE(rig.log.contains("Filesystem is mounted."));
}

// The whole sequence against the test's File Provider daemon: the domain is registered under the
// expected identifier and the ready call carries the folder the daemon shows it in.
class MacFpeDriveDaemonTest : public test::FileProviderTest {
 protected:
  // Declared first because the domain and the drive take references into it; the drive, declared
  // last, is destroyed before everything it uses.
  DriveParts parts;
  std::shared_ptr<FpeDomain> domain = std::make_shared<FpeDomain>(parts.exitSignal, kProduct);
  FpeUtils utils;
  // Uses the constructor without a clock, so no scripted time is involved in this mount.
  MacFpeDrive drive{kProduct, parts.exitSignal, parts.manager, parts.fpeIpcManager, *domain,
                    utils,    kExpected,        parts.sender};
};

TEST_F(MacFpeDriveDaemonTest, RegistersTheDomainAndReportsItsMountPath) {
  auto mounted = std::async(std::launch::async, [this] { drive.mount(); });
  ASSERT_TRUE(parts.sender.waitForReady());
  const std::string folder = (home_.home() / "Library" / "CloudStorage" / kProduct).string();
  // Safe to expect as the last entry although mount() is still running: no callbacks are connected
  // to this drive, so nothing journals "registered" or "mounted".
  EXPECT_EQ(parts.entries().back(), "ready " + folder);
  // Asked while mount() still blocks, so the identifier is read from the daemon before the
  // engine's exit begins.
  EXPECT_EQ(domain->getExistingDomainIdentifierWithTimeout(kProduct, 5000ms), std::string(kExpected));

  parts.exitSignal("Sync application ended", boost::none);
  mounted.get();
  EXPECT_TRUE(parts.log.contains(std::string("Successfully registered the FPE for ") + kProduct));
  EXPECT_TRUE(parts.sender.metrics().empty());
}

}  // namespace
}  // namespace kiv
