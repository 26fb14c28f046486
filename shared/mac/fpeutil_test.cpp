/*
 * Runs FPEUtil's listing, lookup, removal and value conversions against a test File Provider
 * daemon. Fixture tests register domains through the framework's own manager, optionally queue one
 * injected failure, delay or silence, and then make a single call into FPEUtil. They judge that
 * call by its result, its error, the log and the domains still registered afterwards. An injection
 * has to be queued before the call it is meant for, and it is built to apply once, so the next
 * call behaves normally again. The macOS version may be overridden within a test; the fixture's
 * destructor takes the override back.
 */
#include "shared/mac/fpeutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/foundation/os.h"
#include "shared/logging/logcapture.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

namespace fp = platform::fileprovider;
namespace ctl = platform::fileprovider::control;
using namespace std::chrono_literals;

// Two different volumes. Tests give A to the domains they create and use B as a wanted volume that
// no registered domain carries.
constexpr char kVolumeA[] = "5A0C9E2B-7D41-4F6A-9B3E-1C2D3E4F5A6B";
constexpr char kVolumeB[] = "0F1E2D3C-4B5A-4968-8776-655443322110";

// Injections and items, built field by field.
ctl::Injection failing(const std::string& operation, const fp::Error& error) {
  // The operation answers at once, but with this error. With times at 1, a second call of the same
  // operation in the test is not affected.
  ctl::Injection injection;
  injection.operation = operation;
  injection.error = error;
  injection.times = 1;
  return injection;
}

ctl::Injection delayed(const std::string& operation, std::chrono::milliseconds delay) {
  // Whether a delay turns into a time-out depends on the caller's wait: 3000 ms against a time-out
  // of 1 s is late, against 10 s it would not be.
  ctl::Injection injection;
  injection.operation = operation;
  injection.delay = delay;
  injection.times = 1;
  return injection;
}

ctl::Injection held(const std::string& operation) {
  // For waits that must run out however long they are. Tests that use it pass a time-out of 1 s to
  // stay short, and drop the held call at the end.
  ctl::Injection injection;
  injection.operation = operation;
  injection.neverAnswer = true;
  injection.times = 1;
  return injection;
}

ctl::ItemState item(const std::string& identifier, const std::string& path, bool dirty,
                    const std::string& content) {
  // Dirty marks content that has not been synced yet, which decides whether a preserving removal
  // keeps the file.
  ctl::ItemState state;
  state.identifier = identifier;
  state.path = path;
  state.dirty = dirty;
  state.content = content;
  return state;
}

std::optional<fp::Error> addDomain(const fp::Domain& domain) {
  // The callback shares ownership of the promise, which keeps it alive as long as the callback
  // exists and lets the callback be copied, which a promise alone cannot be.
  auto answer = std::make_shared<std::promise<std::optional<fp::Error>>>();
  auto future = answer->get_future();
  fp::Manager::addDomain(domain,
                         [answer](const std::optional<fp::Error>& error) { answer->set_value(error); });
  // The framework answers on another thread, so the test has to wait here before it can rely on
  // the domain being registered. An empty result means success, hence the ASSERT_FALSE around the
  // calls.
  EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
  return future.get();
}

// A domain helper's caller with a daemon of its own and its extension registered.
class FPEUtilTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the registration reaches this test's own
  // daemon. Without it, listing would give no list at all.
  FPEUtilTest() { ctl::registerProvider(ctl::callerApplication()); }
  // The override is global to the process and would otherwise reach the tests that follow.
  ~FPEUtilTest() override { platform::os::setVersionForTesting(std::nullopt); }

  // Carries no volume key in its user info, which is what makes it a domain of the default
  // location.
  fp::Domain defaultDomain(const std::string& identifier = "com.kiv.desktop.domain") {
    fp::Domain domain;
    domain.identifier = identifier;
    domain.displayName = "Kiv";
    return domain;
  }

  // A domain of the same display name on a volume (a folder standing for its mount path).
  fp::Domain volumeDomain(const std::string& uuid, const std::string& folder) {
    // The folder lies in the scoped home, so no real volume is needed.
    const auto mount = home_.home() / "Volumes" / folder;
    std::filesystem::create_directories(mount);
    fp::Domain domain;
    domain.displayName = "Kiv";
    // The user-info key is the record that marks the domain as belonging to a volume; lookups in
    // these tests recognise such a domain by its presence. The same UUID also goes into the
    // domain's own volume field.
    domain.userInfo[FPEUtil::volumeUUIDKey()] = uuid;
    domain.volumeURL = mount;
    domain.volumeUUID = uuid;
    return domain;
  }

  // Asks the daemon's control interface instead of FPEUtil, so that the check after a call depends
  // neither on the code under test nor on an injected listing failure.
  std::vector<std::string> registeredIdentifiers() {
    std::vector<std::string> identifiers;
    for (const auto& state : ctl::domains()) {
      identifiers.push_back(state.domain.identifier);
    }
    return identifiers;
  }

  // Declared before the daemon, so the home exists when the daemon starts and is removed only
  // after the daemon is gone.
  test::ScopedHome home_;
  test::FileProviderDaemon daemon_;
};

