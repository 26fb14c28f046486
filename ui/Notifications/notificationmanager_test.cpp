// The notification manager over a real spool: what each type of the sync application shows, the
// debounce on a manual clock, the bursts, the caution image and where clicks lead.
#include "ui/Notifications/notificationmanager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/paths.h"
#include "ui/Notifications/notificationtestsupport.h"

namespace kiv::ui {
namespace notificationmanagertest {

namespace un = kp::usernotify;
namespace fs = std::filesystem;
using kiv::test::waitUntil;
using test::NotificationHarness;

// The tests build a NotificationHarness, send requests or direct calls to its manager, move the
// harness's scheduler by hand and then compare the delivered notifications and the recorded route
// calls with expected values. Posted holds one expected notification, matches() checks it against
// a delivered request, and describe() prints the delivered requests when a check fails. Time
// passes where a test calls advance(), so the debounce and the bursts are checked to fractions of
// a second. The test of leftover images needs no manager: it calls the static clean-up on a
// temporary folder.
struct Posted {
  std::string title;
  std::string body;
  bool sound;
  std::string prefix;  // the identifier, or its prefix when a UUID follows
  bool attachment;
};

// Compares title, body and sound exactly, the identifier by the rule below, and attachments by
// presence alone. The category, the buttons and the number of images are not compared, so a test
// that cares about those has to check them itself.
bool matches(const un::Request& r, const Posted& s) {
  // The prefix is read in three ways. Empty means the identifier must be empty too; one with a
  // dot, such as update_success.2.1.0, is a whole identifier; otherwise exactly 36 characters must
  // follow, the length of a UUID as text. So "problem_items", 13 characters long, needs an
  // identifier of 49. The characters after the prefix are not checked, just their number.
  const bool identifier =
      s.prefix.empty() || s.prefix.find('.') != std::string::npos
          ? r.identifier == s.prefix
          : r.identifier.rfind(s.prefix, 0) == 0 && r.identifier.size() == s.prefix.size() + 36;
  // The last term compares opposites: it holds when an image is expected and the list is not
  // empty, or when none is expected and the list is empty.
  return identifier && r.content.title == s.title && r.content.body == s.body && r.content.sound == s.sound &&
         r.content.attachments.empty() != s.attachment;
}

// Writes each request as [identifier|title|body|sound|attachment count]. The checks stream it into
// their failure message, which GoogleTest evaluates when the check fails, so it costs nothing on a
// passing run.
std::string describe(const std::vector<un::Request>& requests) {
  std::string out;
  for (const auto& r : requests) {
    out += "[" + r.identifier + "|" + r.content.title + "|" + r.content.body + "|" +
           (r.content.sound ? "sound" : "silent") + "|" + std::to_string(r.content.attachments.size()) + "] ";
  }
  return out;
}

// Runs the catalogue row by row through one harness. Rows that repeat a type take its different
// branches, and they follow each other without being dropped because they carry no debounce_key.
TEST(NotificationManager, EachTypeShowsItsTextsSoundIdentifierAndImageOrHandsOff) {
  NotificationHarness h;
  struct Case {
    std::int32_t type;
    NotificationData data;
    double wait;  // for the grouped types
    // No value means the request must deliver nothing at all, as for type 7 with COPY or type 27
    // with RENAME.
    std::optional<Posted> shown;
    // The route calls the row must cause, in order. The list is compared whole, so an empty one
    // also proves that the request opened no window and changed no recorded state.
    std::vector<std::string> calls;
  };
  // Shared by types 38 and 42, which appear after the ten-second wait. Type 39 appears at once
  // under the same identifier prefix but has its own wording.
  const std::string silentBody = "Click to reopen Preferences and try again.";
  // A wait of 1.0 matches problemFileDelay and 10.0 matches hideUnhideDelay; the other rows must
  // show without time passing. For type 4 the lock text is read as a yes or no: " +0012" and "yes"
  // give the lock wording, "no" and the empty text the unlock wording. For type 45 the names under
  // 0, 1 and 10 are listed as "a, b, c", so a gap in the numbers is allowed and debounce_key is
  // not taken for a name.
  const std::vector<Case> cases = {
      {0,
       {{"count", "1"}, {"0", "a.txt"}},
       1.0,
       Posted{"New problem item", "a.txt could not be updated.", true, "problem_items", false},
       {}},
      {1,
       {{"name", "n"}},
       0,
       Posted{"Error trying to share on Kiv", "n may not have been uploaded to Kiv yet.", false, "", false},
       {}},
      {2,
       {{"name", "n"}},
       0,
       Posted{"File cannot be viewed on Kiv", "n may not have been uploaded to Kiv yet.", false, "", false},
       {}},
      {3,
       {{"name", "a"}, {"newname", "b"}},
       0,
       Posted{"Conflict was renamed", "a was renamed to b due to conflicting changes made on Kiv", true, "",
              false},
       {}},
      {4,
       {{"errorcode", "SUCCESS"}, {"name", "f"}, {"lock", " +0012"}},
       0,
       Posted{"File locked", "f is locked on Kiv", true, "", false},
       {}},
      {4,
       {{"errorcode", "SUCCESS"}, {"name", "f"}, {"lock", "no"}},
       0,
       Posted{"File unlocked", "f is unlocked on Kiv", true, "", false},
       {}},
      {4,
       {{"errorcode", "COAUTH_SESSION_ACTIVE_ERROR"}, {"name", "f"}, {"lock", "yes"}},
       0,
       Posted{"Failed to lock file", "Unable to lock f on Kiv. Please try again.", true, "", false},
       {}},
      {4,
       {{"errorcode", "NETWORK_COMMUNICATION_ERROR"}, {"name", "f"}, {"lock", ""}},
       0,
       Posted{"Failed to unlock file", "Unable to unlock f on Kiv. You are not connected to the internet",
              true, "", false},
       {}},
      {5,
       {},
       0,
       Posted{"Unable to log in", "Please ensure Kiv has access to your Keychain and log in again.", true, "",
              false},
       {}},
      {6,
       {{"errorcode", "SUCCESS"}, {"name", "f"}},
       0,
       Posted{"Link copied successfully", "The link to f was copied to the clipboard.", false, "", false},
       {}},
      {6,
       {{"errorcode", "WHATEVER"}, {"name", "f"}},
       0,
       Posted{"Unable to copy link", "The link to f could not be copied. Please try again.", false, "",
              false},
       {}},
      {7,
       {{"type", "DELETE"}, {"name", "f"}},
       0,
       Posted{"Delete failed", "You have insufficient permissions to delete f", true, "", false},
       {}},
      {7, {{"type", "COPY"}, {"name", "f"}}, 0, std::nullopt, {}},
      {8,
       {{"name", "d"}},
       0,
       Posted{"Unable to open folder", "d could not be opened. Please try again.", true, "", false},
       {}},
      {9,
       {{"errorcode", "NETWORK_COMMUNICATION_ERROR"}, {"name", "Docs"}},
       0,
       Posted{"Unable to create Kiv Note",
              "The Kiv Note could not be created in Docs. You are not connected to the Internet", false, "",
              false},
       {}},
      {10,
       {{"errorcode", "OTHER"}, {"name", "Docs"}},
       0,
       Posted{"Unable to create Kiv Riradi", "The Kiv Riradi could not be created in Docs. Please try again.",
              false, "", false},
       {}},
      {11,
       {{"name", "f"}},
       0,
       Posted{"Unable to open file", "f cannot be opened as you are offline.", false, "", false},
       {}},
      {12,
       {{"name", "d"}},
       0,
       Posted{"Unable to open folder", "d cannot be opened as you are offline.", false, "", false},
       {}},
      {13,
       {},
       0,
       Posted{"Low Disk Space",
              "Unable to download some files due to low disk space. Please clear up space and retry the "
              "downloads.",
              false, "", false},
       {}},
      {14,
       {{"name", "f"}},
       0,
       Posted{"Low Disk Space",
              "Unable to download f due to low disk space. Please clear up space and retry the "
              "download.",
              false, "", false},
       {}},
      {15,
       {{"name", "f"}, {"action", "MOVE"}, {"policytype", "UNKNOWN"}},
       0,
       Posted{"Move Disabled", "Move for f has been disabled.", false, "", true},
       {}},
      {16,
       {{"count", "2"}, {"0", "a.pages"}, {"1", "b.key"}},
       1.0,
       Posted{"Multiple Uploads Failed", "Package files are not supported. Convert them to single files.",
              true, "mac_package_upload_problem_items", false},
       {}},
      {17,
       {{"count", "1"}, {"0", "old.key"}},
       1.0,
       Posted{"Incompatible Mac Package",
              "old.key was created with an incompatible package format. Re-save it to resolve.", true,
              "legacy_fuse_package_upload_problem_items", false},
       {}},
      {18,
       {},
       0,
       Posted{"Unable to retry problem items", "Cannot retry problem items as you are offline.", true, "",
              false},
       {}},
      {19,
       {{"name", "f"}},
       0,
       Posted{"Insufficient Permissions", "You have insufficient permissions to open f", true, "", false},
       {}},
      {20, {{"name", "d"}}, 0, Posted{"Search failed", "Unable to search in folder d", false, "", false}, {}},
      {21,
       {{"count", "2"}, {"0", "a"}, {"1", "b"}},
       1.0,
       Posted{"Upload failed", "2 files exceed maximum upload size", true, "too_large_problem_items", false},
       {}},
      {22, {}, 0, Posted{"Upload failed", "Upload exceeds storage quota", false, "", false}, {}},
      {23,
       {{"name", "f"}},
       0,
       Posted{"Rename failed",
              "f could not be renamed. Rename to or from a G Suite extension is not allowed and will "
              "automatically be "
              "reverted.",
              false, "", false},
       {}},
      {24,
       {{"errorcode", "SUCCESS"}, {"name", "f"}},
       0,
       Posted{"f is up to date", "f refresh complete.", false, "", false},
       {}},
      {24,
       {{"errorcode", "BOOM"}, {"name", "f"}},
       0,
       Posted{"Refresh failed", "Failed to refresh f. Try again later.", false, "", false},
       {}},
      {25,
       {{"name", "f"}},
       0,
       Posted{
           "Rename failed",
           "f could not be renamed. Rename to an unsupported file type or file name is not allowed and will "
           "automatically be reverted.",
           false, "", false},
       {}},
      {26,
       {{"name", "f"}},
       0,
       Posted{"Rename failed",
              "f could not be renamed. Rename to an ignorable folder name is not allowed and will "
              "automatically be "
              "reverted.",
              false, "", false},
       {}},
      {27,
       {{"name", "f"}, {"action", "EDIT"}},
       0,
       Posted{"Upload failed", "f cannot be uploaded to the destination due to a security policy.", true, "",
              false},
       {}},
      {27,
       {{"name", "f"}, {"action", "COPY"}},
       0,
       Posted{"Copy Failed", "f cannot be copied to the destination due to a security policy.", true, "",
              false},
       {}},
      {27, {{"name", "f"}, {"action", "RENAME"}}, 0, std::nullopt, {}},
      {28,
       {{"name", "d"}},
       0,
       Posted{"Folder cannot be made available offline",
              "d cannot be marked for offline access as your administrator has disabled this capability.",
              false, "", false},
       {}},
      {29,
       {},
       0,
       Posted{"Items cannot be made available offline",
              "Selected items cannot be marked for offline access as your administrator has disabled this "
              "capability.",
              false, "", false},
       {}},
      {30,
       {},
       0,
       Posted{"Kiv Drive update complete", "Kiv Drive has been updated to version 2.1.0", false,
              "update_success.2.1.0", false},
       {"resetDisplayUpdateSuccess"}},
      {31,
       {},
       0,
       Posted{"Kiv Drive update complete", "Kiv Drive has been updated to version 2.1.0 \n", false, "",
              false},
       {"resetDisplayUpdateSuccess"}},
      {32,
       {},
       0,
       Posted{"Kiv Drive is updating",
              "Kiv Drive is being updated to version 0.0.0 and will automatically relaunch after the update.",
              false, "", false},
       {}},
      {33, {}, 0, Posted{"Kiv", "Your logs have been sent successfully.", false, "", false}, {}},
      {34,
       {{"name", "c.pdf"}},
       0,
       Posted{"Send to Kiv Sign initiated",
              "File c.pdf is being prepared to be signed and will be opened in your browser shortly.", false,
              "", false},
       {}},
      {35, {}, 0, std::nullopt, {"queuePopover 1 0"}},
      {36, {{"name", "f"}}, 0, Posted{"Hiding Item", "f will be hidden shortly.", false, "", false}, {}},
      {37, {{"name", "f"}}, 0, Posted{"Item Hidden", "f is now hidden.", false, "", false}, {}},
      {38,
       {{"name", "f"}},
       10.0,
       Posted{"Failed to Hide Item f", silentBody, false, "hide_unhide_failure", false},
       {}},
      {39,
       {{"name", "f"}},
       0,
       Posted{"Failed to Hide Item f", "Click to open Preferences to try again.", false,
              "hide_unhide_failure", false},
       {}},
      {40,
       {{"name", "f"}},
       0,
       Posted{"Failed to Hide Item f",
              "Item could not be hidden due to an upload failure. Please resolve the problem before trying "
              "again.",
              false, "", false},
       {}},
      {41,
       {{"count", "3"}},
       0,
       Posted{"Failed to Hide 3 Items",
              "Items could not be hidden due to an upload failure. Please resolve the problems before trying "
              "again.",
              false, "", false},
       {}},
      {42, {}, 10.0, Posted{"Failed to Unhide Item", silentBody, false, "hide_unhide_failure", false}, {}},
      {43,
       {{"newname", "x (1)"}, {"item_type", "Folder"}},
       0,
       Posted{"File Renamed to Resolve Conflict",
              "To resolve a naming conflict with a hidden item, your file was renamed to: x (1)", true, "",
              false},
       {}},
      {44,
       {{"name", "d"}},
       0,
       Posted{"Move failed",
              "d cannot be moved. Collaborated folders cannot be moved to folders with a different owner.",
              false, "", false},
       {}},
      {45,
       {{"1", "b"}, {"0", "a"}, {"debounce_key", "k"}, {"10", "c"}},
       0,
       Posted{"Couldn't run Kiv AI for some items",
              "Some items couldn't be used by Kiv AI because they aren't synced or are no longer in your Kiv "
              "Drive "
              "folder: a, b, c",
              false, "", false},
       {}},
      {46, {}, 0, Posted{"Get to your content faster", "", true, "", false}, {"markFeatureReminderShown"}},
      {47,
       {{"count", "4"}},
       0,
       Posted{"Unable to open folder", "4 additional folders could not be opened. Please try again.", true,
              "", false},
       {}},
      {48,
       {},
       0,
       Posted{"Kiv Drive is running",
              "Kiv Drive runs in the background. You can access your files from the Kiv location in Finder. "
              "Click on "
              "the Kiv menu bar icon to access Search and more..",
              false, "", false},
       {}},
      {49, {{"name", "f"}}, 0, std::nullopt, {}},
      {-1, {{"name", "f"}}, 0, std::nullopt, {}},
  };
  std::set<std::int32_t> covered;
  for (const auto& c : cases) {
    // Removes what the previous row delivered; the exact count below would otherwise include it.
    h.clear();
    h.show(c.type, c.data);
    // Has to come after the request, because the request is what starts a group's timer. For
    // ungrouped types the wait is 0.
    h.scheduler->advance(c.wait);
    const auto delivered = h.delivered();
    if (c.shown) {
      // An ASSERT, since the lines below read element 0. A failure here ends the whole test,
      // leaving the later rows unchecked.
      ASSERT_EQ(delivered.size(), 1u) << c.type << ": " << describe(delivered);
      Posted expected = *c.shown;
      // The row for type 46 leaves its body empty. Copying the delivered body into the expectation
      // makes that part of matches() pass by itself, which leaves the phrase searched for below as
      // the sole check of the text.
      if (c.type == 46) {
        expected.body = delivered[0].content.body;  // the shared reminder text
        EXPECT_NE(expected.body.find("Hide files and folders"), std::string::npos);
      }
      EXPECT_TRUE(matches(delivered[0], expected)) << c.type << ": " << describe(delivered);
    } else {
      EXPECT_TRUE(delivered.empty()) << c.type << ": " << describe(delivered);
    }
    EXPECT_EQ(h.routes->calls(), c.calls) << c.type;
    covered.insert(c.type);
  }
  // Fails when a type from 0 to 48 has no row, so a new type needs both a row and a higher bound
  // here. Types 49 and -1 lie just outside the range on either side, and their rows expect nothing
  // to be shown.
  for (std::int32_t type = 0; type <= 48; ++type) {
    EXPECT_TRUE(covered.count(type)) << type;
  }
  // The reminder's button is the only category registered.
  const auto categories = h.center->categories();
  ASSERT_EQ(categories.size(), 1u);
  EXPECT_EQ(categories[0].identifier, "hide_unhide_feature_reminder_button_category_id");
  ASSERT_EQ(categories[0].actions.size(), 1u);
  EXPECT_EQ(categories[0].actions[0].title, "Hide items");
}

// Covers requests that lack the values their texts need, then a name full of format specifiers.
TEST(NotificationManager, MissingDataShowsNothingAndPeerTextIsNeverAFormat) {
  NotificationHarness h;
  // Each of these types needs at least one value from the data, so an empty map must produce no
  // notification rather than a text with a hole in it.
  for (std::int32_t type : {1, 3, 4, 6, 7, 8, 9, 15, 24, 27, 38, 41, 43, 45}) {
    h.show(type, {});
  }
  // Names are present but start at 1. Without an entry under 0 nothing is shown, whereas the
  // catalogue row with 0, 1 and 10 shows all three.
  h.show(45, {{"1", "b"}, {"2", "c"}});
  // The name and the action are valid here; the missing policytype alone is enough to show
  // nothing.
  h.show(15, {{"name", "f"}, {"action", "OPEN"}});
  // Eleven seconds pass the longest delay, the ten of hideUnhideDelay. A timer wrongly started by
  // the empty type 38 request would have fired by now and shown up in the check.
  h.scheduler->advance(11);
  EXPECT_TRUE(h.delivered().empty()) << describe(h.delivered());

  // Specifiers in a name stay as they are written.
  h.show(8, {{"name", "%@ %1$@ %d %n %s"}});
  const auto delivered = h.delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].content.body, "%@ %1$@ %d %n %s could not be opened. Please try again.");
}

