/*
 * Runs a VolumeEventListener against a volume table on disk and compares the events it reports
 * with an expected sequence. A test writes the table, starts the listener with callbacks from
 * Events::record(), and then replaces the table step by step. The callbacks append to one list
 * under a mutex, and Events::wait() blocks until that list is long enough. Waiting between two
 * writes matters: without it a table could be replaced before the listener has seen it, and the
 * state between would be missing from the events.
 */
#include "shared/mac/volumeeventlistener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/paths.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using Json = nlohmann::json;

// Events::record() lists these five identifiers and drops events of other volumes, so a new one
// has to be added there too.
constexpr char kTracked[] = "11111111-2222-3333-4444-555555555555";
constexpr char kOther[] = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
constexpr char kBoot[] = "99999999-8888-7777-6666-555555555555";
constexpr char kNameless[] = "12345678-1234-1234-1234-123456789ABC";
constexpr char kLast[] = "0F0F0F0F-0000-0000-0000-000000000000";

// Needs a well-formed UUID, since the parse result is dereferenced without a test.
boost::uuids::uuid uuid(const std::string& text) {
  return *VolumeEventListener::uuidFromCFUUID(text);
}

Json volume(const std::string& id, const std::string& name, const std::string& path, Json roles = {"Data"},
            bool internal = false) {
  Json entry{{"uuid", id}, {"name", name}, {"internal", internal}, {"roles", roles}};
  // An empty path leaves the key out, which describes a volume that is present but not mounted.
  if (!path.empty()) {
    entry["path"] = path;
  }
  return entry;
}