TEST_F(FPEUtilTest, ListingWithoutARegisteredExtensionIsEmptyWithoutError) {
  ctl::unregisterProvider(ctl::callerApplication());
  // Starts with an old error to show that the call resets it, not merely that it leaves an empty
  // one empty.
  std::optional<FPEUtil::Error> error = FPEUtil::Error{"stale", 1, "", std::nullopt};
  EXPECT_FALSE(FPEUtil::listExistingDomainsWithTimeout(10, &error));
  EXPECT_FALSE(error);
}

TEST_F(FPEUtilTest, ListingFailuresComeBackAsErrorsOfOurDomain) {
  test::LogCapture log;
  const fp::Error refused{fp::kCocoaErrorDomain, 4099, "The connection was invalidated"};
  ctl::inject(failing("getDomains", refused));
  std::optional<FPEUtil::Error> error;
  EXPECT_FALSE(FPEUtil::listExistingDomainsWithTimeout(10, &error));
  ASSERT_TRUE(error);
  // The framework's error is wrapped, not passed on: code 4099 appears only in the underlying
  // error, while the outer code is kListingFailed.
  EXPECT_EQ(*error, (FPEUtil::Error{FPEUtil::kErrorDomain, FPEUtil::kListingFailed, "", refused}));
  EXPECT_TRUE(log.contains("Failed to get domains from system with error: The connection was invalidated"));

  // A time-out below a second does not wait at all.
  ctl::inject(delayed("getDomains", 2000ms));
  // 0.5 s truncates to 0 s, so the 2000 ms answer is certain to be late. There is no underlying
  // error this time, because the framework had not answered.
  EXPECT_FALSE(FPEUtil::listExistingDomainsWithTimeout(0.5, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (FPEUtil::Error{FPEUtil::kErrorDomain, FPEUtil::kListingTimedOut,
                                    "getDomainsWithCompletionHandler never called back", std::nullopt}));
  EXPECT_TRUE(log.contains("FPE getDomain callback never called"));
}

TEST_F(FPEUtilTest, LookUpMatchesTheNameAndTheWantedVolume) {
  // The order matters: the volume's domain comes first, so a lookup that ignores volumes finds it,
  // and finding the default domain proves that the first one was skipped.
  ASSERT_FALSE(addDomain(volumeDomain(kVolumeA, "A")));
  ASSERT_FALSE(addDomain(defaultDomain()));
  const auto onVolume = [](const std::optional<fp::Domain>& domain) {
    // Tells the two domains apart by the user-info key, since both have the display name "Kiv".
    return domain && domain->userInfo.count(FPEUtil::volumeUUIDKey()) > 0;
  };
  std::optional<FPEUtil::Error> error;

  // Letter case does not matter in the UUID's text.
  std::string lowerA = kVolumeA;
  for (char& c : lowerA) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const auto wantedA = FPEUtil::parseUUID(lowerA);
  ASSERT_TRUE(wantedA);
  EXPECT_TRUE(onVolume(FPEUtil::findExistingDomain("Kiv", 10, true, wantedA, &error)));
  // No wanted volume means the default location, not any volume, so the first listed domain is
  // passed over here.
  const auto inDefault = FPEUtil::findExistingDomain("Kiv", 10, true, std::nullopt, &error);
  ASSERT_TRUE(inDefault);
  EXPECT_EQ(inDefault->identifier, "com.kiv.desktop.domain");
  // The name matches twice but neither place does. Finding nothing is an ordinary answer and sets
  // no error.
  EXPECT_FALSE(FPEUtil::findExistingDomain("Kiv", 10, true, FPEUtil::parseUUID(kVolumeB), &error));
  EXPECT_FALSE(FPEUtil::findExistingDomain("Other", 10, false, std::nullopt, &error));
  EXPECT_FALSE(error);
  // Without the requirement, the first listed domain of the name.
  EXPECT_TRUE(onVolume(FPEUtil::findExistingDomain("Kiv", 10, false, std::nullopt, &error)));

  // Before macOS 15 no domain is skipped for its volume.
  platform::os::setVersionForTesting(platform::os::Version{14, 6, 0});
  // The same arguments gave the default domain above; with the check switched off, the first of
  // that name wins.
  EXPECT_TRUE(onVolume(FPEUtil::findExistingDomain("Kiv", 10, true, std::nullopt, &error)));
}

TEST_F(FPEUtilTest, VolumeCheckSkipsEveryDomainOfAnotherPlace) {
  const fp::Domain marked = volumeDomain(kVolumeA, "A");
  const fp::Domain unmarked = defaultDomain();
  const auto a = FPEUtil::parseUUID(kVolumeA);
  const auto b = FPEUtil::parseUUID(kVolumeB);
  struct Case {
    // A reference, so both domains must outlive the table; they are locals of the test.
    const fp::Domain& domain;
    FPEUtil::VolumeUUID wanted;
    bool skipped;
  };
  // A marked domain passes only for its own UUID. An unmarked one passes only when no volume is
  // wanted, so a missing key counts as a mismatch for A and not as a wildcard.
  for (const Case& c : {Case{marked, a, false}, Case{marked, b, true}, Case{marked, std::nullopt, true},
                        Case{unmarked, a, true}, Case{unmarked, std::nullopt, false}}) {
    EXPECT_EQ(FPEUtil::shouldSkipDomainDueToVolumeUUIDMismatch(c.domain, c.wanted), c.skipped)
        << c.domain.identifier << " wanted " << (c.wanted ? "a volume" : "none");
  }
  platform::os::setVersionForTesting(platform::os::Version{14, 0, 0});
  // The marked domain and B are a mismatch in the table above, so only the version can make this
  // false.
  EXPECT_FALSE(FPEUtil::shouldSkipDomainDueToVolumeUUIDMismatch(marked, b));
}

TEST_F(FPEUtilTest, RemovingAMissingDomainSucceedsAndLeavesTheErrorAlone) {
  test::LogCapture log;
  const FPEUtil::Error earlier{"earlier", 7, "kept", std::nullopt};
  std::optional<FPEUtil::Error> error = earlier;
  EXPECT_EQ(FPEUtil::removeFpe("Kiv", 10, false, true, std::nullopt, &error), FPEUtil::kRemoveSucceeded);
  // A plain listing resets its error, but a removal that finds nothing must hand the caller's
  // value back untouched.
  EXPECT_EQ(error, earlier);
  EXPECT_TRUE(log.contains("No domain named 'Kiv' was found, returning"));
}

// The helper removes nothing it could not look at: a failed or late listing is a failed removal
// with the listing's error, and the domain stays.
TEST_F(FPEUtilTest, RemovalFailsWhenTheDomainsCannotBeListed) {
  ASSERT_FALSE(addDomain(defaultDomain()));
  const fp::Error refused{fp::kCocoaErrorDomain, 4097, "The daemon went away"};
  ctl::inject(failing("getDomains", refused));
  std::optional<FPEUtil::Error> error;
  EXPECT_EQ(FPEUtil::removeFpe("Kiv", 10, false, true, std::nullopt, &error), FPEUtil::kRemoveFailed);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, FPEUtil::kListingFailed);
  EXPECT_EQ(error->underlying, refused);

  // The listing answers after 3 s and the wait ends after 1 s. The error still holds the first
  // failure here, so the new code also shows that it was replaced.
  ctl::inject(delayed("getDomains", 3000ms));
  EXPECT_EQ(FPEUtil::removeFpe("Kiv", 1, false, true, std::nullopt, &error), FPEUtil::kRemoveFailed);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, FPEUtil::kListingTimedOut);

  // Checked after both failures: neither may have gone on to remove the domain.
  EXPECT_EQ(registeredIdentifiers(), std::vector<std::string>{"com.kiv.desktop.domain"});
}

