/*
 * Reduces version text to a list of 32-bit integers once, at construction, and answers every
 * comparison from that list. The constructor walks the text as UTF-8, cuts it at punctuation and
 * hands each piece to leadingInteger; the original text is kept only for display. Two different
 * texts can therefore compare as equal. The white-space check looks at raw text and is separate,
 * because the constructor accepts such text without complaint.
 */
#include "shared/mac/kqversionnumber.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <cctype>
#include <limits>
#include <string_view>

namespace kiv {
namespace {

// The leading integer of a piece: white space skipped, an optional sign, then digits up to
// the first other character; saturated to the 32-bit range.
std::int32_t leadingInteger(std::string_view piece) {
  size_t i = 0;
  while (i < piece.size() && std::isspace(static_cast<unsigned char>(piece[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
    negative = piece[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
    // Clamping after every digit keeps the product far inside 64 bits, so a digit run of any
    // length saturates instead of overflowing.
    value = std::min(value * 10 + (piece[i] - '0'), limit);
  }
  if (negative) {
    return static_cast<std::int32_t>(-value);
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

KQVersionNumber::KQVersionNumber(const std::optional<std::string>& text) : versionString_(text.value_or("")) {
  if (!text) {
    return;
  }
  const std::string& s = *text;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t pieceStart = 0;
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT yields a negative c for malformed bytes; these never split and stay inside their
    // piece. It has also moved i past the character, so the piece ends at `at` and the next begins
    // at i.
    if (c >= 0 && u_ispunct(c)) {
      versionNumbers_.push_back(leadingInteger(std::string_view(s).substr(pieceStart, at - pieceStart)));
      pieceStart = i;
    }
  }
  // The rest after the last separator is pushed even when empty, so "1..2." gives 1, 0, 2, 0.
  versionNumbers_.push_back(leadingInteger(std::string_view(s).substr(pieceStart)));
}

bool KQVersionNumber::hasWhiteSpace(const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      return true;
    }
  }
  return false;
}

int KQVersionNumber::compare(const KQVersionNumber& other) const {
  const auto& mine = versionNumbers_;
  const auto& theirs = other.versionNumbers_;
  for (size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
    if (mine[i] != theirs[i]) {
      return mine[i] < theirs[i] ? -1 : 1;
    }
  }
  if (mine.size() == theirs.size()) {
    return 0;
  }
  return mine.size() < theirs.size() ? -1 : 1;
}

std::int32_t KQVersionNumber::mostSignificantVersionNumber() const {
  return versionNumbers_.empty() ? 0 : versionNumbers_.front();
}

}  // namespace kiv
