/*
 * Drives KIVUpgradeManager through manifest parsing, the choice between a found and a pending
 * update, the start of the checks, repeated network failure and the manifest size limit, and tests
 * AUSettings on its own at the end. Managers come from make(), which swaps the process exit for a
 * recorder, so shutdownAU() returns to the test. Settings are written to the defaults store that
 * the manager shares. Asynchronous results arrive while runUntil() turns the run loop, and the
 * stored metrics show what was reported.
 */
#include "autoupdater/mac/KivAutoupdater/kivupgrademanager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "autoupdater/mac/KivAutoupdater/autestsupport.h"
#include "platform/countwell/countwell.h"
#include "platform/defaults/userdefaults.h"
#include "platform/net/nettestsupport.h"

namespace kiv::au {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives one text as both versions; the short one is what currentVersionNumber() compares with a
// manifest.
class FixedBundle : public KQBundle {
 public:
  explicit FixedBundle(std::string version) : version_(std::move(version)) {}
  std::optional<std::string> version() const override { return version_; }
  std::optional<std::string> shortVersion() const override { return version_; }

 private:
  std::string version_;
};

class UpgradeManagerTest : public ::testing::Test {
 protected:
  // The replaced exitProcess writes to this fixture, so a manager must not outlive it. The tests
  // keep theirs in local variables, which are gone before the fixture is destroyed.
  std::unique_ptr<KIVUpgradeManager> make(const std::string& version = "2.0") {
    auto manager =
        std::make_unique<KIVUpgradeManager>(defaults_, std::make_shared<FixedBundle>(version), loop_);
    manager->exitProcess = [this](int status) { exits_.push_back(status); };
    return manager;
  }
  // Runs the loop until `done` or the time is up.
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    return test::runUntil(*loop_, done, limit);
  }
  // A destructor's body runs before the members are destroyed, so Countwell stops while world_ and
  // defaults_ still exist.
  ~UpgradeManagerTest() override { kp::countwell::ShutdownCountwell(); }

  // Declared first, so it is in place before rootSuite() opens the defaults, and is destroyed
  // last.
  test::AutoupdaterWorld world_;
  std::shared_ptr<kp::UserDefaults> defaults_ = kp::UserDefaults::rootSuite(kAutoupdaterBundleId);
  std::shared_ptr<kp::dispatch::RunLoop> loop_ = kp::dispatch::RunLoop::current();
  std::vector<int> exits_;
};