TEST_F(FPEUtilTest, RemovalKeepsUnsyncedFilesOnlyWhenAskedAndNamesTheirFolder) {
  // Also keeps the log records off standard output.
  test::LogCapture log;
  const std::string id = "com.kiv.desktop.domain";
  // Each round removes the domain, so each registers it again with the same two items. Only the
  // first item is dirty.
  for (const bool preserve : {true, false}) {
    SCOPED_TRACE(preserve ? "preserving" : "removing all");
    ASSERT_FALSE(addDomain(defaultDomain(id)));
    ctl::setItem(id, item("10", "notes.txt", true, "unsynced"));
    ctl::setItem(id, item("11", "synced.txt", false, "synced"));

    ::testing::internal::CaptureStdout();
    std::optional<FPEUtil::Error> error;
    const int result = FPEUtil::removeFpe("Kiv", 10, preserve, true, std::nullopt, &error);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, FPEUtil::kRemoveSucceeded);
    EXPECT_FALSE(error);
    // The capture spans both rounds, so the count adds up: 1 after the preserving round, 2 after
    // the other.
    EXPECT_EQ(log.count("Successfully removed FPE for Kiv"), preserve ? 1 : 2);
    EXPECT_TRUE(registeredIdentifiers().empty());
    if (preserve) {
      ASSERT_FALSE(out.empty());
      ASSERT_EQ(out.back(), '\n');
      // Standard output holds the folder's path and a newline, which has to go before the text can
      // be used as a path.
      const std::filesystem::path kept = out.substr(0, out.size() - 1);
      EXPECT_EQ(test::readFile(kept / "notes.txt"), "unsynced");
      EXPECT_FALSE(std::filesystem::exists(kept / "synced.txt"));
    } else {
      // Callers can read any output as a folder or a message, so a removal that keeps nothing must
      // print nothing.
      EXPECT_EQ(out, "");
    }
  }

  // Nothing unsynced: nothing to keep, and it says so.
  ASSERT_FALSE(addDomain(defaultDomain(id)));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(FPEUtil::removeFpe("Kiv", 10, true, true, std::nullopt, nullptr), FPEUtil::kRemoveSucceeded);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "There was no data to archive and so no archive folder was created\n");
}

