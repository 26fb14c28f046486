// The volumes offered to the user and what each one's row says, with the volume table playing the
// disks and the real listener reporting them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/foundation/os.h"
#include "platform/kivlogger/kivlogger.h"
#include "ui/ExternalDrive/domainstorageeligibility.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/ExternalDrive/volumetestsupport.h"

namespace kiv::ui::test {
namespace {

// Sorted by text, so the listener reports them in this order; the boot volume comes last.
constexpr char kFirst[] = "10000000-0000-0000-0000-000000000001";
constexpr char kRole[] = "20000000-0000-0000-0000-000000000002";
constexpr char kUnmounted[] = "30000000-0000-0000-0000-000000000003";
constexpr char kHidden[] = "40000000-0000-0000-0000-000000000004";
constexpr char kSecond[] = "50000000-0000-0000-0000-000000000005";
constexpr char kAbsent[] = "60000000-0000-0000-0000-000000000006";
constexpr char kBoot[] = "F0000000-0000-0000-0000-00000000000F";

class VolumeOffer : public VolumeModelFixture {
 protected:
  std::filesystem::path folder(const std::string& name) {
    const auto path = home.home() / "Volumes" / name;
    std::filesystem::create_directories(path);
    return path;
  }
  nlohmann::json boot() {
    auto entry = tableVolume(kBoot, "Macintosh HD", "/");
    entry["internal"] = true;
    return entry;
  }
  void startWith(const std::vector<nlohmann::json>& table, std::size_t expected) {
    writeTable(table);
    manager = VolumeManager::create(environment());
    // Counts the volumes listed, not those offered: the first test waits for 6 though just 3 of
    // them are offered. The wait is needed because reports may come in after create has returned.
    ASSERT_TRUE(drainUntil([&] { return ours(manager->volumes()).size() == expected; }));
  }
  // The table's volumes among those given, in order (the machine's own disks are left out).
  static std::vector<std::string> ours(const std::vector<VolumeInfo>& volumes) {
    // kAbsent is in the set although no table lists it, so that the placeholder made for a missing
    // drive is kept too.
    static const std::set<std::string> table = {kFirst, kRole, kUnmounted, kHidden, kSecond, kAbsent, kBoot};
    std::vector<std::string> names;
    // Names follow the order of the input, not of the set, so comparing the result also checks the
    // order of the offer.
    for (const auto& v : volumes) {
      for (const auto& uuid : table) {
        if (v.uuid() == volumeUUID(uuid)) {
          names.push_back(v.name());
        }
      }
    }
    return names;
  }
  // Looks among the offered volumes, not all that are listed. No value means there is no objection
  // to the volume; one that is not offered also gives no value but fails the test, so the two
  // cannot be confused.
  std::optional<std::string> messageFor(const char* uuid) {
    for (const auto& v : manager->getBrowsableVolumes()) {
      if (v.uuid() == volumeUUID(uuid)) {
        return manager->getUserErrorMessage(v);
      }
    }
    ADD_FAILURE() << "not offered: " << uuid;
    return std::nullopt;
  }
};

TEST_F(VolumeOffer, BootFirstAndOnlyMountedBrowsableVolumesWithoutRoles) {
  startWith({tableVolume(kFirst, "First", folder("First").string()),
             tableVolume(kRole, "Preboot", folder("Preboot").string(), true, {"Preboot"}),
             tableVolume(kUnmounted, "Unmounted", ""),
             tableVolume(kHidden, "Hidden", folder("Hidden").string(), false),
             tableVolume(kSecond, "Second", folder("Second").string()), boot()},
            6);
  // Three of the six drop out: Preboot has a role, Unmounted has no mount path and Hidden is
  // listed as not browsable.
  const auto filtered = manager->getFilteredVolumes();
  EXPECT_EQ(ours(filtered), (std::vector<std::string>{"Macintosh HD", "First", "Second"}));
  EXPECT_EQ(filtered.front().uuid(), volumeUUID(kBoot));
  EXPECT_TRUE(filtered.front().isDefault());
  // Nothing external configured: the boot volume holds the drive and counts as mounted.
  EXPECT_EQ(manager->configuredVolumeUUID(), volumeUUID(kBoot));
  EXPECT_TRUE(manager->isSelectedVolumeTheBootVolume());
  EXPECT_TRUE(manager->isConfiguredVolumeMounted());
  EXPECT_EQ(manager->getBrowsableVolumes().size(), filtered.size());
  EXPECT_FALSE(manager->isVolumeBrowsable(std::nullopt));
  EXPECT_FALSE(manager->isVolumeBrowsable(home.home() / "nowhere"));
}

TEST_F(VolumeOffer, AnAbsentConfiguredDriveIsOfferedOnlyWithItsStoredName) {
  // Without a stored name there is nothing to show in a row, so the drive is left out even though
  // its UUID is configured.
  configureDrive(kAbsent, std::nullopt);
  startWith({tableVolume(kFirst, "First", folder("First").string()), boot()}, 2);
  EXPECT_EQ(ours(manager->getBrowsableVolumes()), (std::vector<std::string>{"Macintosh HD", "First"}));

  configureDrive(kAbsent, "Travel");
  const auto offered = manager->getBrowsableVolumes();
  ASSERT_EQ(ours(offered), (std::vector<std::string>{"Macintosh HD", "First", "Travel"}));
  const VolumeInfo& placeholder = offered.back();
  EXPECT_EQ(placeholder.uuid(), volumeUUID(kAbsent));
  EXPECT_FALSE(placeholder.isMounted());
  EXPECT_FALSE(placeholder.pathURL());
  EXPECT_FALSE(placeholder.isInternal() || placeholder.isDefault() || placeholder.hasRole());
  EXPECT_EQ(manager->getUserErrorMessage(placeholder), "This drive is not connected.");
  EXPECT_FALSE(manager->isConfiguredVolumeMounted());
}

TEST_F(VolumeOffer, EachVolumeSaysWhyItCannotHoldTheDrive) {
  auto entry = [&](const char* uuid, const std::string& name, nlohmann::json extra) {
    auto e = tableVolume(uuid, name, folder(name).string());
    e.update(extra);
    return e;
  };
  // The constants serve merely as distinct UUIDs here: kRole has no role and kUnmounted is
  // mounted. A file system alone is enough for a reason, vfat for the APFS message and nfs4 for
  // the network one, while two reasons together, as for Odd, give the general message.
  startWith(
      {entry(kFirst, "Plain", nlohmann::json::object()), entry(kRole, "Stick", {{"fileSystem", "vfat"}}),
       entry(kUnmounted, "Share", {{"fileSystem", "nfs4"}}),
       entry(kHidden, "Locked", {{"unsupportedReasons", {"readOnly"}}}),
       entry(kSecond, "Odd", {{"unsupportedReasons", {"nonAPFS", "nonEncrypted"}}}), boot()},
      6);
  EXPECT_EQ(messageFor(kBoot), std::nullopt);
  EXPECT_EQ(messageFor(kFirst), std::nullopt);
  EXPECT_EQ(messageFor(kRole), "This drive is not formatted as APFS.");
  EXPECT_EQ(messageFor(kUnmounted), "This is a network drive.");
  EXPECT_EQ(messageFor(kHidden), "This drive is read only.");
  EXPECT_EQ(messageFor(kSecond), "This drive is not compatible.");

  // A drive folder already there is refused, unless the drive is the configured one.
  std::filesystem::create_directories(home.home() / "Volumes" / "Plain" / "Kiv-Kiv");
  // The table has not changed since Plain was found eligible, so the new folder must be noticed
  // without a fresh report.
  EXPECT_EQ(messageFor(kFirst), "This drive already contains a Kiv folder.");
  configureDrive(kFirst, "Plain");
  manager->setSelectedAndConfiguredVolumeUUID();
  EXPECT_EQ(messageFor(kFirst), std::nullopt);

  // Before macOS 15 the framework cannot tell: every external volume is incompatible.
  kp::os::setVersionForTesting(kp::os::Version{14, 6, 0});
  EXPECT_EQ(messageFor(kFirst), "This drive is not compatible.");
  // The version override is not tied to the fixture, so it is taken off here before other tests
  // run.
  kp::os::setVersionForTesting(std::nullopt);
}

// Answers with a fixed result for any path, so a test sees just how that result is translated. It
// is handed over by pointer and has to live through the call.
struct FixedChecker : DomainStorageEligibilityChecker {
  explicit FixedChecker(EligibilityResult r) : result(std::move(r)) {}
  EligibilityResult checkDomainsCanBeStoredOnVolume(const std::filesystem::path&) override { return result; }
  EligibilityResult result;
};

TEST(DomainStorageEligibilityReasons, EachAnswerOfTheFrameworkAndItsLogLine) {
  using R = EligibilityResult;
  // Each single value is one bit. 2 | 4 is 6, two bits, so the answer is incompatible and both
  // names are logged; 1 | 32 puts quarantined before unknown, so the names do not follow bit
  // order. 64 is one bit without a name and takes the unhandled line, while 0 has no bit at all
  // and takes the multiple line with none.
  const struct Case {
    R result;
    DomainStorageEligibility expected;
    std::string logged;  // empty: no line of these kinds
  } cases[] = {
      {{R::Eligible{}}, DomainStorageEligibility::eligible, ""},
      {{R::Ineligible{1}}, DomainStorageEligibility::incompatible, ""},
      {{R::Ineligible{2}}, DomainStorageEligibility::nonAPFS, ""},
      {{R::Ineligible{4}}, DomainStorageEligibility::nonEncrypted, ""},
      {{R::Ineligible{8}}, DomainStorageEligibility::readOnly, ""},
      {{R::Ineligible{16}}, DomainStorageEligibility::network, ""},
      {{R::Ineligible{32}}, DomainStorageEligibility::quarantined, ""},
      {{R::Ineligible{64}}, DomainStorageEligibility::incompatible, "Unhandled ineligibility reason: none"},
      {{R::Ineligible{2 | 4}},
       DomainStorageEligibility::incompatible,
       "Multiple ineligibility reasons: nonAPFS, nonEncrypted"},
      {{R::Ineligible{1 | 32}},
       DomainStorageEligibility::incompatible,
       "Multiple ineligibility reasons: quarantined, unknown"},
      {{R::Ineligible{0}}, DomainStorageEligibility::incompatible, "Multiple ineligibility reasons: none"},
      {{R::Error{"boom"}},
       DomainStorageEligibility::incompatible,
       "Failed to check domain storage eligibility for volume at /Volumes/X: boom"},
      {{R::Other{"later kind"}},
       DomainStorageEligibility::incompatible,
       "Unhandled eligibility result: later kind"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    std::mutex mutex;
    // The observer may see unrelated log text and be called from other threads, hence the lock and
    // the filter on "eligib", a part of all four kinds of line expected above.
    kp::kivlogger::KivLoggerSetObserver([&](int, std::string_view, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex);
      if (text.find("eligib") != std::string_view::npos) {
        lines.emplace_back(text);
      }
    });
    FixedChecker checker(c.result);
    EXPECT_EQ(getDomainStorageEligibility("/Volumes/X", true, DomainExistenceChecker(), &checker), c.expected)
        << c.logged;
    // Removed before lines is read without the lock, and before lines and mutex, which the
    // observer holds by reference, end with this round of the loop.
    kp::kivlogger::KivLoggerSetObserver(nullptr);
    // The comparison is exact: a row without text wants no such line, the others want one and no
    // more.
    EXPECT_EQ(lines, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  }
}

}  // namespace
}  // namespace kiv::ui::test
