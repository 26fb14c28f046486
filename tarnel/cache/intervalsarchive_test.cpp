/*
 * Checks the hand-written readers of stored interval sets against Boost's archive library, which
 * serves as the reference. Texts are either written by the library or assembled byte by byte from
 * its own header, then read both ways, and the two outcomes are compared as strings so that a set
 * and an error can be told apart. A second check on each text pins whether the direct reader takes
 * it or declines.
 */
#include "tarnel/cache/intervalsarchive.h"

#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/runtime/serialization.h"
#include "tarnel/runtime/serializationintervalset.h"

namespace kiv {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Copies the value in the machine's own byte order, which is also how Boost's binary archive
// stores integers.
template <class Word>
std::string word(Word value) {
  std::string bytes(sizeof(Word), '\0');
  std::memcpy(bytes.data(), &value, sizeof(Word));
  return bytes;
}

// The archive written for an empty set, without its count and item version.
std::string header() {
  const std::string empty = util::serialization::serialize(IntervalSet());
  // The 12 bytes are the 8-byte count and the 4-byte item version. What remains ends with the
  // set's own class information: one tracking byte, then a 4-byte class version.
  return empty.substr(0, empty.size() - 12);
}

// Nothing is checked here, so bounds of 255 or a lower equal to the upper can be written. Bounds 0
// is open, 1 left-open, 2 right-open and 3 closed.
struct Stored {
  unsigned char bounds;
  std::uint64_t lower;
  std::uint64_t upper;
};

// An archive of the stored layout, assembled field by field so that damaged and unusual
// variants can be written too.
std::string archive(std::uint64_t count, const std::vector<Stored>& intervals,
                    const std::string& classInfo = std::string(5, '\0'), std::uint32_t itemVersion = 0) {
  std::string text = header() + word(count) + word(itemVersion);
  // The library writes the items' class information once, before the first item, so an empty set
  // has none.
  if (!intervals.empty()) {
    text += classInfo;
  }
  for (const Stored& interval : intervals) {
    text += static_cast<char>(interval.bounds);
    text += word(interval.lower) + word(interval.upper);
  }
  return text;
}

using test::setOf;

// Either the set read or the text of the archive error thrown.
using Outcome = std::variant<IntervalSet, std::string>;

// Only archive exceptions become an outcome; any other exception escapes and fails the test.
Outcome libraryReads(const std::string& text) {
  try {
    return util::serialization::deserialize<IntervalSet>(text);
  } catch (const boost::archive::archive_exception& e) {
    return std::string(e.what());
  }
}

Outcome readerReads(const std::string& text) {
  try {
    return readIntervalsArchive(text);
  } catch (const boost::archive::archive_exception& e) {
    return std::string(e.what());
  }
}

std::string describe(const Outcome& outcome) {
  if (const auto* error = std::get_if<std::string>(&outcome)) {
    return "error: " + *error;
  }
  std::string text;
  for (const Interval& interval : std::get<IntervalSet>(outcome)) {
    text += "{" + std::to_string(interval.bounds().bits()) + " " + std::to_string(interval.lower()) + " " +
            std::to_string(interval.upper()) + "}";
  }
  // An empty set gets a word of its own, so a mismatch prints readably.
  return text.empty() ? "empty" : text;
}

TEST(IntervalsArchiveTest, ReadsEveryStoredTextAsTheArchiveLibraryDoes) {
  // The archive's signature takes bytes 0 to 29, an 8-byte length and 22 characters, so byte 30 is
  // the low byte of the library version.
  std::string otherLibraryVersion = archive(1, {{2, 0, 10}});
  otherLibraryVersion[30] = 17;  // written by an older library
  std::string newerLibraryVersion = archive(1, {{2, 0, 10}});
  newerLibraryVersion[30] = 100;
  std::string setClassVersion1 = archive(0, {});
  setClassVersion1[header().size() - 4] = 1;
  std::string trackedSet = archive(0, {});
  trackedSet[header().size() - 5] = 1;
  const std::string written = util::serialization::serialize(setOf({{0, 10}, {50, 60}, {100, kMax}}));

  struct Case {
    const char* name;
    std::string text;
    bool direct;  // the direct reader takes it (texts of this build's layout)
  };
  // Each interval takes 17 bytes, so a count one too low leaves 17 bytes unread. Stored intervals
  // may come in any order: 50-60, 0-55 and 70-80 read as 0-60 and 70-80.
  const std::vector<Case> cases = {
      {"empty set as written", util::serialization::serialize(IntervalSet()), true},
      {"one interval as written", util::serialization::serialize(setOf({{0, 40000}})), true},
      {"several intervals as written", written, true},
      {"touching intervals join", archive(2, {{2, 0, 10}, {2, 10, 20}}), true},
      {"overlapping and unordered intervals join", archive(3, {{2, 50, 60}, {2, 0, 55}, {2, 70, 80}}), true},
      {"open, left-open and closed bounds", archive(3, {{0, 5, 10}, {1, 20, 30}, {3, 40, 50}}), true},
      {"empty intervals add nothing", archive(2, {{2, 7, 7}, {0, 8, 9}}), true},
      {"bounds beyond closed", archive(1, {{4, 0, 10}}), false},
      {"bounds byte 255", archive(2, {{2, 0, 10}, {255, 20, 30}}), false},
      {"truncated last interval", written.substr(0, written.size() - 1), false},
      {"truncated count", written.substr(0, header().size() + 3), false},
      {"header only", header(), false},
      {"trailing byte", written + '\0', false},
      {"count above the intervals held", archive(3, {{2, 0, 10}, {2, 20, 30}}), false},
      {"count below the intervals held", archive(1, {{2, 0, 10}, {2, 20, 30}}), false},
      {"absurd count", archive(std::uint64_t{1} << 62, {{2, 0, 10}}), false},
      {"item version not 0", archive(1, {{2, 0, 10}}, std::string(5, '\0'), 7), false},
      {"interval class version 1", archive(1, {{2, 0, 10}}, std::string(4, '\0') + '\1'), false},
      {"tracked intervals", archive(1, {{2, 0, 10}}, std::string("\1\0\0\0\0", 5)), false},
      {"set class version 1", setClassVersion1, false},
      {"tracked set", trackedSet, false},
      {"older library version", otherLibraryVersion, false},
      {"newer library version", newerLibraryVersion, false},
      {"empty text", std::string(), false},
      {"not an archive", std::string("intervals"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(readerReads(c.text)), describe(libraryReads(c.text)));
    // Equal outcomes do not show which reader produced them, so this is asserted separately.
    EXPECT_EQ(readIntervalsArchiveDirectly(c.text).has_value(), c.direct);
  }
}

TEST(IntervalsArchiveTest, DirectReaderJoinsAsTheRecordKeepsItsSets) {
  EXPECT_EQ(readIntervalsArchiveDirectly(archive(2, {{2, 10, 20}, {2, 0, 10}})), setOf({{0, 20}}));
  // A declined text would be an empty optional, which differs from an empty set.
  EXPECT_EQ(readIntervalsArchiveDirectly(archive(0, {})), IntervalSet());
}

}  // namespace
}  // namespace kiv