TEST_F(FPEUtilTest, RemovalTouchesOnlyTheDomainOfTheWantedVolume) {
  ASSERT_FALSE(addDomain(defaultDomain()));
  ASSERT_FALSE(addDomain(volumeDomain(kVolumeA, "A")));
  // No domain is on volume B, which counts as a missing domain: success, with both domains left in
  // place.
  EXPECT_EQ(FPEUtil::removeFpe("Kiv", 10, false, true, FPEUtil::parseUUID(kVolumeB), nullptr),
            FPEUtil::kRemoveSucceeded);
  EXPECT_EQ(registeredIdentifiers().size(), 2u);
  EXPECT_EQ(FPEUtil::removeFpe("Kiv", 10, false, true, FPEUtil::parseUUID(kVolumeA), nullptr),
            FPEUtil::kRemoveSucceeded);
  EXPECT_EQ(registeredIdentifiers(), std::vector<std::string>{"com.kiv.desktop.domain"});
}

TEST_F(FPEUtilTest, RemovalErrorsAreHandedOut) {
  ASSERT_FALSE(addDomain(defaultDomain()));
  const fp::Error failure{fp::kCocoaErrorDomain, 512, "The domain could not be removed"};
  ctl::inject(failing("removeDomain", failure));
  std::optional<FPEUtil::Error> error;
  EXPECT_EQ(FPEUtil::removeFpe("Kiv", 10, false, true, std::nullopt, &error), FPEUtil::kRemoveFailed);
  // Unlike a listing error, a removal error is the framework's own, not one wrapped in
  // kErrorDomain.
  EXPECT_EQ(error, FPEUtil::Error::fromFramework(failure));

  // An answer that does not come in time is a failure without an error.
  ctl::inject(held("removeDomain"));
  EXPECT_EQ(FPEUtil::removeFpe("Kiv", 1, false, true, std::nullopt, &error), FPEUtil::kRemoveFailed);
  // The earlier failure was still in this variable, so the late removal must have cleared it.
  EXPECT_FALSE(error);
  ctl::dropHeldCalls();
}

