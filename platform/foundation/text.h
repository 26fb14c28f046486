// Unicode text operations that names and queries need: decomposition to form D, case-insensitive
// ordering, trimming and character counts, with ICU doing the Unicode work.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::platform::text {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The canonical decomposition (form D) of UTF-8 text; std::nullopt when the bytes are not
// well-formed UTF-8.
std::optional<std::string> toNFD(std::string_view utf8);

// Orders two UTF-8 strings ignoring case (full Unicode case folding, code-point order, no
// canonical-equivalence folding: a precomposed and a decomposed accent differ). Returns
// -1, 0 or 1. Bytes that are not UTF-8 still get a total order: each stray byte compares
// as a value of its own that no well-formed text produces, so such names never compare
// equal to a different name.
int compareIgnoreCase(std::string_view a, std::string_view b);

// The case-folded form that compareIgnoreCase compares, as bytes: compareIgnoreCase(a, b) is 0
// exactly when foldCase(a) == foldCase(b), so it is the hash input of case-insensitive sets.
// Well-formed text comes back as folded UTF-8; stray bytes stay as they are.
std::string foldCase(std::string_view bytes);

// The text without the white space and line breaks at its ends (the Unicode White_Space
// characters: spaces of every width, tabs, line and paragraph separators). Bytes that are not
// UTF-8 are kept as they are.
std::string trimWhitespaceAndNewlines(std::string_view bytes);

// The number of characters a person sees (extended grapheme clusters): an accented letter
// written with a combining mark, or a flag made of two code points, counts once. Each byte that
// is not UTF-8 counts as one character.
std::size_t characterCount(std::string_view bytes);

}  // namespace kiv::platform::text

namespace kp = kiv::platform;
