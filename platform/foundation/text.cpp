#include "platform/foundation/text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace kiv::platform::text {

namespace {

// Decodes UTF-8 into UTF-16; a byte that does not start a well-formed sequence becomes a
// lone trail surrogate U+DC00 + byte, which well-formed UTF-8 can never decode to.
std::vector<UChar> decodeEscaped(std::string_view bytes) {
  std::vector<UChar> out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      i = start + 1;
      out.push_back(static_cast<UChar>(0xDC00 + s[start]));
    } else if (U_IS_BMP(c)) {
      out.push_back(static_cast<UChar>(c));
    } else {
      out.push_back(U16_LEAD(c));
      out.push_back(U16_TRAIL(c));
    }
  }
  return out;
}

// The full comparison: both texts decoded and compared with full case folding.
int compareIgnoreCaseFolded(std::string_view a, std::string_view b) {
  const std::vector<UChar> ua = decodeEscaped(a);
  const std::vector<UChar> ub = decodeEscaped(b);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t r =
      u_strCaseCompare(ua.data(), static_cast<int32_t>(ua.size()), ub.data(), static_cast<int32_t>(ub.size()),
                       U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER, &status);
  if (U_FAILURE(status)) {
    // Only reachable on allocation failure inside ICU; a byte order is still a total order.
    const int raw = a.compare(b);
    return raw < 0 ? -1 : raw > 0 ? 1 : 0;
  }
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Encodes folded UTF-16 back into bytes: a lone trail surrogate that decodeEscaped made from a
// stray byte becomes that byte again, everything else UTF-8.
std::string encodeEscaped(const UChar* units, int32_t length) {
  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U16_NEXT(units, i, length, c);
    if (c >= 0xDC80 && c <= 0xDCFF) {
      out.push_back(static_cast<char>(c - 0xDC00));
      continue;
    }
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t written = 0;
    U8_APPEND_UNSAFE(buffer, written, c);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(written));
  }
  return out;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> toNFD(std::string_view utf8) {
  if (utf8.size() > static_cast<size_t>(INT32_MAX) || !isValidUtf8(utf8)) {
    return std::nullopt;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  const icu::UnicodeString normalized = nfd->normalize(source, status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

int compareIgnoreCase(std::string_view a, std::string_view b) {
  // Most names are ASCII. Case folding maps each character on its own and never to nothing,
  // so a difference found within a common ASCII prefix, or the end of one string there,
  // decides the order as the full comparison would, without decoding or allocating.
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  // Names of one folder often share a long start ("Document 1234"): equal ASCII runs are passed
  // eight bytes at a time, as the loop below would pass them one by one.
  for (; i + 8 <= common; i += 8) {
    std::uint64_t wa;
    std::uint64_t wb;
    std::memcpy(&wa, a.data() + i, 8);
    std::memcpy(&wb, b.data() + i, 8);
    if (wa != wb || (wa & 0x8080808080808080ULL) != 0) {
      break;
    }
  }
  for (; i < common; ++i) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (((ca | cb) & 0x80) != 0) {
      return compareIgnoreCaseFolded(a, b);
    }
    if (ca != cb) {
      ca = (ca >= 'A' && ca <= 'Z') ? static_cast<unsigned char>(ca + ('a' - 'A')) : ca;
      cb = (cb >= 'A' && cb <= 'Z') ? static_cast<unsigned char>(cb + ('a' - 'A')) : cb;
      if (ca != cb) {
        return ca < cb ? -1 : 1;
      }
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string foldCase(std::string_view bytes) {
  if (std::all_of(bytes.begin(), bytes.end(),
                  [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; })) {
    std::string out(bytes);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c + ('a' - 'A'));
      }
    }
    return out;
  }
  const std::vector<UChar> decoded = decodeEscaped(bytes);
  // Full folding turns one unit into at most three.
  std::vector<UChar> folded(decoded.size() * 3 + 1);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), decoded.data(),
                                       static_cast<int32_t>(decoded.size()), U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) {
    // As in compareIgnoreCaseFolded: only an allocation failure inside ICU gets here.
    return std::string(bytes);
  }
  return encodeEscaped(folded.data(), length);
}

namespace {

// The length of the white-space character that starts at `i`, or 0 when none does.
int32_t whitespaceAt(const uint8_t* s, int32_t i, int32_t length) {
  const int32_t start = i;
  UChar32 c;
  U8_NEXT(s, i, length, c);
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) ? i - start : 0;
}

// The length of the white-space character that ends at `end`, or 0 when none does.
int32_t whitespaceBefore(const uint8_t* s, int32_t begin, int32_t end) {
  int32_t i = end;
  UChar32 c;
  U8_PREV(s, begin, i, c);
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) ? end - i : 0;
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = static_cast<int32_t>(bytes.size());
  int32_t begin = 0;
  while (begin < length) {
    const int32_t n = whitespaceAt(s, begin, length);
    if (n == 0) {
      break;
    }
    begin += n;
  }
  int32_t end = length;
  while (end > begin) {
    const int32_t n = whitespaceBefore(s, begin, end);
    if (n == 0) {
      break;
    }
    end -= n;
  }
  return std::string(bytes.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::size_t characterCount(std::string_view bytes) {
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7f;
      })) {
    return bytes.size();
  }
  // Stray bytes become lone surrogates, which break on both sides: one character each.
  const std::vector<UChar> units = decodeEscaped(bytes);
  const icu::UnicodeString text(false, units.data(), static_cast<int32_t>(units.size()));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    // Only when ICU cannot load its break rules: count code points instead.
    return static_cast<std::size_t>(text.countChar32());
  }
  characters->setText(text);
  std::size_t count = 0;
  characters->first();
  while (characters->next() != icu::BreakIterator::DONE) {
    ++count;
  }
  return count;
}

}  // namespace kiv::platform::text