TEST_F(FPEUtilTest, KnownFoldersAreReleasedBeforeRemoval) {
  const std::string id = "com.kiv.desktop.domain";
  // Puts the domain into the state where a release has something to do. Each removal that succeeds
  // takes the domain away, so this runs before every case. The ASSERT macros return from the
  // lambda only and need its void return type.
  const auto claim = [&] {
    ASSERT_FALSE(addDomain(defaultDomain(id)));
    const auto manager = fp::Manager::forDomain(defaultDomain(id));
    ASSERT_TRUE(manager);
    // Can be a local captured by reference, because get() waits without a limit until the callback
    // has set it.
    std::promise<std::optional<fp::Error>> claimed;
    manager->claimKnownFolders(fp::kKnownFolderDesktop | fp::kKnownFolderDocuments, "test",
                               [&](const std::optional<fp::Error>& error) { claimed.set_value(error); });
    ASSERT_FALSE(claimed.get_future().get());
  };
  // Keeps just the two operations whose order is under test; listings and other calls are recorded
  // too and would disturb the comparison.
  const auto operations = [] {
    std::vector<std::string> names;
    for (const auto& call : ctl::recordedCalls()) {
      if (call.operation == "releaseKnownFolders" || call.operation == "removeDomain") {
        names.push_back(call.operation);
      }
    }
    return names;
  };

  claim();
  // Forgets the calls made so far, so that the comparison sees this removal alone.
  ctl::clearRecordedCalls();
  EXPECT_EQ(FPEUtil::removeFpe("Kiv", 10, false, true, std::nullopt, nullptr), FPEUtil::kRemoveSucceeded);
  EXPECT_EQ(operations(), (std::vector<std::string>{"releaseKnownFolders", "removeDomain"}));
  const auto calls = ctl::recordedCalls();
  const auto release = std::find_if(calls.begin(), calls.end(),
                                    [](const auto& call) { return call.operation == "releaseKnownFolders"; });
  ASSERT_NE(release, calls.end());
  EXPECT_EQ(release->argument, "Kiv Drive is releasing your Desktop & Documents folders.");
  // Both folders go back in one call, as a combined flag value.
  EXPECT_EQ(release->options, fp::kKnownFolderDesktop | fp::kKnownFolderDocuments);

  // A failed release does not stop the removal.
  claim();
  ctl::clearRecordedCalls();
  ctl::inject(failing("releaseKnownFolders", fp::Error{fp::kCocoaErrorDomain, 512, "no"}));
  // An error is still an answer: the framework has finished with the release, so the removal goes
  // on and decides the result.
  EXPECT_EQ(FPEUtil::removeFpe("Kiv", 10, false, true, std::nullopt, nullptr), FPEUtil::kRemoveSucceeded);
  EXPECT_EQ(operations(), (std::vector<std::string>{"releaseKnownFolders", "removeDomain"}));

  // A release that does not answer in time does.
  claim();
  ctl::clearRecordedCalls();
  ctl::inject(held("releaseKnownFolders"));
  EXPECT_EQ(FPEUtil::removeFpe("Kiv", 1, false, true, std::nullopt, nullptr), FPEUtil::kRemoveFailed);
  // With no answer the release may still be running, so removeDomain must not be called and the
  // domain stays registered.
  EXPECT_EQ(operations(), std::vector<std::string>{"releaseKnownFolders"});
  EXPECT_EQ(registeredIdentifiers(), std::vector<std::string>{id});
  ctl::dropHeldCalls();
}

TEST(FPEUtilValues, ItemIdentifiersAndUUIDs) {
  EXPECT_EQ(FPEUtil::convertInodeIdtoItemId(0), "0");
  EXPECT_EQ(FPEUtil::convertInodeIdtoItemId(1), fp::kTrashContainerItemIdentifier);
  EXPECT_EQ(FPEUtil::convertInodeIdtoItemId(2), fp::kRootContainerItemIdentifier);
  // The largest 64-bit value; a conversion through a signed type would give a negative number.
  EXPECT_EQ(FPEUtil::convertInodeIdtoItemId(18446744073709551615ULL), "18446744073709551615");
  EXPECT_EQ(FPEUtil::volumeUUIDKey(), "VOLUME_UUID");

  EXPECT_EQ(FPEUtil::parseUUID(kVolumeA), FPEUtil::parseUUID("5a0c9e2b-7d41-4f6a-9b3e-1c2d3e4f5a6b"));
  // Accepting any letter case does not mean accepting other layouts: the bare 32 digits and the
  // form in braces are refused, as is a text of the right shape whose last character is no hex
  // digit.
  for (const char* bad : {"", "not-a-uuid", "5A0C9E2B7D414F6A9B3E1C2D3E4F5A6B",
                          "{5A0C9E2B-7D41-4F6A-9B3E-1C2D3E4F5A6B}", "5A0C9E2B-7D41-4F6A-9B3E-1C2D3E4F5A6Z"}) {
    EXPECT_FALSE(FPEUtil::parseUUID(bad)) << bad;
  }
}

}  // namespace
}  // namespace kiv
