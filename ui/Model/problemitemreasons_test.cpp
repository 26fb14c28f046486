/*
 * Tests the two reason tables and the display flags of the problem-items model. Both tables are
 * built from one set of made-up names and checked row by row for presence, leftover placeholders
 * and links. The legacy table is then measured against the newer one, so a text that drifts apart
 * outside the reworded rows shows up. The last test takes the model through all four combinations
 * of empty and filled lists and counts the observer calls.
 */
#include "ui/Model/problemitemreasons.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "ui/Model/problemitemsstate.h"

namespace kiv::ui {
namespace {

// The values differ from one another, so a finished text or link reveals which field it was built
// from. They follow the member order of ReasonTableNames.
const ReasonTableNames kNames{"App Name", "Company Word", "site.test", "https://help.test",
                              "https://web.test/upgrade"};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ProblemItemReasons, EveryReasonButNoneAndRedirectionHasAFilledTextAndALink) {
  const auto table = makeItemStatusReasons(kNames);
  EXPECT_EQ(table.size(), 77u);
  // Goes one past the rows at each end: 80 numbers less the absent 0, 75 and 79 leave the 77 rows
  // counted above.
  for (std::int32_t reason = 0; reason <= 79; ++reason) {
    SCOPED_TRACE(reason);
    const auto found = table.find(reason);
    if (reason == 0 || reason == 75 || reason == 79) {
      EXPECT_EQ(found, table.end());
      continue;
    }
    // Ends the whole test on a missing row, because the next line dereferences the iterator; the
    // at() calls further down rely on this too.
    ASSERT_NE(found, table.end());
    const auto& detail = found->second.standard;
    EXPECT_FALSE(detail.desc.empty());
    EXPECT_FALSE(contains(detail.desc, "%@") || contains(detail.desc, "%d") ||
                 contains(detail.desc, "{site}"));
    const bool upgrade = reason == 28 || reason == 31;
    // A backward search from position 0 can match only at the start, so a result of 0 means the
    // link begins with the expected prefix.
    EXPECT_EQ(detail.url.rfind(upgrade ? "https://web.test/upgrade" : "https://help.test/hc/", 0), 0u)
        << detail.url;
    // The company word fills the consent rows only; the product's name fills the other placeholders.
    const bool consent = reason == 67 || reason == 68 || reason == 76;
    EXPECT_EQ(contains(detail.desc, "Company Word"), consent) << detail.desc;
  }

  struct Case {
    std::int32_t reason;
    std::string text;
    std::string url;
  };
  // Exact texts for rows with something of their own: 43 and 46 carry their own number, 39 names
  // the site twice, 76 takes the company word and 28 links to the upgrade page.
  const Case cases[] = {
      {43,
       "The download failed due to a network error 43.\nSuggestion: Retry the download after checking your "
       "internet "
       "connection.",
       "https://help.test/hc/sections/21356693134611"},
      {46,
       "The download failed due to a network error 46.\nSuggestion: Retry the download after checking your "
       "internet "
       "connection.",
       "https://help.test/hc/sections/21356693134611"},
      {39,
       "The upload failed because the file is locked on site.test.\nSuggestion: Unlock the file on site.test "
       "and try again.",
       "https://help.test/hc/articles/"
       "360043697614-Miscellaneous-Kiv-Drive-Error-Notifications#lumlockedlocal"},
      {76, "This large file can't be uploaded to Company Word without confirmation.",
       "https://help.test/hc/sections/21356693134611"},
      {18, "App Name does not currently support Mac packages.",
       "https://help.test/hc/articles/"
       "360043697614-Miscellaneous-Kiv-Drive-Error-Notifications#lummacpackagedl"},
      {61, "This content cannot be uploaded to the destination due to a security policy.",
       "https://help.test/hc/articles/"
       "9920431507603-Understanding-Information-Barriers#h_01GFVJG9THQ9V2KVNVM10T15VH"},
      {28,
       "Account out of storage. Upgrade to get unlimited storage and advanced business tools to securely "
       "safeguard "
       "all your personal data.",
       "https://web.test/upgrade"},
      {51,
       "This is a classified file and can't be moved.\u00a0We could not move the item back to its original "
       "folder "
       "because the folder no longer exists.\u00a0 Please restore the original folder in order to move the "
       "file back "
       "to the original location, or delete this file if it is not needed.",
       "https://help.test/hc/sections/21356693134611"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.at(c.reason).standard.desc, c.text) << c.reason;
    EXPECT_EQ(table.at(c.reason).standard.url, c.url) << c.reason;
  }
  // No-break spaces look like plain ones in an editor; swapping them in these texts would fail
  // here.
  for (std::int32_t reason : {12, 50, 52, 53}) {
    EXPECT_TRUE(contains(table.at(reason).standard.desc, "\u00a0")) << reason;
  }
}

TEST(ProblemItemReasons, LegacyTableLacksTheFreeAccountRowsAndWordsSevenItsOwnWay) {
  const auto newer = makeItemStatusReasons(kNames);
  const auto legacy = makeItemStatusLegacyReasons(kNames);
  // The 77 newer rows less 28 and 31. As the loop finds each of the others here, the count also
  // rules out a row that only the legacy table has.
  EXPECT_EQ(legacy.size(), 75u);
  const std::set<std::int32_t> reworded{7, 12, 13, 23, 26, 36, 62};
  for (const auto& [reason, detail] : newer) {
    SCOPED_TRACE(reason);
    const auto found = legacy.find(reason);
    if (reason == 28 || reason == 31) {
      EXPECT_EQ(found, legacy.end());
      continue;
    }
    ASSERT_NE(found, legacy.end());
    EXPECT_EQ(found->second.standard.url, detail.standard.url);
    // Works both ways: a listed reason must differ from the newer text, an unlisted one must equal
    // it.
    EXPECT_EQ(found->second.standard.desc != detail.standard.desc, reworded.count(reason) == 1);
    EXPECT_EQ(found->second.kivFS.has_value(), reason == 26);
    EXPECT_EQ(found->second.localFS.has_value(), reason == 26);
  }
  EXPECT_EQ(legacy.at(36).standard.desc,
            "App Name does not support this file type.\nSuggestion: Manage this file on site.test.");
  // Only 26 has the two variants: the cloud one repeats the legacy text, the local one takes the
  // newer window's text.
  const auto& permission = legacy.at(26);
  EXPECT_EQ(permission.kivFS->desc, permission.standard.desc);
  EXPECT_EQ(permission.localFS->desc, newer.at(26).standard.desc);
  EXPECT_EQ(
      permission.localFS->url,
      "https://help.test/hc/articles/360043697614-Miscellaneous-Kiv-Drive-Error-Notifications#lumlocked");
}

TEST(ProblemItemsState, RefreshDerivesTheSectionsFromWhichListsHoldRows) {
  ProblemItemsState state;
  int signals = 0;
  // The constructor has already run refresh(), but before this observer was added, so the count
  // starts at 0.
  state.onWillChange([&] { ++signals; });
  EXPECT_TRUE(state.showLabelNoErrors());
  EXPECT_FALSE(state.showTableHeaderUploadErrors() || state.showTableUploadErrors() ||
               state.showLabelNoUploadErrors() || state.showTableHeaderOtherErrors() ||
               state.showTableOtherErrors());
  EXPECT_TRUE(state.retryAllButtonEnabled());
  EXPECT_FALSE(state.progressIndicatorVisible());
  EXPECT_FALSE(state.includeBlockedItemsState);

  struct Case {
    bool upload, other;
    // noErrors, noUploadErrors, uploadHeader, uploadTable, otherHeader, otherTable
    std::array<bool, 6> flags;
  };
  // One state goes through the cases in turn, so a flag set by one case must be cleared again by a
  // later one. With only other errors the upload header still shows, above its empty label.
  const Case cases[] = {
      {false, true, {false, true, true, false, true, true}},
      {true, false, {false, false, true, true, false, false}},
      {true, true, {false, false, true, true, true, true}},
      {false, false, {true, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.upload) + std::to_string(c.other));
    state.uploadErrorsData.assign(c.upload ? 1 : 0, ProblemItemsTableItem{});
    state.otherErrorsData.assign(c.other ? 2 : 0, ProblemItemsTableItem{});
    EXPECT_EQ(signals % 6, 0);  // the lists change silently
    const int before = signals;
    state.refresh();
    EXPECT_EQ(signals - before, 6);  // every flag assigned, changed or not
    const std::array<bool, 6> flags{state.showLabelNoErrors(),           state.showLabelNoUploadErrors(),
                                    state.showTableHeaderUploadErrors(), state.showTableUploadErrors(),
                                    state.showTableHeaderOtherErrors(),  state.showTableOtherErrors()};
    EXPECT_EQ(flags, c.flags);
  }
}

}  // namespace
}  // namespace kiv::ui