// Follows one timeline through the debounce: a repeat is dropped while less than debounceSeconds
// has passed since the last one shown, and entries leave the table after debounceSecondsToTrack.
TEST(NotificationManager, RepeatsOfATypeAndKeyWithinTenSecondsAreDropped) {
  NotificationHarness h;
  // Waits first, then clears, then sends, so the result is 1 if this request was shown and 0 if it
  // was dropped. Waits add up from call to call: 0, 9.9 and 0.1 put the first three requests at 0,
  // 9.9 and 10.0 seconds.
  const auto shownAfter = [&](std::int32_t type, const std::string& key, double wait) {
    h.scheduler->advance(wait);
    h.clear();
    h.show(type, {{"name", "x"}, {"debounce_key", key}});
    return h.delivered().size();
  };
  EXPECT_EQ(shownAfter(8, "k", 0), 1u);
  EXPECT_EQ(shownAfter(8, "k", 9.9), 0u);  // dropped; the window still runs from the first
  // Exactly ten seconds after the first is no longer a repeat. The dropped request at 9.9 must not
  // have moved the start of the window, or this one would be only 0.1 seconds into it.
  EXPECT_EQ(shownAfter(8, "k", 0.1), 1u);  // 10.0 s after the first
  EXPECT_EQ(shownAfter(19, "k", 0), 1u);   // another type: another key
  EXPECT_EQ(shownAfter(8, "other", 0), 1u);
  EXPECT_EQ(shownAfter(8, "", 0), 1u);
  EXPECT_EQ(shownAfter(8, "", 0), 1u);  // an empty key never drops and is not kept
  // The three entries are type 8 with "k", type 19 with "k" and type 8 with "other". All carry the
  // time 10.0, because the request shown then renewed the first entry.
  EXPECT_EQ(h.manager->debounceTableSize(), 3u);

  // Entries older than 30 s go at the next request; one exactly 30 s old stays.
  h.scheduler->advance(30.0);
  // Has no debounce_key, so it adds no entry of its own and its one effect on the table is the
  // clean-up.
  h.show(8, {{"name", "x"}});
  // At 40.0 seconds all three entries are exactly 30 seconds old and stay. This also proves the
  // renewal at 10.0: an entry still stamped 0 would be 40 seconds old and gone, leaving two.
  EXPECT_EQ(h.manager->debounceTableSize(), 3u);
  h.scheduler->advance(0.5);
  h.show(8, {{"name", "x"}});
  // Now the entries are 30.5 seconds old, past the limit, and one request removes them together.
  EXPECT_EQ(h.manager->debounceTableSize(), 0u);
}