// One manager handles the whole table while the track and the rollout bucket change in the
// defaults between cases, so parseUpdateData() has to read both afresh on each call.
TEST_F(UpgradeManagerTest, ManifestRulesPickTheOfferedVersion) {
  struct Case {
    const char* name;
    const char* manifest;
    std::optional<std::string> track;
    int rollout;
    std::optional<std::string> offered;  // none: no update
    bool required;
  };
  // A bucket inside the range is offered 2.6, one outside it 2.5. "95-5" wraps past 99, so it
  // covers 95 to 99 and 0 to 5: buckets 97 and 3 are in, 50 is out. The upper bound counts as
  // inside, as "abc-20" with bucket 20 shows, yet "10-10" is ignored instead of meaning bucket 10
  // alone. A negative bound drops the whole entry, including its plain 2.5.
  const char* kRollout = R"({"mac": {"prod": {"version": "2.5", "download-url": "https://d/2.5.pkg",
      "rollout-version": "2.6", "rollout-url": "https://d/2.6.pkg", "rollout-range": "%s"}}})";
  // The table stores bare pointers, so the texts live in a static vector. When that grows it moves
  // its strings, and these are too long for the small-string buffer, so their characters stay
  // where the earlier pointers expect them.
  const auto rolloutManifest = [&](const char* range) {
    static std::vector<std::string> keep;
    std::string text = kRollout;
    text.replace(text.find("%s"), 2, range);
    keep.push_back(text);
    return keep.back().c_str();
  };
  // The running version is 2.0. A mac_min of 2.1 lies above it and makes the update required: the
  // track's 2.3 is still the one offered because it is newer than 2.1, while a track at 2.0 gives
  // way to the minimum's own entry. A malformed version or manifest yields no update, except that
  // a bad rollout version falls back to the track's plain one.
  const Case cases[] = {
      {"track entry, names compared ignoring case",
       R"({"mac": {"beta": {"version": "2.3", "download-url": "u"}}})", "Beta", 0, "2.3", false},
      {"not newer", R"({"mac": {"prod": {"version": "2.0", "download-url": "u"}}})", "prod", 0, std::nullopt,
       false},
      {"no entry for the track", R"({"mac": {"prod": {"version": "2.3", "download-url": "u"}}})", "beta", 0,
       std::nullopt, false},
      {"wrapping range, bucket 97", rolloutManifest("95-5"), "prod", 97, "2.6", false},
      {"wrapping range, bucket 3", rolloutManifest("95-5"), "prod", 3, "2.6", false},
      {"wrapping range, bucket 50", rolloutManifest("95-5"), "prod", 50, "2.5", false},
      {"empty range ignored", rolloutManifest("10-10"), "prod", 10, "2.5", false},
      {"range past 99 ignored", rolloutManifest("10-100"), "prod", 50, "2.5", false},
      {"negative bound voids the entry", rolloutManifest("-1-5"), "prod", 3, std::nullopt, false},
      {"text bound reads as 0", rolloutManifest("abc-20"), "prod", 20, "2.6", false},
      {"minimum above current, track newer", R"({"mac": {"prod": {"version": "2.3", "download-url": "u"}},
          "mac_min": {"version": "2.1", "download-url": "m"}})",
       "prod", 0, "2.3", true},
      {"minimum above current, track older", R"({"mac": {"prod": {"version": "2.0", "download-url": "u"}},
          "mac_min": {"version": "2.1", "download-url": "m"}})",
       "prod", 0, "2.1", true},
      {"minimum applies without a track", R"({"mac": {"prod": {"version": "2.3", "download-url": "u"}},
          "mac_min": {"version": "2.1", "download-url": "m"}})",
       std::nullopt, 0, "2.1", true},
      {"neither entry yields an update", R"({"mac": {"prod": {"download-url": "u"}}})", "prod", 0,
       std::nullopt, false},
      // The version names the package's file in the updates folder.
      {"a version that is not a file name",
       R"({"mac": {"prod": {"version": "3.0/../../../../tmp/x", "download-url": "u"}}})", "prod", 0,
       std::nullopt, false},
      {"a rollout version that is not a file name, the track's version offered instead",
       R"({"mac": {"prod": {"version": "2.5", "download-url": "https://d/2.5.pkg",
           "rollout-version": "..", "rollout-url": "https://d/x.pkg", "rollout-range": "0-99"}}})",
       "prod", 50, "2.5", false},
      // " 2.3" would read as 2.3 here and as 3 where pieces must be whole numbers.
      {"a version with white space around it",
       R"({"mac": {"prod": {"version": " 2.3", "download-url": "u"}}})", "prod", 0, std::nullopt, false},
      {"numbers where texts belong", R"({"mac": {"prod": {"version": 3, "download-url": "u"}}})", "prod", 0,
       std::nullopt, false},
      {"no platform", R"({"win": {}})", "prod", 0, std::nullopt, false},
      {"not JSON", "<html>404</html>", "prod", 0, std::nullopt, false},
      {"not an object", "[1]", "prod", 0, std::nullopt, false},
  };
  auto manager = make("2.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No track means that the key is absent, which is not the same as an empty text, so the value
    // left by the case before has to be removed.
    if (c.track) {
      defaults_->set(kUserDefaultsUpdateTrackName, kp::Value(*c.track));
    } else {
      defaults_->remove(kUserDefaultsUpdateTrackName);
    }
    defaults_->set("RolloutId", kp::Value(std::to_string(c.rollout)));
    const auto offered = manager->parseUpdateData(c.manifest);
    EXPECT_EQ(offered ? std::optional<std::string>(offered->versionString()) : std::nullopt, c.offered);
    if (offered) {
      EXPECT_EQ(offered->required, c.required);
    }
  }
}

// The newer version wins, and a found update that is required passes this on even when it loses:
// pending 3.0 against a required 2.9 gives 3.0, now required. The prompt state is cleared just
// when the found update replaces a pending one, so not in the case with nothing pending.
TEST_F(UpgradeManagerTest, ANewUpdateIsWeighedAgainstThePendingOne) {
  struct Case {
    const char* name;
    std::optional<std::string> pending;
    std::string found;
    bool foundRequired;
    std::string chosen;
    bool chosenRequired;
    bool cleared;
  };
  const Case cases[] = {
      {"nothing pending", std::nullopt, "2.9", false, "2.9", false, false},
      {"pending newer than a plain update", "3.0", "2.9", false, "3.0", false, false},
      {"pending older than a plain update", "3.0", "3.1", false, "3.1", false, true},
      {"required but older than pending", "3.0", "2.9", true, "3.0", true, false},
      {"required and newer than pending", "3.0", "3.1", true, "3.1", true, true},
  };
  auto manager = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool cleared = false;
    // Builds a new pending update with `required` false, so a true flag on the chosen one was set
    // by actionableUpdateData(). Both hooks capture locals of this pass by reference and have to
    // be replaced on the next.
    manager->hooks.cachedUpgradeInfo = [&]() -> KIVUpgradeManager::UpgradeInfoPtr {
      return c.pending ? std::make_shared<KIVUpgradeInfo>(*c.pending, "https://d/p.pkg") : nullptr;
    };
    manager->hooks.clearUpdatePromptState = [&] { cleared = true; };
    auto found = std::make_shared<KIVUpgradeInfo>(c.found, "https://d/f.pkg");
    found->required = c.foundRequired;
    const auto chosen = manager->actionableUpdateData(found);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->versionString(), c.chosen);
    EXPECT_EQ(chosen->required, c.chosenRequired);
    EXPECT_EQ(cleared, c.cleared);
  }
  // The found-update metric once per version and run.
  const auto metrics = test::AutoupdaterWorld::storedMetrics();
  // The versions found are 2.9, 2.9, 3.1, 2.9 and 3.1. The manager remembers just the last one it
  // reported, so the direct repeat in the second case is skipped while the later returns to 2.9
  // and 3.1 count again, which makes four.
  EXPECT_EQ(std::count(metrics.begin(), metrics.end(), "UpdateInstallFoundUpdate"), 4);
}

