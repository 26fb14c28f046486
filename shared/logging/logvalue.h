// What a value from outside (a peer's string, a list it sent) may add to a log record: a bounded
// part of it, with the bytes that would corrupt the log escaped.
#pragma once

#include <cstddef>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>

namespace kiv::logging {

// The first 4 KiB of a value are shown; a value longer than that is cut after them (at a
// character's end) and followed by "… (N bytes)" with its whole size.
inline constexpr std::size_t kMaxLogValueBytes = 4 * 1024;
// A whole record: 64 KiB, cut the same way.
inline constexpr std::size_t kMaxLogRecordBytes = 64 * 1024;
// The elements of a list shown before "… (N items)".
inline constexpr std::size_t kMaxLogListItems = 32;

// Appends at most `maxBytes` of `text` to `out`, then the cut's note. NUL and the other control
// characters but tab, line feed and carriage return (which the logger writes escaped itself), and
// every byte that is not part of valid UTF-8, are written as \xNN and counted at one byte each.
void appendLogValue(std::string& out, std::string_view text, std::size_t maxBytes = kMaxLogValueBytes);
std::string logValue(std::string_view text, std::size_t maxBytes = kMaxLogValueBytes);

// The text of a whole record as it is written: `text` itself when it holds nothing to escape and
// is within kMaxLogRecordBytes, else the escaped and cut copy made in `scratch`.
std::string_view logRecordText(std::string_view text, std::string& scratch);

// For a log statement: LUM_LOG_INFO << "query: " << LogValue{query};
struct LogValue {
  std::string_view text;
  std::size_t maxBytes = kMaxLogValueBytes;
};
std::ostream& operator<<(std::ostream& out, const LogValue& value);

// A list as "[a, b, c]", its first kMaxLogListItems elements only, then "… (N items)"; each
// element printed by operator<<. The range must stay alive while the statement runs.
template <class Range>
struct LogList {
  const Range& items;
};
template <class Range>
LogList(const Range&) -> LogList<Range>;

template <class Range>
std::ostream& operator<<(std::ostream& out, const LogList<Range>& list) {
  out << '[';
  std::size_t shown = 0;
  for (const auto& item : list.items) {
    if (shown == kMaxLogListItems) {
      break;
    }
    out << (shown++ == 0 ? "" : ", ") << item;
  }
  const auto count = static_cast<std::size_t>(std::size(list.items));
  if (count > shown) {
    out << (shown == 0 ? "" : ", ") << "\u2026 (" << count << " items)";
  }
  return out << ']';
}

}  // namespace kiv::logging
