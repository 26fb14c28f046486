/*
 * Pins the type table's answers with rows of literal cases, looped over with expectations that
 * don't abort, so one bad row leaves the rest checked. The dynamic type the first test expects for
 * "zzq" is an input of the second, so its spelling must match in both. The last test asks the
 * package check instead of the table's own functions.
 */
#include "platform/foundation/uti.h"

#include <gtest/gtest.h>

#include "platform/foundation/package.h"

namespace {

namespace uti = kiv::platform::uti;

TEST(UniformTypes, ExtensionsToTypes) {
  struct Case {
    const char* extension;
    const char* conformingTo;
    // Empty means no type at all, which differs from a dynamic type.
    std::optional<std::string> type;
  };
  // "app" appears twice because the wanted kind decides: its bundle type is a package but not
  // data.
  const Case cases[] = {
      {"pdf", uti::kData, std::string(uti::kPDF)},
      {"PDF", uti::kData, std::string(uti::kPDF)},
      {"txt", uti::kData, std::string(uti::kPlainText)},
      {"jpeg", uti::kData, "public.jpeg"},
      {"", uti::kData, std::nullopt},
      // Undeclared, or declared but not of the wanted kind: a dynamic type of that kind.
      {"zzq", uti::kData, "dyn.public.data.zzq"},
      {"app", uti::kData, "dyn.public.data.app"},
      {"app", uti::kPackage, "com.apple.application-bundle"},
      {"pages", uti::kPackage, "com.apple.iwork.pages.pages"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uti::typeForExtension(c.extension, c.conformingTo), c.type) << c.extension;
  }
  // The same extension got a dynamic type above; this lookup must not make one up.
  EXPECT_EQ(uti::declaredTypeForExtension("zzq"), std::nullopt);
}

TEST(UniformTypes, Conformance) {
  struct Case {
    const char* type;
    const char* other;
    bool conforms;
  };
  // Folder and package both conform to directory, yet neither to the other.
  const Case cases[] = {
      {uti::kFolder, uti::kDirectory, true},
      {uti::kFolder, uti::kItem, true},
      {uti::kFolder, uti::kPackage, false},
      {uti::kPackage, uti::kFolder, false},
      {uti::kPackage, uti::kDirectory, true},
      {"com.apple.application-bundle", uti::kPackage, true},
      {"com.apple.iwork.keynote.key", uti::kPackage, true},
      {uti::kSymbolicLink, uti::kItem, true},
      {uti::kSymbolicLink, uti::kData, false},
      {uti::kPlainText, uti::kData, true},
      {"public.jpeg", uti::kContent, true},
      {"dyn.public.data.zzq", uti::kData, true},
      {"dyn.public.data.zzq", uti::kItem, true},
      {"dyn.public.data.zzq", uti::kPackage, false},
      {"com.unknown.type", uti::kData, false},
      {"", uti::kItem, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uti::conformsTo(c.type, c.other), c.conforms) << c.type << " -> " << c.other;
  }
}

// Package extensions are those whose declared type is a package.
TEST(UniformTypes, PackagesComeFromTheTable) {
  // A leading dot and upper case are accepted here.
  for (const char* extension : {"app", ".rtfd", "KEY", "numbers", "xcodeproj", "photoslibrary", "pkg"}) {
    EXPECT_TRUE(kiv::platform::isPackageExtension(extension)) << extension;
  }
  for (const char* extension : {"pdf", "zip", "", ".", "zzq", "folder"}) {
    EXPECT_FALSE(kiv::platform::isPackageExtension(extension)) << extension;
  }
}

}  // namespace
