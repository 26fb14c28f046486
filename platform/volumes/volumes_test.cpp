/*
 * Drives a volumes session through its table file and checks what it reports. The event tests
 * write a table, create a session, give it a queue, register callbacks and then replace the table,
 * while Recorder gathers what the callbacks say for comparison with a whole expected list. The
 * lookup tests set no queue and just ask which volume or mount holds a path. A fake device tree at
 * the end stands in for /sys/dev/block, so that the encryption rule can be tested without real
 * devices.
 */
#include "platform/volumes/volumes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/paths.h"
#include "testing/support/testsupport.h"

namespace {

namespace volumes = kp::volumes;
using volumes::DescriptionKey;
using volumes::DiskDescription;
using Json = nlohmann::json;

// Recorder lets through only events for these three UUIDs, so a volume under any other UUID can't
// be waited for.
constexpr char kUuidA[] = "11111111-2222-3333-4444-555555555555";
constexpr char kUuidB[] = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
constexpr char kUuidC[] = "99999999-8888-7777-6666-555555555555";

// Builds a table entry whose fixed values mirror those in described(). Change the two together, or
// whole-event comparisons will fail.
Json volume(const std::string& uuid, const std::string& name, const std::string& path) {
  Json entry{{"uuid", uuid},
             {"name", name},
             {"internal", false},
             {"protocol", "USB"},
             {"roles", Json::array({"Data"})},
             {"browsable", true}};
  // An empty path leaves the key out, which is how the tests write a volume that is listed but not
  // mounted.
  if (!path.empty()) {
    entry["path"] = path;
  }
  return entry;
}

// Replaces the volume table in one step, as an editor that saves atomically does.
void writeTableText(const std::string& text) {
  const auto table = kp::sysPath("/etc/kiv/volumes.json");
  std::filesystem::create_directories(table.parent_path());
  // The temporary file sits in the table's own folder, so the rename stays within one file system
  // and replaces the table in a single step.
  const auto temporary = table.string() + ".tmp";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it. The
  // text is therefore complete before the rename below.
  std::ofstream(temporary) << text;
  std::filesystem::rename(temporary, table);
}
void writeTable(const std::vector<Json>& entries) {
  writeTableText(Json{{"volumes", entries}}.dump());
}

// Every event of the table's volumes A, B and C (the machine's own mounts are left out).
class Recorder {
 public:
  struct Event {
    std::string kind;
    DiskDescription description;
    std::vector<DescriptionKey> keys;
    // Compares kind, description and keys together, so the order of the changed keys counts too.
    bool operator==(const Event&) const = default;
  };

  // The keys narrow the change callback alone. Appearances and disappearances are recorded with an
  // empty key list.
  void attach(volumes::Session& session, std::vector<DescriptionKey> keys) {
    session.onAppeared([this](const DiskDescription& d) { add({"appeared", d, {}}); });
    session.onDisappeared([this](const DiskDescription& d) { add({"disappeared", d, {}}); });
    session.onDescriptionChanged(std::move(keys), [this](const DiskDescription& d, const auto& changed) {
      add({"changed", d, changed});
    });
  }

  // Waits until `count` events have come.
  std::vector<Event> wait(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so events that came earlier count, and the twenty
    // seconds are a limit and not a delay. A timeout marks the test as failed but still returns
    // what has come, because ASSERT macros can't be used in a function that returns a value.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= count; }))
        << "only " << events_.size() << " of " << count << " events";
    // A copy made under the lock. It holds everything recorded so far, which may be more than
    // `count`.
    return events_;
  }
  bool allOffTheCallersThread() const { return !onCallersThread_; }

