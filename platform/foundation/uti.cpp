/*
 * Finds the type that a file extension stands for and decides whether one type is a kind of
 * another, both from one constant table. Conformance climbs from a type through the parents in its
 * row until it meets the wanted type or has no parents left to try. An extension without a fitting
 * row gets a "dyn." identifier that carries the type it was made for. The conformance check takes
 * that type out again, so the code that builds the identifier and the code that reads it must
 * agree on its format.
 */
#include "platform/foundation/uti.h"

#include <algorithm>
#include <array>
#include <string>

namespace kiv::platform::uti {

namespace {

// A parent needs a row of its own if the climb is to go on beyond it; without one it still matches
// by name, but the climb ends there.
struct TypeRow {
  std::string_view identifier;
  // Direct parents, separated by spaces; public.item is implied for every type.
  std::string_view parents;
  // The lookup lowers only the text it is given, so an upper-case entry here would never match. If
  // two rows listed the same extension, the earlier one would win.
  std::string_view extensions;  // lower case, separated by spaces
};

// Calls `f` with each space-separated word until it returns true.
template <class F>
bool anyWord(std::string_view words, F&& f) {
  while (!words.empty()) {
    const auto space = words.find(' ');
    const std::string_view word = words.substr(0, space);
    if (!word.empty() && f(word)) {
      return true;
    }
    // The last word has been tried. Without this stop, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would try the same word for ever.
    if (space == std::string_view::npos) {
      break;
    }
    words.remove_prefix(space + 1);
  }
  return false;
}

// Folders shown as one document carry com.apple.package; the rest of the table is the common
// document types a drive holds.
constexpr std::array kTypes = {
    TypeRow{kContent, "", ""},
    TypeRow{kData, "", ""},
    TypeRow{kDirectory, "", ""},
    TypeRow{kFolder, "public.directory", ""},
    TypeRow{kPackage, "public.directory", ""},
    TypeRow{"com.apple.bundle", "public.directory", ""},
    TypeRow{kSymbolicLink, "", ""},
    TypeRow{"public.text", "public.data public.content", ""},
    TypeRow{kPlainText, "public.text", "txt text"},
    TypeRow{"public.json", "public.text", "json"},
    TypeRow{"public.html", "public.text", "html htm"},
    TypeRow{"public.xml", "public.text", "xml"},
    TypeRow{"public.comma-separated-values-text", "public.text", "csv"},
    TypeRow{"public.rtf", "public.text", "rtf"},
    TypeRow{"public.source-code", "public.text", ""},
    TypeRow{"public.c-source", "public.source-code", "c"},
    TypeRow{"public.c-plus-plus-source", "public.source-code", "cpp cc cxx"},
    TypeRow{"public.python-script", "public.source-code", "py"},
    TypeRow{kPDF, "public.data public.content", "pdf"},
    TypeRow{"public.image", "public.data public.content", ""},
    TypeRow{"public.jpeg", "public.image", "jpg jpeg"},
    TypeRow{"public.png", "public.image", "png"},
    TypeRow{"com.compuserve.gif", "public.image", "gif"},
    TypeRow{"public.heic", "public.image", "heic"},
    TypeRow{"public.tiff", "public.image", "tif tiff"},
    TypeRow{"public.audiovisual-content", "public.data public.content", ""},
    TypeRow{"public.movie", "public.audiovisual-content", ""},
    TypeRow{"public.mpeg-4", "public.movie", "mp4"},
    TypeRow{"com.apple.quicktime-movie", "public.movie", "mov"},
    TypeRow{"public.audio", "public.audiovisual-content", ""},
    TypeRow{"public.mp3", "public.audio", "mp3"},
    TypeRow{"public.archive", "public.data", ""},
    TypeRow{"public.zip-archive", "public.archive", "zip"},
    TypeRow{"org.gnu.gnu-zip-archive", "public.archive", "gz"},
    TypeRow{"org.openxmlformats.wordprocessingml.document", "public.data public.content", "docx"},
    TypeRow{"org.openxmlformats.spreadsheetml.sheet", "public.data public.content", "xlsx"},
    TypeRow{"org.openxmlformats.presentationml.presentation", "public.data public.content", "pptx"},
    TypeRow{"com.microsoft.word.doc", "public.data public.content", "doc"},
    TypeRow{"com.microsoft.excel.xls", "public.data public.content", "xls"},
    TypeRow{"com.microsoft.powerpoint.ppt", "public.data public.content", "ppt"},
    // Packages.
    TypeRow{"com.apple.application", "", ""},
    TypeRow{"com.apple.application-bundle", "com.apple.application com.apple.package com.apple.bundle",
            "app"},
    TypeRow{"com.apple.application-and-system-extension", "com.apple.package com.apple.bundle", "appex"},
    TypeRow{"com.apple.framework", "com.apple.package com.apple.bundle", "framework"},
    TypeRow{"com.apple.plugin", "com.apple.package com.apple.bundle",
            "bundle plugin component kext mdimporter prefpane qlgenerator saver wdgt xpc"},
    TypeRow{"com.apple.rtfd", "com.apple.package public.content", "rtfd"},
    TypeRow{"com.apple.iwork.keynote.key", "com.apple.package public.content", "key"},
    TypeRow{"com.apple.iwork.pages.pages", "com.apple.package public.content", "pages"},
    TypeRow{"com.apple.iwork.numbers.numbers", "com.apple.package public.content", "numbers"},
    TypeRow{"com.apple.installer-package", "com.apple.package", "pkg mpkg"},
    TypeRow{"com.apple.disk-image-sparsebundle", "com.apple.package", "sparsebundle"},
    TypeRow{"com.apple.xcode.project", "com.apple.package", "xcodeproj xcworkspace playground"},
    TypeRow{"com.apple.xcode.archive", "com.apple.package", "xcarchive dsym"},
    TypeRow{"com.apple.media-library", "com.apple.package",
            "photoslibrary imovielibrary tvlibrary theater fcpbundle band logicx"},
    TypeRow{"com.apple.applescript.script-bundle", "com.apple.package", "scptd"},
};

constexpr std::string_view kDynamicPrefix = "dyn.";

// Changes ASCII letters only, whatever the locale, so the bytes of a multi-byte UTF-8 character
// pass through untouched.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

// The pointer leads into the constant table and stays valid for the whole run; an identifier
// without a row gives nullptr.
const TypeRow* row(std::string_view identifier) {
  for (const auto& r : kTypes) {
    if (r.identifier == identifier) {
      return &r;
    }
  }
  return nullptr;
}

// Climbs depth first, trying the parents in the order written. From "public.png" to
// "public.content" it goes to "public.image", tries "public.data" without success, then matches
// the second parent.
bool conformsThroughTable(std::string_view type, std::string_view other, int depth) {
  // Comparing before the row lookup lets an identifier that is not in the table conform to itself.
  if (type == other) {
    return true;
  }
  const TypeRow* r = row(type);
  // The depth limit ends the recursion even if an edit makes the parents form a loop. A type at
  // depth 9 is still compared, but its parents are not followed.
  if (r == nullptr || depth > 8) {
    return false;
  }
  return anyWord(r->parents,
                 [&](std::string_view parent) { return conformsThroughTable(parent, other, depth + 1); });
}

}  // namespace

bool conformsTo(std::string_view type, std::string_view other) {
  // This has to come before the table walk, because no row names kItem as a parent. Any type with
  // a name passes, listed or not.
  if (other == kItem) {
    return !type.empty();
  }
  if (type.starts_with(kDynamicPrefix)) {
    // dyn.<conformingTo>.<extension>: it conforms to what it was made for.
    const std::string_view rest = type.substr(kDynamicPrefix.size());
    // The type inside has dots of its own, so the last dot marks the extension:
    // "dyn.public.text.png" is judged as "public.text", and "png" plays no part.
    const auto lastDot = rest.rfind('.');
    if (lastDot == std::string_view::npos) {
      return false;
    }
    return conformsThroughTable(rest.substr(0, lastDot), other, 0);
  }
  return conformsThroughTable(type, other, 0);
}

std::optional<std::string> declaredTypeForExtension(std::string_view extension) {
  if (extension.empty()) {
    return std::nullopt;
  }
  const std::string wanted = lower(extension);
  for (const auto& r : kTypes) {
    // The lambda's parameter is a word from the row and hides the function's argument of the same
    // name; the lowered argument is in `wanted`.
    if (anyWord(r.extensions, [&](std::string_view extension) { return extension == wanted; })) {
      return std::string(r.identifier);
    }
  }
  return std::nullopt;
}

// Gives std::nullopt only for an empty extension. "PNG" for "public.image" gives "public.png".
std::optional<std::string> typeForExtension(std::string_view extension, std::string_view conformingTo) {
  if (extension.empty()) {
    return std::nullopt;
  }
  // A declared type that does not fit the request is passed over: "png" for "public.text" gives
  // "dyn.public.text.png", which conformsTo then accepts as "public.text".
  if (auto declared = declaredTypeForExtension(extension); declared && conformsTo(*declared, conformingTo)) {
    return declared;
  }
  // Lowering the extension gives "ABC" and "abc" the same identifier, so the results can be
  // compared as plain strings.
  return std::string(kDynamicPrefix) + std::string(conformingTo) + "." + lower(extension);
}

}  // namespace kiv::platform::uti
