// The volume model's rules fed with reports made by the test, through the listener's callbacks.
#include <gtest/gtest.h>

#include <optional>

#include "ui/ExternalDrive/volumemanager.h"
#include "ui/ExternalDrive/volumetestsupport.h"

namespace kiv::ui::test {
namespace {

constexpr char kRulesDrive[] = "11111111-2222-3333-4444-555555555555";
constexpr char kRulesOther[] = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

// Keeps the callbacks the manager gives to its listener factory, so that a test can play the disks
// by calling them itself. Call start before appear, disappear or change: until the manager has
// asked for its listener there is nothing to call.
class VolumeManagerRules : public VolumeModelFixture {
 protected:
  void start() {
    auto env = environment();
    env.createVolumeEventListener = [this](VolumeEventListener::Callback appeared,
                                           VolumeEventListener::Callback disappeared,
                                           VolumeEventListener::Callback changed) {
      appeared_ = std::move(appeared);
      disappeared_ = std::move(disappeared);
      changed_ = std::move(changed);
      // A listener of its own, so that only the test's reports reach the manager.
      return std::make_unique<VolumeEventListener>(nullptr, nullptr, nullptr, std::nullopt);
    };
    manager = VolumeManager::create(std::move(env));
    drainMain();
  }
  // Mounted and path go together: report(kRulesDrive, true) gives /Volumes/Backup, while an
  // unmounted report has no path at all. The name is also the folder name, so renaming a mounted
  // volume moves its path as well.
  static VolumeInfo report(const char* uuid, bool mounted, const std::string& name = "Backup") {
    return VolumeInfo(volumeUUID(uuid), name, false, mounted, false,
                      mounted ? std::optional<std::filesystem::path>("/Volumes/" + name) : std::nullopt,
                      false);
  }
  // The comma runs the callback first and then the main queue, so the effects of one report are in
  // before a test makes the next or checks the record.
  void appear(const VolumeInfo& v) { appeared_(v), drainMain(); }
  void disappear(const VolumeInfo& v) { disappeared_(v), drainMain(); }
  void change(const VolumeInfo& v) { changed_(v), drainMain(); }

  VolumeEventListener::Callback appeared_, disappeared_, changed_;
};

// Each row: the configured drive's state before the report (none: not listed), after it, and
// whether a wait was pending; then what the sync application, the user and the waiter see once the
// wait's own look at the list has come and gone.
TEST_F(VolumeManagerRules, MountStateOfTheConfiguredDrive) {
  // A change of state is what gets reported: false to true records mounted, true to false records
  // unmounted and one notification. With the state kept, or a first report of an unmounted drive,
  // nothing comes unless a wait is pending: {true, true, true} just ends the wait, {false, false,
  // true} has it tell the user once. The strings are compared in order.
  const struct Case {
    std::optional<bool> previously;
    bool currently;
    bool waiting;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, true, false, {"mounted"}},
      {std::nullopt, true, true, {"mounted", "wait 1 done"}},
      {std::nullopt, false, false, {}},
      {std::nullopt, false, true, {"notification"}},
      {false, true, false, {"mounted"}},
      {false, true, true, {"mounted", "wait 1 done"}},
      {true, false, false, {"unmounted", "notification"}},
      // The drive goes while a wait is pending: reported, and the wait (which tells the user once
      // itself) goes on.
      {true, false, true, {"unmounted", "notification"}},
      {true, true, true, {"wait 1 done"}},
      {true, true, false, {}},
      {false, false, false, {}},
      {false, false, true, {"notification"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "previously " << (c.previously ? (*c.previously ? "true" : "false") : "none")
                 << ", currently " << c.currently << ", waiting " << c.waiting);
    configureDrive(kRulesDrive, "Backup");
    start();
    if (c.previously) {
      appear(report(kRulesDrive, *c.previously));
    }
    // Setting up a mounted drive records mounted itself; dropping that leaves what the row's own
    // report and wait cause.
    clearRecorded();
    if (c.waiting) {
      startWait(1);
    }
    if (c.previously) {
      change(report(kRulesDrive, c.currently));
    } else {
      appear(report(kRulesDrive, c.currently));
    }
    settle();
    EXPECT_EQ(recorded(), c.expected);
    EXPECT_EQ(manager->isConfiguredVolumeMounted(), c.currently);
    // The manager goes first, then whatever it left in the queue runs, and last the record is
    // emptied, so nothing of this row shows up in the next.
    manager.reset();
    drainMain();
    clearRecorded();
  }
}

TEST_F(VolumeManagerRules, OtherVolumesAreNeverReported) {
  configureDrive(kRulesDrive, "Backup");
  start();
  appear(report(kRulesOther, true, "Other"));
  change(report(kRulesOther, false, "Other"));
  disappear(report(kRulesOther, false, "Other"));
  // Nothing is expected, so there is no event to wait for; the pause gives a wrong one time to
  // arrive.
  settle(std::chrono::milliseconds(50));
  EXPECT_TRUE(recorded().empty());
  EXPECT_TRUE(manager->volumes().empty());
}

TEST_F(VolumeManagerRules, TheDriveGoingAwayIsReportedAndTheUserTold) {
  configureDrive(kRulesDrive, "Backup");
  start();
  appear(report(kRulesDrive, true));
  clearRecorded();
  // This last report is already unmounted, yet the user must be told: the loss counts against the
  // mounted state known before.
  disappear(report(kRulesDrive, false));
  settle(std::chrono::milliseconds(50));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"unmounted", "notification"}));
  EXPECT_TRUE(manager->volumes().empty());
  EXPECT_FALSE(manager->isConfiguredVolumeMounted());
}