// Replaces the machine's volume table in one step.
void writeTable(const std::vector<Json>& entries) {
  const auto table = kp::sysPath("/etc/kiv/volumes.json");
  std::filesystem::create_directories(table.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the rename puts it in place. A reader sees the old table or the new one, not a half-written
  // one.
  std::ofstream(table.string() + ".tmp") << Json{{"volumes", entries}}.dump();
  std::filesystem::rename(table.string() + ".tmp", table);
}

// The events of the volumes the test made (the machine's own are left out), in arrival order.
class Events {
 public:
  struct Event {
    std::string kind;
    VolumeInfo info;
    bool operator==(const Event&) const = default;
  };

  // The callback keeps a pointer to this object, which must therefore outlive the listener. In the
  // tests the listener is a local and the Events object a fixture member, so the listener goes
  // first.
  VolumeEventListener::Callback record(const std::string& kind) {
    return [this, kind](const VolumeInfo& info) {
      static const std::set<boost::uuids::uuid> ours{uuid(kTracked), uuid(kOther), uuid(kBoot),
                                                     uuid(kNameless), uuid(kLast)};
      if (ours.count(info.uuid()) == 0) {
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({kind, info});
      cv_.notify_all();
    };
  }

  // Returns a copy of the whole list, which can be longer than count, so a comparison also catches
  // surplus events that have arrived. After 20 seconds the test is marked as failed but goes on
  // with what is there.
  std::vector<Event> wait(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= count; }))
        << "only " << events_.size() << " of " << count << " events";
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The mounted flag and the mount path both follow from the path: an empty one gives an unmounted
// volume without a mount path.
VolumeInfo info(const std::string& id, const std::string& name, const std::string& path, bool hasRole = true,
                bool isInternal = false, bool isDefault = false) {
  std::optional<std::filesystem::path> mountPath;
  if (!path.empty()) {
    mountPath = path;
  }
  return VolumeInfo(uuid(id), name, isInternal, !path.empty(), isDefault, mountPath, hasRole);
}

class VolumeEventListenerTest : public ::testing::Test {
 protected:
  test::ScopedHome home_;
  Events events_;
};

// The other volume is renamed, unmounted and mounted again along the way; an event for it would
// break the comparison at the end.
TEST_F(VolumeEventListenerTest, FollowsTheTrackedVolumeAloneThroughRenameUnmountAndEject) {
  writeTable({volume(kTracked, "Backup", "/Volumes/Backup"), volume(kOther, "Stick", "/Volumes/Stick")});
  VolumeEventListener listener(events_.record("appeared"), events_.record("disappeared"),
                               events_.record("changed"), uuid(kTracked));
  ASSERT_TRUE(listener.startListening());
  events_.wait(1);

  writeTable({volume(kTracked, "Archive", "/Volumes/Backup"), volume(kOther, "Stick 2", "/Volumes/Stick")});
  events_.wait(2);
  // Both entries stay in the table without a path: an unmount counts as a change, and a volume
  // disappears when its entry does.
  writeTable({volume(kTracked, "Archive", ""), volume(kOther, "Stick 2", "")});
  events_.wait(3);
  writeTable({volume(kOther, "Stick 2", "/Volumes/Stick")});
  events_.wait(4);
  writeTable({volume(kTracked, "Archive", "/Volumes/Archive")});

  const std::vector<Events::Event> expected{
      {"appeared", info(kTracked, "Backup", "/Volumes/Backup")},
      {"changed", info(kTracked, "Archive", "/Volumes/Backup")},
      {"changed", info(kTracked, "Archive", "")},
      {"disappeared", info(kTracked, "Archive", "")},
      {"appeared", info(kTracked, "Archive", "/Volumes/Archive")},
  };
  EXPECT_EQ(events_.wait(expected.size()), expected);
}

TEST_F(VolumeEventListenerTest, ReportsEveryVolumeWithItsBootAndRoleFlagsAndDropsIncompleteOnes) {
  Json nameless = volume(kNameless, "", "/Volumes/Nameless");
  // The key is removed altogether, which differs from an empty name.
  nameless.erase("name");
  writeTable({volume(kBoot, "Boot", "/", Json::array(), true), volume(kTracked, "Backup", "/Volumes/Backup"),
              nameless, volume("not-a-uuid", "Odd", "/Volumes/Odd")});
  VolumeEventListener listener(events_.record("appeared"), nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(listener.startListening());
  EXPECT_EQ(listener.getBootVolumeUUID(), uuid(kBoot));
  events_.wait(2);
  // The added volume acts as a marker. Had the nameless entry been reported, the list would hold
  // more than three events by the time this one arrives.
  writeTable({volume(kBoot, "Boot", "/", Json::array(), true), volume(kTracked, "Backup", "/Volumes/Backup"),
              nameless, volume(kLast, "Last", "/Volumes/Last")});

  std::vector<Events::Event> seen = events_.wait(3);
  ASSERT_EQ(seen.size(), 3u);
  // The test does not rely on the order within the first report, so those two are sorted by name:
  // "Backup" before "Boot". The third came from the second table and keeps its place.
  std::sort(seen.begin(), seen.begin() + 2,
            [](const auto& a, const auto& b) { return a.info.name() < b.info.name(); });
  EXPECT_EQ(seen[0].info, info(kTracked, "Backup", "/Volumes/Backup"));
  // The empty role list gives no role, and the mount at "/" makes it the default volume.
  EXPECT_EQ(seen[1].info, info(kBoot, "Boot", "/", false, true, true));
  EXPECT_EQ(seen[2].info, info(kLast, "Last", "/Volumes/Last"));
}

TEST_F(VolumeEventListenerTest, EventsWithoutACallbackAreDroppedAndACallbackSetLaterIsUsed) {
  writeTable({volume(kTracked, "Backup", "/Volumes/Backup")});
  VolumeEventListener listener(nullptr, events_.record("disappeared"), nullptr, std::nullopt);
  ASSERT_TRUE(listener.startListening());
  writeTable({});
  // The disappearance comes after the report of the present volumes, which found no callback.
  events_.wait(1);
  listener.setVolumeAppearedCallback(events_.record("appeared"));
  writeTable({volume(kOther, "Stick", "/Volumes/Stick")});

  // The disappeared volume is reported without a mount path, although its last entry had one.
  const std::vector<Events::Event> expected{{"disappeared", info(kTracked, "Backup", "")},
                                            {"appeared", info(kOther, "Stick", "/Volumes/Stick")}};
  EXPECT_EQ(events_.wait(expected.size()), expected);
}

}  // namespace
}  // namespace kiv