// Each group collects reports until its delay passes without a new one, then shows a single
// notification with the total. The cases below cover the restart of the timer, the counting,
// refused counts, the numeric limit and groups that run side by side.
TEST(NotificationManager, BurstsBecomeOneNotificationAfterTheirQuietTime) {
  NotificationHarness h;
  // 1, 2 and 1 items, each within a second of the last: one notification a second after the third.
  h.show(0, {{"count", "1"}, {"0", "a"}});
  // Shorter than the one-second delay, so the next report finds the timer still running and
  // restarts it. The reports fall at 0, 0.9 and 1.8 seconds, which puts the notification at 2.8.
  h.scheduler->advance(0.9);
  h.show(0, {{"count", "2"}, {"0", "b"}, {"1", "c"}});
  h.scheduler->advance(0.9);
  h.show(0, {{"count", "1"}, {"0", "d"}});
  h.scheduler->advance(0.99);
  // At 2.79 seconds nothing may be out yet, although the first report is well over a second old.
  EXPECT_TRUE(h.delivered().empty());
  h.scheduler->advance(0.01);
  auto delivered = h.delivered();
  ASSERT_EQ(delivered.size(), 1u);
  // The total is 1 + 2 + 1 = 4, which selects the plural title and a body with the number in place
  // of a name.
  EXPECT_TRUE(matches(delivered[0],
                      {"New problem items", "4 items could not be updated.", true, "problem_items", false}))
      << describe(delivered);

  // The announced counts add up, whatever names the reports leave out; a report with no name
  // waits for one; a negative count is refused.
  const struct {
    // The reports of one case are sent without advancing the clock, so they join one group. Two
    // rows need explaining: a count of 3 without names followed by a count of 1 with "a" gives 4,
    // so the nameless count was kept; and with a count of 3 the one usable key is "2", as "02" is
    // not a plain number and 7 lies beyond the count.
    std::vector<NotificationData> reports;
    const char* body;
  } counted[] = {
      {{{{"count", "2"}, {"0", "a"}}}, "2 items could not be updated."},
      {{{{"count", "3"}, {"0", "a"}}}, "3 items could not be updated."},
      {{{{"count", "3"}}, {{"count", "1"}, {"0", "a"}}}, "4 items could not be updated."},
      {{{{"count", "3"}, {"2", "c"}, {"02", "not a key"}, {"7", "beyond"}}}, "3 items could not be updated."},
      {{{{"count", "1"}, {"0", "a"}}}, "a could not be updated."},
  };
  for (const auto& c : counted) {
    h.clear();
    for (const auto& report : c.reports) {
      h.show(0, report);
    }
    // Fires the group's timer and so ends the burst; the next case then starts counting from zero.
    h.scheduler->advance(1.0);
    ASSERT_EQ(h.delivered().size(), 1u) << c.body;
    EXPECT_EQ(h.delivered()[0].content.body, c.body);
  }
  h.clear();
  // A negative count, one that is not a number and a missing one are each refused whole, even
  // though every report names a file.
  h.show(0, {{"count", "-5"}, {"0", "a"}});
  h.show(0, {{"count", "abc"}, {"0", "a"}});
  h.show(0, {{"0", "a"}});
  h.scheduler->advance(2.0);
  EXPECT_TRUE(h.delivered().empty());
  // No timer may be left waiting either; a refused report must not leave a group that would show
  // something later.
  EXPECT_EQ(h.scheduler->pendingTimers(), 0u);

  // A count far beyond what the reports hold is added, not looped over, and stops at the largest
  // number.
  h.show(21, {{"count", "9223372036854775807"}, {"0", "big.iso"}});
  // The first count is the largest 64-bit signed number, so adding 5 would overflow; the total has
  // to stay at that limit. The key 4000000000000000000 is a valid number but lies beyond this
  // report's count of 5. Code that walked through the keys up to the count would not finish in any
  // reasonable time.
  h.show(21, {{"count", "5"}, {"0", "bigger.iso"}, {"4000000000000000000", "far"}});
  h.scheduler->advance(1.0);
  delivered = h.delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].content.body, "9223372036854775807 files exceed maximum upload size");

  // Two groups in one second: two notifications, each with its own prefix.
  h.clear();
  h.show(0, {{"count", "1"}, {"0", "a"}});
  // Sent while the first group's timer is running. Each kind has its own count and timer, so
  // neither report adds to or delays the other.
  h.show(16, {{"count", "1"}, {"0", "p.pages"}});
  h.scheduler->advance(1.0);
  delivered = h.delivered();
  ASSERT_EQ(delivered.size(), 2u);
  std::set<std::string> titles;
  // Gathers the titles in a set so that the check does not depend on which of the two was
  // delivered first.
  for (const auto& r : delivered) {
    titles.insert(r.content.title);
  }
  EXPECT_EQ(titles, (std::set<std::string>{"New problem item", "Upload Failed"}));

  // Twelve unhide failures within ten seconds of each other, and two hide failures.
  h.clear();
  // Nine seconds is less than the ten of hideUnhideDelay, so each failure restarts the timer and
  // nothing is shown during the loop. When it ends, the twelfth failure is nine seconds old and
  // its timer has one second left.
  for (int i = 0; i < 12; ++i) {
    h.show(42, {});
    h.scheduler->advance(9.0);
  }
  // The hide failures have a timer of their own that starts here, ten seconds from now, and they
  // must not prolong the unhide timer, which is due in one second.
  h.show(38, {{"name", "a"}});
  h.show(38, {{"name", "b"}});
  EXPECT_TRUE(h.delivered().empty());
  // Completes the ten seconds after the last unhide failure. The hide timer has run for one
  // second, so exactly one notification is expected.
  h.scheduler->advance(1.0);
  delivered = h.delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(
      matches(delivered[0], {"Failed to Unhide 12 Items", "Click to reopen Preferences and try again.", false,
                             "hide_unhide_failure", false}));
  // One second plus these nine completes the hide timer. The unhide notification is still among
  // the delivered ones, which makes two.
  h.scheduler->advance(9.0);
  delivered = h.delivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_TRUE(std::any_of(delivered.begin(), delivered.end(), [](const un::Request& r) {
    return r.content.title == "Failed to Hide 2 Items";
  })) << describe(delivered);
}

