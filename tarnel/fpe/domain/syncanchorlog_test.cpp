#include "tarnel/fpe/domain/syncanchorlog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace kiv {
namespace {

using Reference = std::map<std::uint64_t, InodeId>;

// Every entry read back through positions, and every search, as an ordered map answers them.
void expectSame(const SyncAnchorLog& log, const Reference& reference, const char* after) {
  SCOPED_TRACE(after);
  ASSERT_EQ(log.size(), reference.size());
  std::size_t position = 0;
  for (const auto& [anchor, item] : reference) {
    ASSERT_EQ(log.anchorAt(position), anchor) << position;
    ASSERT_EQ(log.itemAt(position), item) << position;
    ++position;
  }
  if (!reference.empty()) {
    EXPECT_EQ(log.front().first, reference.begin()->first);
    EXPECT_EQ(log.back().first, reference.rbegin()->first);
  }
  for (std::uint64_t anchor :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{17}, std::uint64_t{40},
        std::uint64_t{1000}, std::numeric_limits<std::uint64_t>::max()}) {
    const auto expected =
        static_cast<std::size_t>(std::distance(reference.begin(), reference.upper_bound(anchor)));
    EXPECT_EQ(log.after(anchor), expected) << anchor;
  }
}

// Runs of consecutive anchors with gaps, grown and cut at both ends and in the middle, as the
// change log is when recordings and clearings are undone out of order.
TEST(SyncAnchorLogTest, AnswersAsAnOrderedMapOfTheSameEntries) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    SyncAnchorLog log;
    Reference reference;
    std::uint64_t next = 1 + random() % 5;
    for (int step = 0; step < 120; ++step) {
      const InodeId item(100 + random() % 50);
      switch (random() % 8) {
        case 0:
        case 1:
        case 2: {  // a new anchor from the counter, sometimes after a gap
          next += random() % 4 == 0 ? 1 + random() % 3 : 0;
          log.place({next, item}, true);
          reference[next] = item;
          ++next;
          break;
        }
        case 3: {  // an anchor anywhere, kept or replaced when present
          const std::uint64_t anchor = random() % (next + 3);
          const bool replace = random() % 2 == 0;
          log.place({anchor, item}, replace);
          if (replace || reference.count(anchor) == 0) {
            reference[anchor] = item;
          }
          break;
        }
        case 4:
        case 5: {  // an entry removed, most often the newest
          if (reference.empty()) {
            break;
          }
          const std::uint64_t anchor =
              random() % 2 == 0 ? reference.rbegin()->first : random() % (reference.rbegin()->first + 2);
          log.erase(anchor);
          reference.erase(anchor);
          break;
        }
        default: {  // the oldest entries cleared, then sometimes put back
          const std::uint64_t upTo = random() % (next + 1);
          Reference removed;
          log.popFront(log.after(upTo), [&](const SyncAnchorLog::Entry& entry) { removed.insert(entry); });
          Reference expected(reference.begin(), reference.upper_bound(upTo));
          ASSERT_EQ(removed, expected);
          reference.erase(reference.begin(), reference.upper_bound(upTo));
          if (random() % 2 == 0) {
            for (auto entry = removed.rbegin(); entry != removed.rend(); ++entry) {
              log.place(*entry, false);
              reference.insert(*entry);
            }
          }
          break;
        }
      }
      expectSame(log, reference, "a step");
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
  }
}

}  // namespace
}  // namespace kiv