TEST_F(VolumeManagerRules, ASecondAppearanceReplacesTheEntry) {
  configureDrive(kRulesDrive, "Backup");
  start();
  appear(report(kRulesDrive, true));
  appear(report(kRulesDrive, true));
  EXPECT_EQ(manager->volumes().size(), 1u);
  // Reappearing unmounted must not leave the mounted copy behind.
  clearRecorded();
  // This comes through the appeared callback, but has to be reported like a change from mounted to
  // unmounted.
  appear(report(kRulesDrive, false));
  settle(std::chrono::milliseconds(50));
  ASSERT_EQ(manager->volumes().size(), 1u);
  EXPECT_FALSE(manager->volumes()[0].isMounted());
  EXPECT_FALSE(manager->isConfiguredVolumeMounted());
  EXPECT_EQ(recorded(), (std::vector<std::string>{"unmounted", "notification"}));
}

TEST_F(VolumeManagerRules, RenamingTheConfiguredDriveStoresItsNewName) {
  configureDrive(kRulesDrive, "Backup");
  start();
  appear(report(kRulesDrive, true));
  appear(report(kRulesOther, true, "Other"));
  change(report(kRulesOther, true, "Renamed Other"));
  EXPECT_EQ(desktopSuite()->string("preferences/mac_external_drive_volume_name"), "Backup");
  change(report(kRulesDrive, true, "Travel"));
  EXPECT_EQ(desktopSuite()->string("preferences/mac_external_drive_volume_name"), "Travel");
  EXPECT_EQ(manager->getVolumeName(volumeUUID(kRulesDrive)), "Travel");
}

TEST_F(VolumeManagerRules, SelectionAndTheChangeLocationButton) {
  configureDrive(kRulesDrive, "Backup");
  start();
  appear(report(kRulesDrive, true));
  appear(report(kRulesOther, true, "Other"));
  int changes = 0;
  const auto token = manager->onChange([&] { ++changes; });

  // The button needs a selection that differs from the configured drive: no selection and the
  // drive itself both leave it disabled, kRulesOther enables it.
  manager->setSelectedVolumeUUID(std::nullopt);
  EXPECT_TRUE(manager->changeLocationButtonDisabled());
  manager->setSelectedVolumeUUID(volumeUUID(kRulesDrive));
  EXPECT_TRUE(manager->changeLocationButtonDisabled());
  manager->setSelectedVolumeUUID(volumeUUID(kRulesOther));
  EXPECT_FALSE(manager->changeLocationButtonDisabled());
  EXPECT_EQ(manager->selectedVolumeName(), "Other");
  EXPECT_EQ(manager->getSelectedVolumePathURL(), std::filesystem::path("/Volumes/Other"));
  drainMain();
  // Three selections were made, but the test does not fix how many calls they lead to, just that
  // at least one has come once the queue is drained.
  EXPECT_GE(changes, 1);

  // A move reported by the sync application makes the configured volume the selected one again.
  manager->removeObserver(token);
  changes = 0;
  manager->setSelectedAndConfiguredVolumeUUID();
  drainMain();
  // The selection did change here, so zero shows that the removed observer is no longer called.
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(manager->selectedVolumeUUID(), volumeUUID(kRulesDrive));
  EXPECT_EQ(manager->selectedVolumeName(), "Backup");
}

}  // namespace
}  // namespace kiv::ui::test
