/*
 * Compares, splits and measures file names. The case-insensitive comparison carries the equality
 * test and, through the ordering of the extension set, the G Suite checks, while the splitter
 * supplies the parts for adding a suffix. The functions keep no state between calls apart from
 * that constant set.
 */
#include "tarnel/runtime/pathutils.h"

#include <set>

#include "platform/foundation/text.h"

namespace fs = boost::filesystem;

namespace kiv::pathutils {

namespace {

// The set uses the case-insensitive ordering, so a lookup of ".GSheet" finds ".gsheet".
const std::set<fs::path, CaseInsensitiveCompare>& gSuiteFileExtensions() {
  static const std::set<fs::path, CaseInsensitiveCompare> extensions = {".gdoc", ".gsheet", ".gslide",
                                                                        ".gslides"};
  return extensions;
}

}  // namespace

int compareIgnoreCase(const fs::path& a, const fs::path& b) {
  return platform::text::compareIgnoreCase(a.native(), b.native());
}

bool equalsIgnoreCase(const fs::path& a, const fs::path& b) {
  return compareIgnoreCase(a, b) == 0;
}

std::optional<std::string> applySysNormalizationIfNecessary(const std::string& text) {
  return platform::text::toNFD(text);
}

void getFileNameAndExtension(const fs::path& path, std::string& stem, std::string& extension) {
  fs::path name = path.filename();
  extension.clear();
  // Each pass takes the last dotted part and puts it in front: "a.tar.gz" gives ".gz", then
  // ".tar.gz", and leaves "a".
  while (name.has_extension()) {
    extension = name.extension().string() + extension;
    name = name.stem();
  }
  stem = name.string();
}

std::string addSuffixToFileName(const fs::path& path, const std::string& suffix) {
  std::string stem;
  std::string extension;
  getFileNameAndExtension(path, stem, extension);
  return stem + suffix + extension;
}

std::uint64_t utf8StrCodePointLength(const std::string& text) {
  std::uint64_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      i += 1;
    } else if ((byte & 0xE0) == 0xC0) {
      i += 2;
    } else if ((byte & 0xF0) == 0xE0) {
      i += 3;
    } else if ((byte & 0xF8) == 0xF0) {
      i += 4;
    } else {
      // A stray continuation byte, or one from 0xF8 up, discards the count so far.
      return text.size();
    }
  }
  return count;
}

bool validName(const std::string& name, bool /*flag*/) {
  return utf8StrCodePointLength(name) < 256;
}

bool isGSuiteFile(const fs::path& path) {
  return gSuiteFileExtensions().count(path.extension()) != 0;
}

bool fileRenameInvolvesGSuiteExtension(const fs::path& from, const fs::path& to, bool isFile) {
  // This comparison heeds case but isGSuiteFile does not, so "a.gdoc" to "a.GDOC" gives true.
  if (!isFile || from.extension() == to.extension()) {
    return false;
  }
  return isGSuiteFile(from) || isGSuiteFile(to);
}

}  // namespace kiv::pathutils