 private:
  void add(Event event) {
    static const std::set<std::string> ours{kUuidA, kUuidB, kUuidC};
    // Drops volumes with no UUID or a foreign one, so the mounts of the test machine can't disturb
    // the counts.
    if (!event.description.volumeUUID || ours.count(*event.description.volumeUUID) == 0) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Once set this stays set, so a single recorded callback on the constructing thread is enough
    // to be noticed at the end.
    onCallersThread_ = onCallersThread_ || std::this_thread::get_id() == caller_;
    events_.push_back(std::move(event));
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  // Taken when the recorder is built, which in these tests happens on the thread that runs the
  // test body and registers the callbacks.
  const std::thread::id caller_ = std::this_thread::get_id();
  bool onCallersThread_ = false;
};

// The description expected for an entry made by volume() with the same arguments. An empty path
// leaves volumePath unset, which is not equal to a path that is set but empty.
DiskDescription described(const std::string& uuid, const std::string& name, const std::string& path) {
  DiskDescription d;
  d.volumeUUID = uuid;
  d.volumeName = name;
  d.deviceInternal = false;
  if (!path.empty()) {
    d.volumePath = path;
  }
  d.deviceProtocol = "USB";
  d.mediaRoles = std::vector<std::string>{"Data"};
  d.browsable = true;
  return d;
}

class VolumesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so this is constructed before each test body
  // and destroyed after it.
  kiv::test::ScopedHome home_;
};

// Each edit differs from the table before it by one fact and is awaited before the next one, which
// ties every expected event to a single edit.
TEST_F(VolumesTest, PresentVolumesAppearOnRegistrationAndEachTableEditIsOneEvent) {
  writeTable({volume(kUuidA, "Backup", "/Volumes/Backup")});
  auto session = volumes::Session::create();
  ASSERT_NE(session, nullptr);
  session->setQueue("volume test");
  Recorder recorder;
  recorder.attach(*session, {DescriptionKey::VolumePath, DescriptionKey::VolumeName});
  // This event needs no edit: volume A was in the table before the callbacks were registered.
  recorder.wait(1);

  writeTable({volume(kUuidA, "Backup", "/Volumes/Backup"), volume(kUuidB, "Stick", "/Volumes/Stick")});
  recorder.wait(2);
  writeTable({volume(kUuidA, "Archive", "/Volumes/Backup"), volume(kUuidB, "Stick", "/Volumes/Stick")});
  recorder.wait(3);
  // Losing its path is a change of VolumePath for a volume that is still listed. Only leaving the
  // table, as B does next, counts as disappearing.
  writeTable({volume(kUuidA, "Archive", ""), volume(kUuidB, "Stick", "/Volumes/Stick")});
  recorder.wait(4);
  writeTable({volume(kUuidA, "Archive", "")});
  recorder.wait(5);
  // A last edit that everything earlier must have come before.
  writeTable({volume(kUuidA, "Archive", ""), volume(kUuidC, "Last", "/Volumes/Last")});

  using Event = Recorder::Event;
  // A change carries the new state and just the key that differs, while a disappearance carries
  // the last known description, path included.
  const std::vector<Event> expected{
      {"appeared", described(kUuidA, "Backup", "/Volumes/Backup"), {}},
      {"appeared", described(kUuidB, "Stick", "/Volumes/Stick"), {}},
      {"changed", described(kUuidA, "Archive", "/Volumes/Backup"), {DescriptionKey::VolumeName}},
      {"changed", described(kUuidA, "Archive", ""), {DescriptionKey::VolumePath}},
      {"disappeared", described(kUuidB, "Stick", "/Volumes/Stick"), {}},
      {"appeared", described(kUuidC, "Last", "/Volumes/Last"), {}},
  };
  // The result holds all events so far, so a stray one before the last edit's event shifts the
  // list and fails the comparison.
  EXPECT_EQ(recorder.wait(expected.size()), expected);
  EXPECT_TRUE(recorder.allOffTheCallersThread());
}

TEST_F(VolumesTest, AChangeCallbackHearsOnlyItsKeysAndATableThatDoesNotParseChangesNothing) {
  writeTable({volume(kUuidA, "Backup", "/Volumes/Backup")});
  auto session = volumes::Session::create();
  ASSERT_NE(session, nullptr);
  session->setQueue("volume test");
  Recorder recorder;
  recorder.attach(*session, {DescriptionKey::VolumePath});
  recorder.wait(1);

  // Three edits follow without a wait, since the first two should give no event to wait for. This
  // one changes just the name, which the callback did not ask for.
  writeTable({volume(kUuidA, "Archive", "/Volumes/Backup")});
  // Cut off in the middle of an entry. If it were taken as an empty table, volume A would be
  // reported as disappeared.
  writeTableText(R"({"volumes": [ {"uuid": )");
  writeTable({volume(kUuidA, "Archive", "/Volumes/Archive")});

  const std::vector<Recorder::Event> events = recorder.wait(2);
  // wait() can return more than two events, so this also catches an extra one. It stops the test
  // before events[1] is read if there are too few.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, "changed");
  EXPECT_EQ(events[1].keys, (std::vector<DescriptionKey>{DescriptionKey::VolumePath}));
  // The name has changed as well since the first event. It shows up in the description but not
  // among the keys.
  EXPECT_EQ(events[1].description, described(kUuidA, "Archive", "/Volumes/Archive"));
}

TEST_F(VolumesTest, DescribesTheMountedVolumeThatHoldsAPathAndLeavesMistypedKeysOut) {
  Json boot{{"uuid", kUuidC}, {"name", "Boot"}, {"internal", true}, {"path", "/"}, {"roles", Json::array()}};
  // Name, internal and roles each have the wrong JSON type, while the UUID and path are good, so
  // the entry can still be found by its path.
  Json odd{{"uuid", kUuidB}, {"name", 7}, {"internal", "yes"}, {"path", "/Volumes/Odd"}, {"roles", "Data"}};
  writeTable({boot, volume(kUuidA, "Backup", "/Volumes/Backup"), volume("unmounted", "Gone", ""), odd});
  auto session = volumes::Session::create();
  ASSERT_NE(session, nullptr);

  EXPECT_EQ(session->describeVolumeAt("/Volumes/Backup/photos/2020")->volumeUUID, kUuidA);
  EXPECT_EQ(session->describeVolumeAt("/Volumes/Backup")->volumeUUID, kUuidA);
  // "/Volumes/Backup2" begins with the text "/Volumes/Backup" but does not lie inside it, so the
  // match must go by whole path names and fall back to the entry at "/".
  EXPECT_EQ(session->describeVolumeAt("/Volumes/Backup2")->volumeUUID, kUuidC);
  EXPECT_EQ(session->describeVolumeAt("/")->volumeUUID, kUuidC) << "the table's entry wins over the mount";
  // An empty array gives an empty list. That differs from the mistyped roles below, which give no
  // value.
  EXPECT_EQ(session->describeVolumeAt("/")->mediaRoles, std::vector<std::string>{});

  const auto mistyped = session->describeVolumeAt("/Volumes/Odd");
  ASSERT_TRUE(mistyped.has_value());
  EXPECT_EQ(mistyped->volumeName, std::nullopt);
  EXPECT_EQ(mistyped->deviceInternal, std::nullopt);
  EXPECT_EQ(mistyped->mediaRoles, std::nullopt);
}

TEST_F(VolumesTest, ClearingTheQueueWaitsOutARunningCallback) {
  writeTable({volume(kUuidA, "Backup", "/Volumes/Backup")});
  auto session = volumes::Session::create();
  ASSERT_NE(session, nullptr);
  session->setQueue("volume test");
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> returned{false};
  session->onAppeared([&](const DiskDescription& d) {
    // Other mounts may be reported too. Without this test a second call would set the promise
    // again, which throws.
    if (d.volumeUUID == kUuidA) {
      entered.set_value();
      release.get_future().wait();
      returned = true;
    }
  });
  entered.get_future().wait();
  // Clearing runs on another thread because it must wait for the callback, and the callback waits
  // for this thread to release it. Clearing here before the release would block for ever.
  auto clearing = std::async(std::launch::async, [&] {
    session->setQueue(std::nullopt);
    // Read after setQueue() has returned, so it is true only if the callback had finished by then.
    return returned.load();
  });
  release.set_value();
  EXPECT_TRUE(clearing.get());
}

TEST_F(VolumesTest, TheTableGivesFileSystemAndUnsupportedReasonsAndMountsTheirKind) {
  Json entry = volume(kUuidA, "Stick", "/Volumes/Stick");
  entry["fileSystem"] = "exfat";
  entry["readOnly"] = true;
  entry["unsupportedReasons"] = Json::array({"readOnly", "quarantined"});
  Json mistyped = volume(kUuidB, "Other", "/Volumes/Other");
  mistyped["readOnly"] = "yes";
  // One element of the wrong type is enough to drop the whole list, not just that element.
  mistyped["unsupportedReasons"] = Json::array({"readOnly", 8});
  writeTable({entry, mistyped});
  auto session = volumes::Session::create();
  ASSERT_NE(session, nullptr);
  const auto stick = session->describeVolumeAt("/Volumes/Stick/folder");
  ASSERT_TRUE(stick);
  EXPECT_EQ(stick->fileSystemType, "exfat");
  EXPECT_EQ(stick->readOnly, true);
  EXPECT_EQ(stick->unsupportedReasons, (std::vector<std::string>{"readOnly", "quarantined"}));
  const auto other = session->describeVolumeAt("/Volumes/Other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->readOnly, std::nullopt);
  EXPECT_EQ(other->unsupportedReasons, std::nullopt);

  // Mounts of any kind, the deepest one holding the path.
  const auto proc = volumes::mountAt("/proc/self/status");
  ASSERT_TRUE(proc);
  // Both "/" and "/proc" hold the path, and the deeper one must win.
  EXPECT_EQ(proc->mountPoint, std::filesystem::path("/proc"));
  EXPECT_EQ(proc->fileSystemType, "proc");
  const auto root = volumes::mountAt("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->mountPoint, std::filesystem::path("/"));
  EXPECT_EQ(volumes::volumeUUIDAt("/Volumes/Stick"), kUuidA);
}

}  // namespace

namespace {

// A fake /sys/dev/block: "major:minor" links to device folders that may have dm/uuid and slaves.
class FakeSysBlock {
 public:
  // Makes the device's folder and links it into block/ by number. A second call with the same
  // number throws, because the link is already there.
  void device(const std::string& number, const std::string& dmUuid, const std::vector<std::string>& slaves) {
    const auto folder = root_.path() / "devices" / number;
    std::filesystem::create_directories(folder / "slaves");
    // A device without a dm UUID gets no dm folder at all, rather than an empty uuid file.
    if (!dmUuid.empty()) {
      std::filesystem::create_directories(folder / "dm");
      std::ofstream(folder / "dm" / "uuid") << dmUuid << "\n";
    }
    for (const auto& slave : slaves) {
      std::filesystem::create_directory_symlink(root_.path() / "devices" / slave, folder / "slaves" / slave);
    }
    std::filesystem::create_directories(root_.path() / "block");
    std::filesystem::create_directory_symlink(folder, root_.path() / "block" / number);
  }
  std::filesystem::path block() const { return root_.path() / "block"; }

 private:
  kiv::test::TempDir root_;
};

}  // namespace

TEST(BlockDevices, AnEncryptedDeviceIsCryptOrStandsOnEncryptedDevicesAlone) {
  FakeSysBlock sys;
  sys.device("8:1", "", {});                                          // a plain partition
  sys.device("8:2", "", {});                                          // another
  sys.device("253:0", "CRYPT-LUKS2-0123456789abcdef-luks", {"8:2"});  // LUKS on 8:2
  sys.device("253:1", "LVM-aaaa", {"253:0"});                         // a logical volume on it
  sys.device("253:2", "LVM-bbbb", {"253:0", "8:1"});                  // one half on plain disk
  sys.device("253:3", "LVM-cccc", {});                                // nothing below it
  sys.device("253:4", "CRYPTO-not-crypt", {});
  // 253:1 counts because its only slave, 253:0, is encrypted, and 253:2 fails because 8:1 is
  // plain. 253:3 shows that having no slaves must not pass as "all slaves encrypted", 253:4 that
  // the prefix has to include the hyphen, and 9:9 was never made.
  const struct {
    const char* device;
    bool encrypted;
  } cases[] = {{"8:1", false},   {"253:0", true},  {"253:1", true}, {"253:2", false},
               {"253:3", false}, {"253:4", false}, {"9:9", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(volumes::isEncryptedBlockDevice(sys.block(), c.device), c.encrypted) << c.device;
  }
}

TEST_F(VolumesTest, TheRootHoldsTheUsersDataAndATableEntryAtItsPathReplacesIt) {
  auto session = volumes::Session::create();
  ASSERT_NE(session, nullptr);
  const auto root = volumes::mountAt("/");
  ASSERT_TRUE(root);
  // rfind with position 0 tests for a prefix. A root on an overlay, as in many containers, has no
  // device path as its source and skips the rest.
  if (root->source.rfind("/dev/", 0) != 0) {
    GTEST_SKIP() << "the root is no block device here (" << root->source << ")";
  }
  auto mounted = session->describeVolumeAt("/");
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mounted->mediaRoles, std::vector<std::string>{"Data"});
  // Whether the root is encrypted depends on the machine, so the test asks only that the answer is
  // known.
  EXPECT_TRUE(mounted->mediaEncrypted.has_value());

  // The entry has no UUID, so it can take the mount's place only through its path. The session was
  // created before this table was written and must still see it.
  writeTable({Json{{"path", "/"}, {"internal", true}, {"roles", Json::array()}, {"encrypted", true}}});
  std::size_t atRoot = 0;
  for (const auto& volume : session->presentVolumes()) {
    if (volume.volumePath == std::filesystem::path("/")) {
      ++atRoot;
      EXPECT_EQ(volume.mediaRoles, std::vector<std::string>{});
      EXPECT_EQ(volume.mediaEncrypted, true);
    }
  }
  // The checks in the loop pass when nothing is at "/", and they would run twice if entry and
  // mount were both listed. The count rules out both.
  EXPECT_EQ(atRoot, 1u);
}