// Offering 2.10.0 to a running 2.9.0 also shows that version pieces compare as numbers; as text,
// "2.10.0" would sort lower.
TEST_F(UpgradeManagerTest, WithoutInitialDelayTheFirstCheckRunsAtStartAndADisabledTrackStopsIt) {
  const fs::path manifest = kp::sysPath("/manifest.json");
  std::ofstream(manifest) << R"({"mac": {"prod": {"version": "2.10.0", "download-url": "https://d/k.pkg"}}})";
  defaults_->set(kUserDefaultsUpdateURL, kp::Value("file:///manifest.json"));
  // The default first delay of 300 seconds would outlast the ten-second limit of runUntil().
  defaults_->set("InitialPollDelay", kp::Value(0));
  defaults_->set(kUserDefaultsUpdateTrackName, kp::Value("prod"));
  auto manager = make("2.9.0");
  std::vector<std::string> downloads;
  // Takes the download over from the package installer, so the test sees the chosen version and
  // nothing is fetched from the address.
  manager->hooks.beginDownloadAndUpdate = [&](KIVUpgradeManager::UpgradeInfoPtr info) {
    downloads.push_back(info->versionString());
  };
  manager->startUpgradeCheckTimer();
  ASSERT_TRUE(runUntil([&] { return !downloads.empty(); }));
  EXPECT_EQ(downloads, std::vector<std::string>{"2.10.0"});
  EXPECT_TRUE(defaults_->boolValue("auIsRunning"));
  // The check that just ran has set the time of the last check, so another one right away is
  // refused.
  EXPECT_TRUE(manager->tooSoonToCheck(std::nullopt));

  defaults_->set(kUserDefaultsUpdateTrackName, kp::Value("disabled"));
  // The first manager would turn this check down as too soon. A new one has no earlier check
  // behind it, which leaves the disabled track as the reason that nothing is downloaded.
  auto second = make("2.9.0");
  second->hooks.beginDownloadAndUpdate = manager->hooks.beginDownloadAndUpdate;
  second->checkForUpgrade();
  EXPECT_EQ(downloads.size(), 1u);
}

// The first failure completes and is counted. The second in a row goes through shutdownAU()
// instead: handler, status 0, running flag cleared and no completion. Both fetches need the same
// manager because the count lives in the object.
TEST_F(UpgradeManagerTest, ASecondOfflineFailureInARowStopsTheDaemonForARestart) {
  // The .invalid top-level domain is reserved and does not resolve, so no real server can answer.
  defaults_->set(kUserDefaultsUpdateURL, kp::Value("https://updates.kiv.invalid/Autoupdate8.json"));
  auto manager = make();
  bool stopped = false;
  manager->shutdownHandler = [&] { stopped = true; };
  int completions = 0;
  const auto fetch = [&] { manager->downloadUpdateData([&](std::optional<std::string>) { ++completions; }); };
  fetch();
  ASSERT_TRUE(runUntil([&] { return completions == 1; }));
  EXPECT_EQ(manager->networkFailureCount(), 1u);
  EXPECT_TRUE(exits_.empty());
  fetch();
  ASSERT_TRUE(runUntil([&] { return !exits_.empty(); }));
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_TRUE(stopped);
  EXPECT_EQ(completions, 1) << "the stopping check does not complete";
  EXPECT_FALSE(defaults_->boolValue("auIsRunning"));
  const auto metrics = test::AutoupdaterWorld::storedMetrics();
  EXPECT_EQ(std::count(metrics.begin(), metrics.end(), "UpdateCheckFailed"), 2);
  // shutdownAU() records "Stopping" after the failure has been noted and just before it closes the
  // metrics.
  EXPECT_EQ(metrics.back(), "Stopping");
}

