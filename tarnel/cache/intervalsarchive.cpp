#include "tarnel/cache/intervalsarchive.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "tarnel/runtime/serialization.h"
#include "tarnel/runtime/serializationintervalset.h"

namespace kiv {

namespace {

// After the header: the interval count and the item version; then, when there are intervals,
// the interval's class information (tracking flag, class version) once and each interval as
// its bounds byte, lower and upper.
constexpr std::size_t kCountBytes = 8;
constexpr std::size_t kItemVersionBytes = 4;
constexpr std::size_t kIntervalClassInfoBytes = 5;
constexpr std::size_t kIntervalBytes = 17;

// Words are in the machine's byte order, as the archive writes them.
template <class Word>
void appendWord(std::string& text, Word word) {
  char bytes[sizeof(Word)];
  std::memcpy(bytes, &word, sizeof(Word));
  text.append(bytes, sizeof(Word));
}

template <class Word>
Word wordAt(std::string_view text, std::size_t position) {
  Word word;
  std::memcpy(&word, text.data() + position, sizeof(Word));
  return word;
}

// The archive header with the set's class information, as this build's archive library writes
// it; empty when the library writes a layout other than the one read here, which then leaves
// every text to the library.
std::string discoverHeader() {
  const std::string empty = util::serialization::serialize(IntervalSet());
  if (empty.size() <= kCountBytes + kItemVersionBytes) {
    return std::string();
  }
  std::string header = empty.substr(0, empty.size() - kCountBytes - kItemVersionBytes);

  std::string expectedEmpty = header;
  appendWord<std::uint64_t>(expectedEmpty, 0);
  appendWord<std::uint32_t>(expectedEmpty, 0);
  constexpr std::uint64_t kLower = 1;
  constexpr std::uint64_t kUpper = 0x0102030405060708ULL;
  IntervalSet sample;
  sample.add(Interval::right_open(kLower, kUpper));
  std::string expectedSample = header;
  appendWord<std::uint64_t>(expectedSample, 1);
  appendWord<std::uint32_t>(expectedSample, 0);
  expectedSample.append(kIntervalClassInfoBytes, '\0');
  expectedSample.push_back(static_cast<char>(boost::icl::interval_bounds::static_right_open));
  appendWord<std::uint64_t>(expectedSample, kLower);
  appendWord<std::uint64_t>(expectedSample, kUpper);
  if (empty != expectedEmpty || util::serialization::serialize(sample) != expectedSample) {
    return std::string();
  }
  return header;
}

}  // namespace

std::optional<IntervalSet> readIntervalsArchiveDirectly(std::string_view text) {
  static const std::string header = discoverHeader();
  if (header.empty() || text.size() < header.size() + kCountBytes + kItemVersionBytes ||
      text.compare(0, header.size(), header) != 0) {
    return std::nullopt;
  }
  std::size_t position = header.size();
  const auto count = wordAt<std::uint64_t>(text, position);
  position += kCountBytes;
  if (wordAt<std::uint32_t>(text, position) != 0) {
    return std::nullopt;
  }
  position += kItemVersionBytes;
  if (count == 0) {
    return text.size() == position ? std::optional<IntervalSet>(std::in_place) : std::nullopt;
  }
  // Exactly the declared intervals, nothing after them: the count is checked against the length
  // before anything is read, so a damaged count costs nothing.
  const std::size_t rest = text.size() - position;
  if (rest < kIntervalClassInfoBytes || (rest - kIntervalClassInfoBytes) % kIntervalBytes != 0 ||
      (rest - kIntervalClassInfoBytes) / kIntervalBytes != count) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kIntervalClassInfoBytes; ++i) {
    if (text[position + i] != '\0') {
      return std::nullopt;
    }
  }
  position += kIntervalClassInfoBytes;

  std::optional<IntervalSet> intervals(std::in_place);
  for (; position < text.size(); position += kIntervalBytes) {
    const auto bounds = static_cast<unsigned char>(text[position]);
    if (bounds > boost::icl::interval_bounds::static_closed) {
      return std::nullopt;
    }
    // Added, not inserted, as the library's reader does: touching intervals join.
    intervals->add(Interval(wordAt<std::uint64_t>(text, position + 1),
                            wordAt<std::uint64_t>(text, position + 9), boost::icl::interval_bounds(bounds)));
  }
  return intervals;
}

IntervalSet readIntervalsArchive(std::string_view text) {
  if (std::optional<IntervalSet> intervals = readIntervalsArchiveDirectly(text)) {
    return std::move(*intervals);
  }
  return util::serialization::deserialize<IntervalSet>(std::string(text));
}

}  // namespace kiv