// Goes through the pairs of policy and action for type 15. Each pair with a text must show it
// silently with an image, and the others must show nothing.
TEST(NotificationManager, AccessPolicyNotificationsCarryTheCautionImageAndNoSound) {
  NotificationHarness h;
  // An empty title marks a pair for which nothing may be shown. The row with "unknown" in lower
  // case proves that policy names are matched with their case.
  struct Case {
    std::string policy, action, title, body;
  };
  const std::vector<Case> cases = {
      {"SHIELD_CLASSIFICATION", "OPEN", "Download Disabled",
       "Download for f has been disabled by the applied classification."},
      {"SHIELD_CLASSIFICATION", "MOVE", "Move Disabled",
       "Move for f has been disabled by the applied classification."},
      {"SHIELD_CLASSIFICATION", "COPY", "Copy Disabled", "f is a classified file and can't be copied."},
      {"SHIELD_MALICIOUS_CONTENT", "OPEN", "Malicious Content Detected",
       "f has been blocked, but can be viewed on kiv.com"},
      {"SHIELD_MALICIOUS_CONTENT", "MOVE", "Move Failed", "f is a malicious file and can't be moved."},
      {"SHIELD_MALICIOUS_CONTENT", "COPY", "Copy Failed", "f is a malicious file and can't be copied."},
      {"UNKNOWN", "OPEN", "Download Disabled", "Download for f has been disabled."},
      {"UNKNOWN", "MOVE", "Move Disabled", "Move for f has been disabled."},
      {"UNKNOWN", "COPY", "Copy Disabled", "Copying f has been disabled."},
      {"UNKNOWN", "RENAME", "", ""},
      {"SHIELD_OTHER", "OPEN", "", ""},
      {"unknown", "OPEN", "", ""},
  };
  for (const auto& c : cases) {
    h.clear();
    // The empty debounce_key matters because all rows share one type within the same instant; an
    // empty key is not debounced, so none of them is dropped as a repeat.
    h.show(15, {{"name", "f"}, {"action", c.action}, {"policytype", c.policy}, {"debounce_key", ""}});
    const auto delivered = h.delivered();
    if (c.title.empty()) {
      EXPECT_TRUE(delivered.empty()) << c.policy << " " << c.action;
      continue;
    }
    ASSERT_EQ(delivered.size(), 1u) << c.policy << " " << c.action;
    EXPECT_TRUE(matches(delivered[0], {c.title, c.body, false, "", true})) << describe(delivered);
    // The image went to the spool: a PNG there, nothing left in the temporary folder.
    const auto& attachment = delivered[0].content.attachments.at(0);
    EXPECT_EQ(attachment.typeHint, "public.png");
    // The spool keeps a folder for each effective user id and below it one for each bundle; the
    // attachment's path is joined to that folder.
    const fs::path stored = kp::sysPath("/var/run/kiv-notifications") / std::to_string(::geteuid()) /
                            test::kTestBundle / attachment.path;
    // A PNG file starts with the byte 0x89 followed by the letters PNG, hence the three characters
    // from position 1.
    EXPECT_EQ(kiv::test::readFile(stored).substr(1, 3), "PNG");
    EXPECT_TRUE(fs::is_empty(h.temp.path()));
  }
}

