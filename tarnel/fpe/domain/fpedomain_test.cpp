/*
 * Checks FpeDomain end to end against a File Provider framework that the tests steer. Failures,
 * delays and unanswered calls are injected by operation name, the object under test is driven
 * through its public methods, and the outcome is read back from the daemon's domain list, the
 * recorded calls, the captured log or the exception raised. Two kinds of state matter: each
 * FpeDomain keeps its own registered flag, while the framework's domain object in FpeCommon is
 * process-wide. A case that needs a fresh process therefore resets FpeCommon, and one that counts
 * calls clears the recorded ones first.
 */
#include "tarnel/fpe/domain/fpedomain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/defaults/userdefaults.h"
#include "shared/logging/logcapture.h"
#include "tarnel/fpe/domain/fpecommon.h"
#include "tarnel/fpe/domain/fpedomaintestsupport.h"

namespace kiv {
namespace {

namespace fp = platform::fileprovider;
namespace fpctl = platform::fileprovider::control;
using namespace std::chrono_literals;
using test::failing;
using test::held;
using test::messageOf;
using test::outcomeOf;

// Handed to the fake monitors and expected back in the registered domain's userInfo under
// VOLUME_UUID.
constexpr char kVolume[] = "5A0C9E2B-7D41-4F6A-9B3E-1C2D3E4F5A6B";

// The clock and exit signal live in the fixture because FpeDomain holds both by reference. The
// domains are locals of the test bodies, so they are gone before either is destroyed.
class FpeDomainTest : public test::FileProviderTest {
 protected:
  // Without a monitor the object works on the default location, with one on that monitor's volume.
  // Several objects made here may coexist in one case, which shows what is read from the daemon
  // and what is remembered per object.
  std::shared_ptr<FpeDomain> makeDomain(std::shared_ptr<MountPointMonitor> monitor = nullptr) {
    return std::make_shared<FpeDomain>(exitSignal_, "Kiv", std::move(monitor), clock_);
  }

  // Registers in the default location and returns the outcome.
  std::exception_ptr registerDefault(FpeDomain& domain,
                                     const std::string& identifier = test::kDomainIdentifier,
                                     bool newDomain = true) {
    // The promise is shared with the registration, which reports through it instead of returning a
    // value. A null exception_ptr means success, hence the EXPECT_FALSE around calls of this
    // helper.
    auto completion = std::make_shared<boost::promise<void>>();
    domain.registerFpeInDefaultLocation("Kiv", identifier, completion, newDomain);
    return outcomeOf(completion);
  }

  // The recorded calls are cleared after the registration, so its own addDomain does not count in
  // cases that later expect none or exactly one.
  std::shared_ptr<FpeDomain> registeredDomain() {
    auto domain = makeDomain();
    EXPECT_FALSE(registerDefault(*domain));
    fpctl::clearRecordedCalls();
    return domain;
  }

  // Reads the daemon's own record and not what an FpeDomain object believes. Empty means that no
  // domain with this identifier is listed, for example after a removal.
  std::optional<fpctl::DomainState> daemonDomain(const std::string& identifier = test::kDomainIdentifier) {
    for (auto& state : fpctl::domains()) {
      if (state.domain.identifier == identifier) {
        return state;
      }
    }
    return std::nullopt;
  }

  // Keeps the calls in recorded order and counts from the last clearRecordedCalls.
  std::vector<fpctl::RecordedCall> callsOf(const std::string& operation) {
    std::vector<fpctl::RecordedCall> calls;
    for (auto& call : fpctl::recordedCalls()) {
      if (call.operation == operation) {
        calls.push_back(call);
      }
    }
    return calls;
  }

  // A folder standing for the external volume's mount path.
  boost::filesystem::path volumeFolder() {
    // The folder is created for real because a registration on the volume puts the domain's folder
    // and its state folder on disk. The path goes through a string since FpeDomain's interface
    // takes boost paths.
    const auto folder = home_.home() / "Volumes" / "External";
    std::filesystem::create_directories(folder);
    return boost::filesystem::path(folder.string());
  }

