// File-name helpers of the engine: case-insensitive ordering, normalisation to form D,
// stems and full extensions, code-point lengths, and G Suite placeholder names.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace kiv::pathutils {

// -1, 0 or 1 by case-insensitive comparison of the paths' bytes read as UTF-8 (no
// equivalence folding). Names that are not UTF-8 still get a total order.
int compareIgnoreCase(const boost::filesystem::path& a, const boost::filesystem::path& b);
bool equalsIgnoreCase(const boost::filesystem::path& a, const boost::filesystem::path& b);

// The ordering of case-insensitive sets and maps of names.
struct CaseInsensitiveCompare {
  bool operator()(const boost::filesystem::path& a, const boost::filesystem::path& b) const {
    return compareIgnoreCase(a, b) < 0;
  }
};

// The text in Unicode normalisation form D; empty when the bytes are not UTF-8.
std::optional<std::string> applySysNormalizationIfNecessary(const std::string& text);

// Splits the path's file name into its stem and its full extension (every dotted part):
// "a.tar.gz" gives "a" and ".tar.gz", ".profile" gives "" and ".profile".
void getFileNameAndExtension(const boost::filesystem::path& path, std::string& stem, std::string& extension);
// stem + suffix + full extension, without the parent folders.
std::string addSuffixToFileName(const boost::filesystem::path& path, const std::string& suffix);

// Code points of UTF-8 text; the byte length when a byte cannot start a sequence.
std::uint64_t utf8StrCodePointLength(const std::string& text);
// Fewer than 256 code points; the flag does not change the answer.
bool validName(const std::string& name, bool flag);

bool isGSuiteFile(const boost::filesystem::path& path);
// True for a file whose extension changes (case-sensitively) from or to a G Suite one.
bool fileRenameInvolvesGSuiteExtension(const boost::filesystem::path& from, const boost::filesystem::path& to,
                                       bool isFile);

}  // namespace kiv::pathutils