// Puts images under several kinds of name into an empty temporary folder, runs the clean-up once
// and looks at what is left.
TEST(NotificationManager, LeftoverCautionImagesAreRemovedAtStart) {
  kiv::test::TempDir temp;
  // Points the clean-up at the test's own folder, so that it does not touch the temporary folder
  // of the machine running the tests.
  kiv::test::ScopedEnv tmp("TMPDIR", temp.path().string());
  const std::string prefix = "com.kiv.desktop.notification_attachment_";
  // A process that ended: a child that has been waited for.
  const pid_t ended = ::fork();
  // The child leaves through _exit, which skips the exit handlers and does not flush output
  // buffers copied from the test process.
  if (ended == 0) {
    ::_exit(0);
  }
  // The wait is needed as well as the exit: until its parent has collected it, an ended child
  // still holds its process id and can look alive.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // The parent of the test process serves as another process that is still running, so its image
  // must survive.
  const std::string running = prefix + std::to_string(::getppid()) + "_0D4E";
  // Four names: one without a process id, one of the ended child, one of this process and one of
  // the running parent. The first three must go, including this process's own, since an id in use
  // again says nothing about an image from an earlier run.
  for (const std::string& name : {prefix + "0D4E", prefix + std::to_string(ended) + "_0D4E",
                                  prefix + std::to_string(::getpid()) + "_0D4E", running}) {
    std::ofstream(temp / name) << "png";
  }
  std::ofstream(temp / "keep.txt") << "x";
  NotificationManager::removeLeftoverAttachments();
  // Only the image of a process that still runs (not this one, which has made none yet) stays.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    left.push_back(entry.path().filename().string());
  }
  // A directory is listed in no fixed order. Sorted, the image comes before keep.txt, as in the
  // expected list; keep.txt stays because it lacks the prefix.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{running, "keep.txt"}));
}