// A manifest from a server is held to the same limit as one from a file: a longer one fails the
// check instead of growing the daemon by gigabytes.
TEST_F(UpgradeManagerTest, AManifestFromAServerIsReadWithinTheLimit) {
  test::AutoupdaterWorld::setOnline(true);
  kiv::test::LoopbackHttpServer server;
  const std::string entry = R"({"mac": {"prod": {"version": "2.10.0", "download-url": "https://d/k.pkg"}}})";
  // JSON allows trailing white space, so the padding changes the length but not the meaning.
  // /limit.json is exactly kMaxManifestBytes, 4194304 bytes, and still passes; /long.json exceeds
  // that by the length of the entry.
  server.route("/long.json", {.body = entry + std::string(kMaxManifestBytes, ' ')});
  server.route("/limit.json", {.body = entry + std::string(kMaxManifestBytes - entry.size(), ' ')});
  defaults_->set(kUserDefaultsUpdateTrackName, kp::Value("prod"));
  auto manager = make("2.9.0");
  for (const auto& [path, read] : {std::pair{"/long.json", false}, std::pair{"/limit.json", true}}) {
    defaults_->set(kUserDefaultsUpdateURL, kp::Value(server.url(path)));
    // The outer optional tells that the completion ran, the inner one whether it brought data.
    // With a single optional, a failed download would look the same as one still under way, and
    // the wait below would run out.
    std::optional<std::optional<std::string>> body;
    manager->downloadUpdateData([&](std::optional<std::string> data) { body = std::move(data); });
    ASSERT_TRUE(runUntil([&] { return body.has_value(); })) << path;
    EXPECT_EQ(body->has_value(), read) << path;
  }
  const auto metrics = test::AutoupdaterWorld::storedMetrics();
  // The failure belongs to /long.json alone.
  EXPECT_EQ(std::count(metrics.begin(), metrics.end(), "UpdateCheckFailed"), 1);
}

// Stored values are minutes, as numbers or as text: 30 gives 1800 seconds and "45" gives 2700.
// Zero, negative numbers, other text and booleans give the default of 240 minutes, 14400 seconds;
// `true` in particular is not read as one minute.
TEST_F(UpgradeManagerTest, IntervalsThatAreNotPositiveMinutesMeanTheDefault) {
  AUSettings settings(defaults_);
  defaults_->registerDefaults(AUSettings::registrationDefaults());
  struct Case {
    kp::Value stored;
    std::int64_t seconds;
  };
  for (const Case& c :
       {Case{kp::Value(30), 1800}, Case{kp::Value("45"), 2700}, Case{kp::Value(0), 14400},
        Case{kp::Value(-5), 14400}, Case{kp::Value("abc"), 14400}, Case{kp::Value(true), 14400}}) {
    defaults_->set(kUserDefaultsUpdateInterval, c.stored);
    EXPECT_EQ(settings.getUpdateIntervalSeconds(), c.seconds);
  }
  // With nothing stored, the interval is the same 14400 seconds that unusable values give.
  defaults_->remove(kUserDefaultsUpdateInterval);
  EXPECT_EQ(settings.getUpdateIntervalSeconds(), 14400);
  EXPECT_EQ(settings.getFirstCheckDelaySeconds(), 300);
}

TEST_F(UpgradeManagerTest, TheConsoleUsersPreferencesAreReadOnlyFromAPlainFileOfBoundedSize) {
  kiv::test::TempDir folder;
  const fs::path plain = folder.path() / "com.kiv.desktop.plist";
  kp::writePlistAtomic(plain, {{kUserDefaultsUpdateTrackName, "beta"}});
  EXPECT_EQ(AUSettings::readUserPrefsFile(plain.string()),
            (kp::Dict{{kUserDefaultsUpdateTrackName, "beta"}}));
  const fs::path link = folder.path() / "link.plist";
  // The target is the very file that was read successfully above, so the refusal is due to the
  // link.
  fs::create_symlink(plain, link);
  EXPECT_FALSE(AUSettings::readUserPrefsFile(link.string()));
  const fs::path huge = folder.path() / "huge.plist";
  std::ofstream(huge) << std::string(2 << 20, ' ');
  EXPECT_FALSE(AUSettings::readUserPrefsFile(huge.string()));
  // A device reports no size yet yields bytes without end, so a look at the file's size would not
  // stop it; it has to be refused for not being a regular file.
  EXPECT_FALSE(AUSettings::readUserPrefsFile("/dev/zero"));
}

}  // namespace
}  // namespace kiv::au