  // Only the waits between polls of the volume run on this clock, so those seconds can be measured
  // exactly. The time-outs of framework calls do not use it.
  ManualSystemClock clock_;
  ExitSignal exitSignal_;
};

TEST_F(FpeDomainTest, RegistersInTheDefaultLocationAndIsFoundByName) {
  // Both versions run through the same steps; only the supported known folders differ. Each pass
  // has to leave nothing behind for the next one.
  for (const int major : {15, 14}) {
    SCOPED_TRACE(major);
    setOsVersion(major, 0);
    auto domain = makeDomain();
    // With no domain listed, a look-up answers "absent" and does not throw. The exception is kept
    // for a list that cannot be obtained.
    EXPECT_FALSE(domain->checkDomainPresentWithTimeout("Kiv", 5000ms));
    EXPECT_FALSE(domain->getExistingDomainIdentifierWithTimeout("Kiv", 5000ms));

    EXPECT_FALSE(registerDefault(*domain));
    const auto state = daemonDomain();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->domain.displayName, "Kiv");
    EXPECT_EQ(state->folder, home_.home() / "Library" / "CloudStorage" / "Kiv");
    EXPECT_FALSE(state->domain.volumeURL);
    EXPECT_TRUE(state->domain.userInfo.empty());
    EXPECT_FALSE(state->domain.supportsSyncingTrash);
    // Desktop and Documents may be replicated from macOS 15 on.
    EXPECT_EQ(state->domain.supportedKnownFolders, major >= 15 ? 3u : 0u);

    EXPECT_EQ(domain->getExistingDomainIdentifierWithTimeout("Kiv", 5000ms), test::kDomainIdentifier);
    EXPECT_TRUE(domain->checkDomainPresentWithTimeout("Kiv", 5000ms));
    EXPECT_FALSE(domain->isMountingOnExternalDrive());
    // The state folder is opened only by a registration on an external volume, so it stays empty
    // here even though the domain is registered.
    EXPECT_FALSE(domain->getStateStore());
    EXPECT_TRUE(domain->isKivFpeDomainEnabled());

    // Drops the daemon's domain and then the process-wide object, so the second pass again starts
    // with no domain, as its first two checks require.
    ASSERT_EQ(domain->removeFpeWithTimeout("Kiv", 10s, false, std::nullopt), FpeDomainBase::Result::Success);
    FpeCommon::setDomain(nullptr);
  }
}

TEST_F(FpeDomainTest, RegistrationErrorsMapToTheirExceptions) {
  test::LogCapture log;
  {
    // The daemon refuses a new domain whose folder is already there.
    std::filesystem::create_directories(home_.home() / "Library" / "CloudStorage" / "Kiv");
    auto domain = makeDomain();
    const auto message = messageOf<FpeFailedAddDomainFolderAlreadyExistsException>(registerDefault(*domain));
    EXPECT_NE(message.find("A folder already exists"), std::string::npos) << message;
    EXPECT_TRUE(log.contains("Failed to register domain error: " + message));
    // Not registered: the domain operations that need it refuse.
    EXPECT_THROW(domain->reconnect(1000ms), FpeNotRegisteredException);
    // With the folder gone, the registrations below can fail only through their injected errors.
    std::filesystem::remove(home_.home() / "Library" / "CloudStorage" / "Kiv");
  }
  // Only Cocoa's 516 means the folder exists.
  for (const fp::Error& error : {fp::Error{fp::kFileProviderErrorDomain, 516, "provider 516"},
                                 fp::Error{fp::kCocoaErrorDomain, 4099, "no daemon"}}) {
    // One error has the right code in the wrong error domain, the other the right domain with
    // another code. Both must end in the general exception, which carries the framework's
    // description unchanged.
    fpctl::inject(failing("addDomain", error));
    auto domain = makeDomain();
    EXPECT_EQ(messageOf<FailedToRegisterFpeException>(registerDefault(*domain)), error.description);
  }
}

TEST_F(FpeDomainTest, ReportsTheIdentifierOfTheExistingDomainWhateverItIs) {
  // The expected identifier, the legacy one (the product name) and one the engine never chose.
  for (const std::string& identifier :
       {std::string(test::kDomainIdentifier), std::string("Kiv"), std::string("com.other.fp")}) {
    auto domain = makeDomain();
    ASSERT_FALSE(registerDefault(*domain, identifier));
    // A second object that registered nothing does the look-up, so the identifier must come from
    // the daemon's list and not from what the first object was given.
    auto fresh = makeDomain();
    EXPECT_EQ(fresh->getExistingDomainIdentifierWithTimeout("Kiv", 5000ms), identifier);
    // Without the removal, the next pass would add a second domain of the same name and the
    // look-up by name would no longer have a single answer.
    ASSERT_EQ(fresh->removeFpeWithTimeout("Kiv", 10s, false, std::nullopt), FpeDomainBase::Result::Success);
  }

  // A look-up that cannot list the domains fails; the time-out counts in whole seconds.
  auto domain = makeDomain();
  fpctl::inject(failing("getDomains", fp::Error{fp::kCocoaErrorDomain, 4099, "no daemon"}));
  EXPECT_THROW(domain->getExistingDomainIdentifierWithTimeout("Kiv", 5000ms), FailedToGetFpeDomainException);
  fpctl::Injection late;
  late.operation = "getDomains";
  // The answer comes after 1500 ms and the look-up below is given 1999 ms. Cut to whole seconds
  // that is 1 s, so the look-up gives up first; were the milliseconds honoured, the answer would
  // arrive in time and nothing would be thrown.
  late.delay = 1500ms;
  late.times = 1;
  fpctl::inject(late);
  try {
    domain->checkDomainPresentWithTimeout("Kiv", 1999ms);
    ADD_FAILURE() << "the look-up waited for the late answer";
  } catch (const FailedToGetFpeDomainException& e) {
    EXPECT_EQ(exceptionMessage(e), "getDomainsWithCompletionHandler never called back");
  }
}

TEST_F(FpeDomainTest, ExternalVolumeIsPolledFiveTimesASecondApart) {
  const auto start = clock_.steadyNow();
  // With no poll number given, this monitor never reports the volume as mounted.
  auto monitor = std::make_shared<test::FakeMountPointMonitor>(kVolume, volumeFolder(), std::nullopt);
  auto domain = makeDomain(monitor);
  EXPECT_EQ(domain->registerDomainAndAccessStateStore(), FpeDomainBase::Result::ExternalDriveNotMounted);
  EXPECT_EQ(monitor->polls(), 5);
  // Five polls cost five seconds, so a wait follows the last failed poll as well. When the volume
  // shows up on the third poll, as in the next case, only the two waits before it are spent.
  EXPECT_EQ(clock_.steadyNow() - start, boost::chrono::seconds(5));
  EXPECT_TRUE(callsOf("addDomain").empty());

  // The completion of a registration that cannot find the volume fails instead of registering in
  // the default location.
  auto completion = std::make_shared<boost::promise<void>>();
  // Called directly, the registration reports the missing volume as an exception through the
  // completion, where registerDomainAndAccessStateStore returns a result code.
  domain->registerFpeOnExternalDrive("Kiv", completion, true);
  EXPECT_EQ(messageOf<FailedToRegisterFpeForExternalDriveException>(outcomeOf(completion)),
            "The external volume is not mounted");

  // Before macOS 15 no domain can live on a volume; nothing is polled.
  setOsVersion(14, 6);
  // This volume would be there on the first poll, so the zero polls checked below show that the OS
  // version is tested before the monitor is asked.
  auto older = std::make_shared<test::FakeMountPointMonitor>(kVolume, volumeFolder(), 1);
  EXPECT_EQ(makeDomain(older)->registerDomainAndAccessStateStore(),
            FpeDomainBase::Result::UnsupportedOsVersion);
  EXPECT_EQ(older->polls(), 0);
}

TEST_F(FpeDomainTest, RegistersOnTheExternalVolumeThenAdoptsTheDomainThere) {
  test::LogCapture log;
  const auto mount = volumeFolder();
  const auto start = clock_.steadyNow();
  // The volume appears on the third poll: polls one and two fail and each is followed by a
  // one-second wait, which gives the two seconds checked below.
  auto monitor = std::make_shared<test::FakeMountPointMonitor>(kVolume, mount, 3);
  auto domain = makeDomain(monitor);
  ASSERT_EQ(domain->registerDomainAndAccessStateStore(), FpeDomainBase::Result::Success);
  EXPECT_EQ(monitor->polls(), 3);
  EXPECT_EQ(clock_.steadyNow() - start, boost::chrono::seconds(2));
  EXPECT_TRUE(log.contains("External volume mounted at: \"" + mount.string() + "\""));

  const auto states = fpctl::domains();
  ASSERT_EQ(states.size(), 1u);
  const auto& registered = states.front().domain;
  // The identifier is not passed in by the test, so only its presence is checked here. The state
  // folder's path and the later look-up are then compared with this value.
  EXPECT_FALSE(registered.identifier.empty());
  EXPECT_EQ(registered.userInfo, (std::map<std::string, std::string>{{"VOLUME_UUID", kVolume}}));
  EXPECT_EQ(registered.volumeURL, std::filesystem::path(mount.string()));
  EXPECT_EQ(states.front().folder, std::filesystem::path(mount.string()) / "Kiv");
  EXPECT_TRUE(domain->isMountingOnExternalDrive());
  const auto stateStore = domain->getStateStore();
  ASSERT_TRUE(stateStore);
  EXPECT_TRUE(std::filesystem::is_directory(stateStore->string()));
  EXPECT_NE(stateStore->string().find(registered.identifier), std::string::npos);

  // The default-location look-up does not see the volume's domain, the volume's look-up does.
  EXPECT_FALSE(makeDomain()->checkDomainPresentWithTimeout("Kiv", 5000ms));
  EXPECT_EQ(domain->getExistingDomainIdentifierWithTimeout("Kiv", 5000ms), registered.identifier);

  // The next run finds the domain on the volume and adopts it: reconnected, not added again.
  FpeCommon::setDomain(nullptr);
  fpctl::clearRecordedCalls();
  auto again = makeDomain(monitor);
  ASSERT_EQ(again->registerDomainAndAccessStateStore(), FpeDomainBase::Result::Success);
  EXPECT_TRUE(callsOf("addDomain").empty());
  EXPECT_EQ(callsOf("reconnect").size(), 1u);
  // Adoption leads back to the same state folder, so what was stored there in the first run is
  // found again.
  EXPECT_EQ(again->getStateStore(), stateStore);

  // An adoption whose reconnection fails fails the registration, yet the domain counts as
  // registered.
  FpeCommon::setDomain(nullptr);
  fpctl::inject(failing("reconnect", fp::Error{fp::kCocoaErrorDomain, 512, "cannot reconnect"}));
  auto refused = makeDomain(monitor);
  auto completion = std::make_shared<boost::promise<void>>();
  refused->registerFpeOnExternalDrive("Kiv", completion, false);
  EXPECT_EQ(messageOf<FailedToRegisterFpeForExternalDriveException>(outcomeOf(completion)),
            "Failed to reconnect with external drive domain");
  // An object that does not count as registered would throw FpeNotRegisteredException here. The
  // call also succeeds because the injected refusal was already used up by the adoption.
  EXPECT_NO_THROW(refused->reconnect(5000ms));
}

TEST_F(FpeDomainTest, FailedAdditionOnTheVolumeIsReportedAsNotRegistered) {
  // Refused twice, once for each registration below. The first turns the refusal into a result
  // code, the second passes the framework's own text on through the completion.
  fpctl::inject(failing("addDomain", fp::Error{fp::kCocoaErrorDomain, 512, "volume is read-only"}, 2));
  auto monitor = std::make_shared<test::FakeMountPointMonitor>(kVolume, volumeFolder(), 1);
  auto domain = makeDomain(monitor);
  EXPECT_EQ(domain->registerDomainAndAccessStateStore(), FpeDomainBase::Result::FailedToRegister);
  EXPECT_FALSE(domain->getStateStore());

  auto completion = std::make_shared<boost::promise<void>>();
  domain->registerFpeOnExternalDrive("Kiv", completion, true);
  EXPECT_EQ(messageOf<FailedToRegisterFpeForExternalDriveException>(outcomeOf(completion)),
            "volume is read-only");
}

// Re-registering on macOS 13.0 to 13.2 restarts the system's File Provider daemon with killall,
// run from an argument vector (a stand-in records its arguments); a missing or failing killall
// only logs.
TEST_F(FpeDomainTest, RestartsFileProviderDaemonOnlyWhereNeededWithoutAShell) {
  // The system path is resolved below the fixture's platform root, so the machine's real killall
  // is not run.
  const auto killall = home_.platformRoot() / "usr" / "bin" / "killall";
  const auto arguments = home_.platformRoot() / "killall.args";
  // The script appends each argument on a line of its own, so a wrongly split or an extra argument
  // would show. It exits with 1, which is the status expected in the log when it runs.
  const auto installKillall = [&] {
    std::filesystem::create_directories(killall.parent_path());
    std::ofstream(killall) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                           << arguments.string() << "'; done\nexit 1\n";
    std::filesystem::permissions(killall, std::filesystem::perms::owner_all);
  };
  struct Case {
    int minor;
    bool newDomain;
    bool installed;
    std::optional<int> status;  // the logged exit status when killall runs
  };
  // In order: 13.2 with an existing domain runs killall and logs 1; the same without the program
  // logs -1; 13.3 needs no restart; a new domain on 13.2 needs none either.
  for (const Case& c : {Case{2, false, true, 1}, Case{2, false, false, -1},
                        Case{3, false, true, std::nullopt}, Case{2, true, true, std::nullopt}}) {
    SCOPED_TRACE("13." + std::to_string(c.minor) + (c.newDomain ? " new" : " existing") +
                 (c.installed ? " with killall" : " without killall"));
    // Both files go before each pass: the script only appends, and a leftover program would defeat
    // the case that needs it missing.
    std::filesystem::remove(killall);
    std::filesystem::remove(arguments);
    if (c.installed) {
      installKillall();
    }
    setOsVersion(13, c.minor);
    test::LogCapture log;
    auto domain = makeDomain();
    // The registration must succeed in all four cases, as a restart that fails is not allowed to
    // fail it.
    EXPECT_FALSE(registerDefault(*domain, test::kDomainIdentifier, c.newDomain));
    const auto warnings = log.startingWith("Failed to killall fileproviderd error code: ");
    if (c.status) {
      EXPECT_EQ(warnings, std::vector<std::string>{"Failed to killall fileproviderd error code: " +
                                                   std::to_string(*c.status)});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    // The arguments file exists only if the script ran. In the two installed cases without a
    // status, its absence proves that killall was not started, which a missing warning alone would
    // not.
    if (c.status && c.installed) {
      EXPECT_EQ(test::readFile(arguments), "-SIGTERM\nfileproviderd\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(arguments));
    }
    EXPECT_TRUE(daemonDomain());
  }
}

TEST_F(FpeDomainTest, RemovalKeepsUnsyncedContentWhenAsked) {
  test::LogCapture log;
  auto domain = makeDomain();
  ASSERT_FALSE(registerDefault(*domain));
  // The last flag marks the item as having local changes, as the eviction case below also shows.
  // That makes it content which a plain removal would lose.
  fpctl::setItem(test::kDomainIdentifier, test::fileItem("12", "draft.txt", true, true));

  ::testing::internal::CaptureStdout();
  // The removing object never registered anything itself; the name is enough to find the domain.
  // With preserve set, the removal prints the folder that holds the kept content to standard
  // output.
  const auto result = makeDomain()->removeFpeWithTimeout("Kiv", 10s, true, std::nullopt);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, FpeDomainBase::Result::Success);
  EXPECT_FALSE(daemonDomain());
  // Must come before the substr below: with no output, size() - 1 would wrap around. The character
  // cut off there is the newline after the path.
  ASSERT_FALSE(out.empty());
  const std::filesystem::path kept = out.substr(0, out.size() - 1);
  EXPECT_EQ(test::readFile(kept / "draft.txt"), "content of 12");
}

TEST_F(FpeDomainTest, FailedRemovalsThrowWithTheirReason) {
  auto domain = makeDomain();
  ASSERT_FALSE(registerDefault(*domain));
  // A separate object again, so that the removals depend on the daemon's list and not on the
  // registered flag.
  auto remover = makeDomain();

  fpctl::inject(failing("removeDomain", fp::Error{fp::kCocoaErrorDomain, 512, "busy"}));
  try {
    remover->removeFpeWithTimeout("Kiv", 10s, false, std::nullopt);
    ADD_FAILURE() << "removed";
  } catch (const FailedToRemoveFpeDomainException& e) {
    EXPECT_EQ(exceptionMessage(e), "busy");
  }

  // No answer in time: no error object to tell more.
  fpctl::inject(held("removeDomain"));
  try {
    // The held call gives no answer, so the one-second time-out ends the wait. There is then no
    // framework error to quote, which is why the message is the general one.
    remover->removeFpeWithTimeout("Kiv", 1s, false, std::nullopt);
    ADD_FAILURE() << "removed";
  } catch (const FailedToRemoveFpeDomainException& e) {
    EXPECT_EQ(exceptionMessage(e), "Unknown error");
  }
  // Discards the unanswered removal before the next one is asked for.
  fpctl::dropHeldCalls();

  // Domains that cannot be listed are not taken for "no domain": the removal fails with the
  // listing's reason and the domain stays.
  fpctl::inject(failing("getDomains", fp::Error{fp::kCocoaErrorDomain, 4097, "the daemon went away"}));
  try {
    remover->removeFpeWithTimeout("Kiv", 10s, false, std::nullopt);
    ADD_FAILURE() << "reported as removed";
  } catch (const FailedToRemoveFpeDomainException& e) {
    EXPECT_EQ(exceptionMessage(e), "the daemon went away");
  }

  // A volume UUID that is no UUID never stands for "no volume", which would pick the domain in
  // the default location.
  EXPECT_THROW(remover->removeFpeWithTimeout("Kiv", 10s, false, std::string("not-a-uuid")),
               FailedToRemoveFpeDomainException);
  // After all four failures the domain must still be listed.
  EXPECT_TRUE(daemonDomain());
}

TEST_F(FpeDomainTest, SignalsReachTheirContainersOnceRegistered) {
  test::LogCapture log;
  auto domain = makeDomain();
  // Both signals are skipped without an exception, unlike disconnect or the waits, which throw
  // when the object is not registered.
  domain->signalWSEnumerator();
  domain->signalSystemForChanges({7}, 5000ms);
  EXPECT_TRUE(callsOf("signalEnumerator").empty());
  EXPECT_TRUE(log.contains("Skipping signal enumeration before the domain is registered - Item Identifier: " +
                           test::kWorkingSetIdentifier));

  ASSERT_FALSE(registerDefault(*domain));
  fpctl::clearRecordedCalls();
  // An empty request still signals the working set, which is the first entry expected below. The
  // second request goes through its inodes in order, 7 as itself, 2 as the root and 1 as the
  // trash, and ends with the working set again.
  domain->signalSystemForChanges({}, 5000ms);
  domain->signalSystemForChanges({7, 2, 1}, 5000ms);
  EXPECT_EQ(fpctl::signalledContainers(test::kDomainIdentifier),
            (std::vector<std::string>{test::kWorkingSetIdentifier, "7", test::kRootIdentifier,
                                      fp::kTrashContainerItemIdentifier, test::kWorkingSetIdentifier}));

  // A refused signal is logged, not raised, and not logged at all once the engine is stopping.
  fpctl::inject(failing("signalEnumerator", fp::Error{fp::kCocoaErrorDomain, 4097, "gone"}, 2));
  domain->signalSystemForChanges({9}, 5000ms);
  EXPECT_EQ(log.count("Failed to signal system of change to inodeId: 9 error: gone"), 1);
  // From here on refusals are no longer logged, but the signals are still sent, which the look-up
  // of container 10 confirms.
  exitSignal_("test", boost::none);
  fpctl::inject(failing("signalEnumerator", fp::Error{fp::kCocoaErrorDomain, 4097, "gone"}, 2));
  domain->signalSystemForChanges({10}, 5000ms);
  EXPECT_EQ(log.count("Failed to signal system of change to inodeId: 10"), 0);
  const auto signalled = fpctl::signalledContainers(test::kDomainIdentifier);
  EXPECT_NE(std::find(signalled.begin(), signalled.end(), "10"), signalled.end());

  // An unconfirmed signal ends the request: the containers after it are not signalled.
  fpctl::clearRecordedCalls();
  // Inode 11 is not confirmed within 300 ms, so the request throws there. Neither 12 nor the
  // closing working-set signal goes out.
  fpctl::inject(held("signalEnumerator"));
  EXPECT_THROW(domain->signalSystemForChanges({11, 12}, 300ms), FpeOperationTimeoutException);
  EXPECT_EQ(fpctl::signalledContainers(test::kDomainIdentifier), std::vector<std::string>{"11"});
}

TEST_F(FpeDomainTest, EvictionSucceedsOrFailsWithItsReason) {
  test::LogCapture log;
  auto domain = registeredDomain();
  // Item 7 is materialized without local changes and can be evicted; item 8 has local changes and
  // cannot.
  fpctl::setItem(test::kDomainIdentifier, test::fileItem("7", "a.txt", true));
  fpctl::setItem(test::kDomainIdentifier, test::fileItem("8", "b.txt", true, true));

  domain->evictItemFromSystemCache(InodeId(7), 30000ms);
  EXPECT_TRUE(log.contains("Successfully evicted file with inodeId: 7"));
  const auto items = fpctl::items(test::kDomainIdentifier);
  const auto evicted =
      std::find_if(items.begin(), items.end(), [](const auto& i) { return i.identifier == "7"; });
  ASSERT_NE(evicted, items.end());
  EXPECT_FALSE(evicted->materialized);

  struct Case {
    std::uint64_t inode;
    bool hold;
    std::string message;
    // Empty means that the exception carries no errno at all.
    std::optional<int> code;
  };
  // Item 8 is refused for its changes, item 9 was never created, and the eviction of 7 is held so
  // that only the time-out ends it. With no answer there is no error code to attach, yet the inode
  // is attached in each case.
  for (const Case& c : {Case{8, false, "Failed to evict file with local changes", 513},
                        Case{9, false, "Failed to evict file", static_cast<int>(fp::code::kNoSuchItem)},
                        Case{7, true, "File eviction callback never called", std::nullopt}}) {
    SCOPED_TRACE(c.message);
    if (c.hold) {
      fpctl::inject(held("evictItem"));
    }
    try {
      domain->evictItemFromSystemCache(InodeId(c.inode), 300ms);
      ADD_FAILURE() << "evicted";
    } catch (const FpeFailedToEvictFileException& e) {
      EXPECT_EQ(exceptionMessage(e), c.message);
      const auto* inode = boost::get_error_info<exceptionInodeIdObject>(e);
      ASSERT_TRUE(inode);
      EXPECT_EQ(*inode, c.inode);
      const auto* code = boost::get_error_info<errinfo_errno>(e);
      EXPECT_EQ(code ? std::optional<int>(*code) : std::nullopt, c.code);
    }
  }
  EXPECT_TRUE(log.contains("Failed to evict file with local changes"));
  // Only the unknown item 9 takes this general log line; local changes and the time-out have
  // messages of their own.
  EXPECT_EQ(log.startingWith("Failed to evict file with error: ").size(), 1u);
  EXPECT_TRUE(log.contains("File eviction callback never called status: 1"));

  // The object still counts as registered, but eviction needs the process-wide domain to get a
  // manager. Losing that raises a different exception from the one for an object that was never
  // registered.
  FpeCommon::setDomain(nullptr);
  EXPECT_THROW(domain->evictItemFromSystemCache(InodeId(7), 300ms), FpeOperationManagerFailedException);
}

TEST_F(FpeDomainTest, DisconnectRetriesThreeTimesAndReconnects) {
  test::LogCapture log;
  auto unregistered = makeDomain();
  EXPECT_THROW(unregistered->disconnect(), FpeNotRegisteredException);
  EXPECT_TRUE(log.contains("FPE disconnect skipped because it was never setup."));

  auto domain = registeredDomain();
  // Two refusals and then success: the third attempt disconnects, so the call returns normally
  // with two logged failures.
  fpctl::inject(failing("disconnect", fp::Error{fp::kCocoaErrorDomain, 512, "busy"}, 2));
  domain->disconnect();
  const auto attempts = callsOf("disconnect");
  ASSERT_EQ(attempts.size(), 3u);
  for (const auto& attempt : attempts) {
    EXPECT_EQ(attempt.argument,
              "Kiv Drive is no longer running. Please re-launch the app and re-login (as needed) to continue "
              "syncing data with Kiv.");
    EXPECT_EQ(attempt.options, fp::kDisconnectTemporary);
  }
  EXPECT_EQ(log.count("Failed to disconnect FPE: busy"), 2);
  EXPECT_TRUE(daemonDomain()->domain.isDisconnected);

  domain->reconnect(5000ms);
  EXPECT_FALSE(daemonDomain()->domain.isDisconnected);
  EXPECT_TRUE(log.contains("FPE reconnected"));

  // Three refusals: the last one's reason.
  fpctl::clearRecordedCalls();
  // One refusal is queued for each attempt, with its own text, so the message tells which
  // attempt's error is raised.
  for (const char* reason : {"first", "second", "third"}) {
    fpctl::inject(failing("disconnect", fp::Error{fp::kCocoaErrorDomain, 512, reason}));
  }
  try {
    domain->disconnect();
    ADD_FAILURE() << "disconnected";
  } catch (const FpeOperationFailedException& e) {
    EXPECT_EQ(exceptionMessage(e), "third");
  }
  EXPECT_EQ(callsOf("disconnect").size(), 3u);

  fpctl::inject(failing("reconnect", fp::Error{fp::kCocoaErrorDomain, 512, "cannot"}));
  try {
    domain->reconnect(5000ms);
    ADD_FAILURE() << "reconnected";
  } catch (const FpeOperationFailedException& e) {
    EXPECT_EQ(exceptionMessage(e), "cannot");
  }
}

TEST_F(FpeDomainTest, DisconnectDuringASilentUpdateGivesTheUpdateReason) {
  auto domain = registeredDomain();
  // The disconnect reason depends on this setting, which is read from the desktop app's defaults
  // suite.
  platform::UserDefaults::suite("com.kiv.desktop")->set("SilentAutoUpdateExpected", true);
  domain->disconnect();
  EXPECT_EQ(daemonDomain()->disconnectReason,
            "Update in progress. Kiv Drive will be briefly offline and will automatically relaunch after the "
            "update.");
}

TEST_F(FpeDomainTest, WaitsEndOnTheirTimeOutAndRaiseReportedErrors) {
  auto unregistered = makeDomain();
  EXPECT_THROW(unregistered->waitForStabilization(300ms), FpeNotRegisteredException);
  EXPECT_THROW(unregistered->waitForChangesOnItemsBelow(InodeId(2), 300ms), FpeNotRegisteredException);

  auto domain = registeredDomain();
  EXPECT_NO_THROW(domain->waitForStabilization(5000ms));
  EXPECT_NO_THROW(domain->waitForChangesOnItemsBelow(InodeId(2), 5000ms));

  // Running out of time counts as a normal end for both waits, whereas an unconfirmed signal or
  // eviction throws. Only an error that the framework reports is raised, as the last two checks
  // show.
  fpctl::inject(held("waitForStabilization"));
  EXPECT_NO_THROW(domain->waitForStabilization(300ms));
  fpctl::inject(held("waitForChangesOnItemsBelow"));
  EXPECT_NO_THROW(domain->waitForChangesOnItemsBelow(InodeId(2), 300ms));

  fpctl::inject(failing("waitForStabilization", fp::Error{fp::kCocoaErrorDomain, 512, "unstable"}));
  EXPECT_THROW(domain->waitForStabilization(5000ms), FpeOperationFailedException);
  fpctl::inject(failing("waitForChangesOnItemsBelow", fp::Error{fp::kCocoaErrorDomain, 512, "stuck"}));
  EXPECT_THROW(domain->waitForChangesOnItemsBelow(InodeId(2), 5000ms), FpeOperationFailedException);
}

// The folders the extension's temporary folder must lie in come from the framework, never from
// the extension.
TEST_F(FpeDomainTest, TheDomainsTemporaryFoldersAreTheFrameworksFolders) {
  FpeCommon::setDomain(nullptr);
  EXPECT_TRUE(makeDomain()->getDomainTemporaryDirectories().empty());

  auto domain = registeredDomain();
  // Asks the framework directly for the expected folder, so the comparison does not rely on
  // FpeDomain's own answer.
  const auto manager = fp::Manager::forDomain(*FpeCommon::domain());
  ASSERT_TRUE(manager);
  std::optional<fp::Error> error;
  const auto temporary = manager->temporaryDirectoryURL(error);
  ASSERT_TRUE(temporary);
  EXPECT_EQ(domain->getDomainTemporaryDirectories(),
            std::vector<boost::filesystem::path>{boost::filesystem::path(temporary->string())});
  // The path set here is the one the extension reports. If it were added to the list, "/" would
  // let every folder pass as lying inside a permitted one.
  domain->setTemporaryDirectory("/");
  EXPECT_EQ(domain->getDomainTemporaryDirectories().size(), 1u);

  // A framework error gives an empty list instead of an exception, so callers must take "empty" as
  // no permitted folder.
  fpctl::inject(failing("temporaryDirectoryURL", fp::Error{fp::kCocoaErrorDomain, 512, "no folder"}));
  EXPECT_TRUE(domain->getDomainTemporaryDirectories().empty());
  fpctl::clearInjections();

  // On an external volume the extension shares its files in the state folder.
  FpeCommon::setDomain(nullptr);
  auto external = makeDomain(std::make_shared<test::FakeMountPointMonitor>(kVolume, volumeFolder(), 1));
  ASSERT_EQ(external->registerDomainAndAccessStateStore(), FpeDomainBase::Result::Success);
  const auto folders = external->getDomainTemporaryDirectories();
  // Asserted rather than expected, because the next line indexes the second entry.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[1], *external->getStateStore() / "fpeShare");
}

TEST_F(FpeDomainTest, SpotlightSearchSwitchesOnlyFromMacOS26) {
  auto unregistered = makeDomain();
  EXPECT_FALSE(unregistered->isKivFpeDomainEnabled());
  EXPECT_FALSE(unregistered->getTemporaryDirectory());
  // Unlike most operations, storing and reading this path needs no registration.
  unregistered->setTemporaryDirectory("/tmp/extension");
  EXPECT_EQ(unregistered->getTemporaryDirectory(), boost::filesystem::path("/tmp/extension"));

  auto domain = registeredDomain();
  domain->setSpotlightSearchEnabled(true);
  EXPECT_TRUE(callsOf("addDomain").empty());

  setOsVersion(26, 0);
  domain->setSpotlightSearchEnabled(true);
  EXPECT_TRUE(FpeCommon::domain()->supportsStringSearchRequest);
  // The process-wide object changes at once, but the daemon takes over the new setting later, so
  // its copy has to be waited for.
  EXPECT_TRUE(test::waitUntil([&] { return daemonDomain()->domain.supportsStringSearchRequest; }));
  // The setting is already on, so this call must not add the domain again; the count stays at the
  // one addDomain that the switch itself needed.
  domain->setSpotlightSearchEnabled(true);
  EXPECT_EQ(callsOf("addDomain").size(), 1u);
}

}  // namespace
}  // namespace kiv