// Posts a notification under a chosen identifier, answers it through the spool as a user would,
// and checks both the route calls and whether the notification went away.
TEST(NotificationManager, ClicksAreRoutedByIdentifierPrefixAndAction) {
  NotificationHarness h;
  // Clears the recorded calls, writes a response into the spool and waits in two steps: until the
  // response file is gone, then until the loop has worked off what was queued before the no-op.
  // Reading the calls after the first step alone could come before the manager has handled the
  // click.
  const auto click = [&](const std::string& id, const std::string& action) {
    h.routes->clear();
    un::Spool(test::kTestBundle).respond({id, action});
    // The center hands the click over on its loop; a following no-op marks the end of its work.
    EXPECT_TRUE(waitUntil([&] {
      return !fs::exists(kp::sysPath("/var/run/kiv-notifications") / std::to_string(::geteuid()) /
                         test::kTestBundle / (un::spoolStem(id) + ".response"));
    }));
    h.loop.loop()->performAndWait([] {});
    return h.routes->calls();
  };
  // Passes the identifier as notificationName, so that the click can address exactly this
  // notification.
  const auto post = [&](const std::string& id) {
    h.manager->deliver("t", "b", false, false, "", "", "", id, false);
    return id;
  };
  const std::string dflt(un::kDefaultActionIdentifier);
  struct Case {
    std::string id, action;
    std::vector<std::string> calls;
    // Whether the click must also take the notification out of the delivered list.
    bool removed;
  };
  // The prefix has to stand at the start: "too_large_problem_items3" and
  // "legacy_fuse_package_upload_problem_items4" contain "problem_items" further in, yet a click on
  // them opens nothing and leaves them in place. With an empty identifier the button's action
  // decides the route. A dismissal of "problem_items5" causes no call even though its prefix has a
  // route.
  const std::vector<Case> cases = {
      {"problem_items" + NotificationManager::newUuidString(), dflt, {"showProblemItems", "activate"}, true},
      {"mac_package_upload_problem_items1", dflt, {"showProblemItems", "activate"}, true},
      {"update_success.2.1.0", dflt, {"bringToFront"}, true},
      {"hide_unhide_failure2", dflt, {"showHideUnhideSettings"}, true},
      {"too_large_problem_items3", dflt, {}, false},
      {"legacy_fuse_package_upload_problem_items4", dflt, {}, false},
      {"", dflt, {}, false},
      {"", "show_ftux_button_action_id", {"showFTUX"}, false},
      {"",
       "hide_unhide_feature_reminder_button_action_id",
       {"showHideUnhideSettings", "metric hideUnhidePreferencesOpened"},
       true},
      {"problem_items5", std::string(un::kDismissActionIdentifier), {}, false},
  };
  for (const auto& c : cases) {
    post(c.id);
    EXPECT_EQ(click(c.id, c.action), c.calls) << c.id << " " << c.action;
    EXPECT_EQ(h.center->deliveredNotifications().empty(), c.removed) << c.id;
    // Rows whose notification stays would otherwise leave it in the list, and the check for an
    // empty list would fail in the rows after them.
    h.clear();
  }
}

// Calls the prepared notifications directly, without a type from the catalogue, and varies the
// inputs that change or suppress their text.
TEST(NotificationManager, PreparedNotificationsFollowTheirInputs) {
  NotificationHarness h;
  // With both flags false nothing is shown, but the stored flag is still reset, so the call has an
  // effect even when it is silent.
  h.manager->displayUpdateSuccessAndFTUX(false, false);
  EXPECT_TRUE(h.delivered().empty());
  EXPECT_EQ(h.routes->calls(), std::vector<std::string>{"resetDisplayUpdateSuccess"});
  // Without a current version there is nothing to put into the text, so the next call must stay
  // silent although it asks for the notification.
  h.routes->version.reset();
  h.manager->displayUpdateSuccessAndFTUX(true, true);
  EXPECT_TRUE(h.delivered().empty());

  struct Case {
    std::optional<std::int32_t> code;
    std::string body;
  };
  // A missing code, the codes 4 and 5, and the code 3 lead to three different texts; 4 and 5 share
  // theirs.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "Unable to open item.  Please try again."},
           {4,
            "We are unable to open up the content.  This file type may be unsupported, or you may not have "
            "permission to download the content."},
           {5,
            "We are unable to open up the content.  This file type may be unsupported, or you may not have "
            "permission to download the content."},
           {3, "We are unable to open up the content.  Please try again later."}}) {
    h.manager->showUnableToOpenFileNotification(c.code);
    // Nothing is cleared between the rows, yet one notification is expected each time. Each post
    // therefore takes the place of the one before it, and element 0 is the newest. The checks
    // after the loop rely on the same thing.
    ASSERT_EQ(h.delivered().size(), 1u);
    EXPECT_EQ(h.delivered()[0].content.body, c.body);
  }
  h.manager->showExternalDriveDisconnectedAtStartupNotification();
  EXPECT_EQ(h.delivered()[0].content.body,
            "Access to Kiv Drive content is currently unavailable. Please reconnect \"Backup\".");
  h.manager->showUnableToSearchOfflineNotification();
  EXPECT_EQ(h.delivered()[0].content.title, "Unable to complete search.");
}

}  // namespace notificationmanagertest
}  // namespace kiv::ui
