/*
 * Exercises property-list reading and writing, then the strings, bundle and package helpers built
 * around the same value types. The list tests go from values to bytes and back, from hand-written
 * XML to values, and from malformed or oversized shapes to a refusal. The binary shapes are
 * assembled object by object, where an object's position in the vector is the number that
 * references use. File-based tests work in a `TempDir` of their own, and locale or main-bundle
 * settings are confined to a scope with `ScopedEnv`.
 */
#include "platform/foundation/plist.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/package.h"
#include "platform/foundation/plisttestsupport.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
using kiv::test::TempDir;

// Equality compares the kind as well as the content, so a boolean that came back as the integer 1
// would fail. Negative integers, one above the signed range, non-ASCII text and characters that
// XML must escape are included because they are the likeliest to change on the way.
TEST(Plist, RoundTripKeepsEveryKind) {
  TempDir dir;
  const kp::Dict nested = {{"inner", kp::Value(kp::Array{kp::Value("x"), kp::Value(std::int64_t{-5})})}};
  const kp::Dict dict = {
      {"bool", kp::Value(true)},
      {"int", kp::Value(std::int64_t{42})},
      {"big", kp::Value(static_cast<std::int64_t>(UINT64_C(18446744073709551615)))},
      {"real", kp::Value(2.5)},
      {"string", kp::Value("h\xC3\xA9llo <&>")},
      {"data", kp::Value(kp::Data{{0, 1, 255}})},
      {"date", kp::Value(kp::Date{700000000.0})},
      {"dict", kp::Value(nested)},
  };
  const fs::path file = dir / "a.plist";
  kp::writePlistAtomic(file, dict);
  const auto back = kp::readPlist(file);
  ASSERT_TRUE(back);
  // Covers the XML path; the binary encoder is compared with the same dictionary further down.
  EXPECT_EQ(*back, dict);
  // The rename leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // The binary form keeps the same values, negative and above the signed range included.
  EXPECT_EQ(kp::parsePlist(kp::binaryPlist(dict)), dict);

  // Dates the format cannot hold are written as the nearest one it can.
  const struct {
    double written;
    double read;
  } dates[] = {{1e12, INT32_MAX}, {-1e12, INT32_MIN}, {std::nan(""), 0}};
  // 1e12 lies beyond the 32-bit range and comes back as 2147483647, -1e12 comes back as
  // -2147483648, and a value that is not a number comes back as 0.
  for (const auto& d : dates) {
    kp::writePlistAtomic(file, {{"date", kp::Value(kp::Date{d.written})}});
    EXPECT_EQ(kp::readPlist(file), (kp::Dict{{"date", kp::Value(kp::Date{d.read})}})) << d.written;
  }
}

// The XML form as other writers make it: comments, character references, CDATA, white space
// between elements and inside data, every kind of value.
TEST(Plist, XmlOfOtherWritersReadsAsItsValues) {
  const auto dict = kp::parsePlist(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
      "  <!-- a comment -->\n"
      "  <key>text</key><string> a &amp; b &#233; <![CDATA[<c>]]> </string>\n"
      "  <key>empty</key><string/>\n"
      "  <key>negative</key><integer> -42 </integer>\n"
      "  <key>hex</key><integer>0x10</integer>\n"
      "  <key>unsigned</key><integer>18446744073709551615</integer>\n"
      "  <key>real</key><real>2.500000</real>\n"
      "  <key>yes</key><true/><key>no</key><false/>\n"
      "  <key>date</key><date>2001-01-02T00:00:01Z</date>\n"
      "  <key>data</key><data>\n\tAAH/\n</data>\n"
      "  <key>list</key><array><dict/><array/><string>x</string></array>\n"
      "  <key>text</key><string>the last one counts</string>\n"
      "</dict>\n</plist>\n");
  ASSERT_TRUE(dict);
  // The expected values show the conversions. The date is one day and one second after the
  // reference date, so 86400 + 1 = 86401. `AAH/` decodes to the bytes 0, 1 and 255. The largest
  // unsigned integer keeps its bits and reads as -1. White space around the integer is ignored.
  EXPECT_EQ(*dict,
            (kp::Dict{
                {"text", kp::Value("the last one counts")},
                {"empty", kp::Value("")},
                {"negative", kp::Value(std::int64_t{-42})},
                {"hex", kp::Value(std::int64_t{16})},
                {"unsigned", kp::Value(std::int64_t{-1})},
                {"real", kp::Value(2.5)},
                {"yes", kp::Value(true)},
                {"no", kp::Value(false)},
                {"date", kp::Value(kp::Date{86401})},
                {"data", kp::Value(kp::Data{{0, 1, 255}})},
                {"list", kp::Value(kp::Array{kp::Value(kp::Dict{}), kp::Value(kp::Array{}), kp::Value("x")})},
            }));
  // The repeated key above hides the first `text` string, so it is parsed here alone. Unlike
  // numbers, strings keep their outer spaces; the character reference becomes UTF-8 and the CDATA
  // content stays literal.
  EXPECT_EQ(*kp::parsePlist("<plist><dict><key>t</key><string> a &amp; b &#233; <![CDATA[<c>]]> "
                            "</string></dict></plist>")
                 ->at("t")
                 .get<std::string>(),
            " a & b \xC3\xA9 <c> ");

  const std::string open = "<plist version=\"1.0\"><dict>";
  const std::string close = "</dict></plist>";
  // Each body is wrapped in an otherwise valid document, so the refusal can only come from the
  // body. One bad entry must discard the whole dictionary rather than be skipped. The long integer
  // has twenty nines and exceeds even the unsigned 64-bit range.
  for (const std::string body : {
           "<key>a</key>",
           "<string>no key</string>",
           "<key>a</key><key>b</key><string>v</string>",
           "stray text<key>a</key><string>v</string>",
           "<key>a</key><integer>12abc</integer>",
           "<key>a</key><integer>99999999999999999999</integer>",
           "<key>a</key><real>1.5.5</real>",
           "<key>a</key><date>yesterday</date>",
           "<key>a</key><data>not*base64</data>",
           "<key>a</key><true>yes</true>",
           "<key>a</key><string><string>in</string></string>",
           "<key>a</key><color>red</color>",
       }) {
    EXPECT_EQ(kp::parsePlist(open + body + close), std::nullopt) << body;
  }
  // The `plist` element must hold exactly one value: two are refused here, and none on the next
  // line.
  EXPECT_EQ(kp::parsePlist("<plist><dict/><dict/></plist>"), std::nullopt);
  EXPECT_EQ(kp::parsePlist("<plist></plist>"), std::nullopt);
}

// Failure on reading is reported as `std::nullopt`, whether the file is absent, empty, malformed,
// cut short or well formed with an array at the top.
TEST(Plist, UnreadableInputsGiveNothing) {
  TempDir dir;
  EXPECT_EQ(kp::readPlist(dir / "missing.plist"), std::nullopt);
  const struct {
    const char* name;
    const char* content;
  } cases[] = {
      {"empty", ""},
      {"garbage", "not a plist"},
      {"array-root",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string></array></plist>"},
      {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><integer>1"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / c.name) << c.content;
    EXPECT_EQ(kp::readPlist(dir / c.name), std::nullopt) << c.name;
  }
  // The temporary file is created beside the target, so a missing folder already fails at that
  // step, and writing reports it by throwing.
  EXPECT_THROW(kp::writePlistAtomic(dir / "no-such-folder" / "x.plist", {}), std::system_error);
}

// Files and messages come from other programs: a graph the library would expand without end, or
// nesting its recursion cannot take, is refused before the library sees it, and sound lists of
// the same forms still read.
TEST(Plist, HostileShapesAreRefusedBeforeTheLibraryExpandsThem) {
  using kiv::test::arrayOf;
  using kiv::test::binaryList;
  using kiv::test::topDictionary;
  // Object 2, the value of `k`, is where each binary case starts to differ; the numbers below it
  // belong to the top dictionary and its key. Here the nested sharing stands for about 2^40
  // values, far above the 2^20 = 1048576 that sharing may expand to.
  auto shared = topDictionary({"k"});
  kiv::test::appendSharedArrays(shared, 40);
  auto cycle = topDictionary({"k"});  // 2: [2]
  cycle.push_back(arrayOf({2}));
  // `levels` counts the arrays, including the innermost. `chain(3)` gives object 2 holding 3,
  // object 3 holding 4, and object 4 empty.
  const auto chain = [](std::uint16_t levels) {  // arrays inside arrays, the innermost empty
    auto objects = topDictionary({"k"});
    for (std::uint16_t i = 0; i + 1 < levels; ++i) {
      // The new array takes the index `size()`, so `size() + 1` names the array that the next step
      // will append.
      objects.push_back(arrayOf({static_cast<std::uint16_t>(objects.size() + 1)}));
    }
    objects.push_back(arrayOf({}));
    return binaryList(objects);
  };
  auto outOfRange = topDictionary({"k"});
  // The list has only objects 0 to 2, so reference 700 points at nothing.
  outOfRange.push_back(arrayOf({700}));
  auto fanOut = topDictionary({"k"});  // 2: fourteen references to one small dictionary, 3
  // This sharing is harmless and must pass. The small dictionary counts 3 values, the array 1 + 14
  // * 3 = 43 and the top 1 + 1 + 43 = 45. That is more than the 18 references plus one, but well
  // below the bound on shared expansion.
  fanOut.push_back(arrayOf(std::vector<std::uint16_t>(14, 3)));
  // A dictionary with one pair whose key and value are both object 1, written with two-byte
  // references. The length of 5 is given because the bytes include zeros, at which a plain C
  // string would end.
  fanOut.push_back(std::string("\xd1\x00\x01\x00\x01", 5));
  // `open` can be replaced to vary the opening tag, while the closing tags stay the same, so a
  // replacement must still open an `array` element.
  const auto xml = [](std::size_t levels, const std::string& open = "<array>") {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>";
    for (std::size_t i = 0; i < levels; ++i) {
      text += open;
    }
    for (std::size_t i = 0; i < levels; ++i) {
      text += "</array>";
    }
    return text + "</dict></plist>";
  };
  const struct {
    const char* what;
    // A `std::string` rather than a C string, since binary lists contain zero bytes.
    std::string bytes;
    // Whether parsing must give a dictionary. The pairs at 64 and 65 levels pin the limit from
    // both sides: the top dictionary is depth 0, so the 64th array sits at depth 64, the deepest
    // one allowed, in the binary and the XML form alike.
    bool read;
  } cases[] = {
      {"nested shared arrays of 2^40 values", binaryList(shared), false},
      {"an array that holds itself", binaryList(cycle), false},
      {"binary nesting 60000 deep", chain(60000), false},
      {"binary nesting one level too deep", chain(65), false},
      {"binary nesting as deep as values are read", chain(64), true},
      {"a reference past the objects", binaryList(outOfRange), false},
      {"one dictionary shared by fourteen references", binaryList(fanOut), true},
      {"XML nesting 200000 deep", xml(200000), false},
      {"XML nesting one level too deep", xml(65), false},
      {"XML nesting as deep as values are read", xml(64), true},
      // A quoted "/>" makes each tag look closed to a scan of the text.
      {"XML nesting 200000 deep behind quoted \"/>\"", xml(200000, "<array b=\"/>\">"), false},
      {"an entity of the document's own",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
       "<plist version=\"1.0\"><dict><key>k</key><string>&b;</string></dict></plist>",
       false},
      {"an external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e SYSTEM \"/etc/passwd\">]>"
       "<plist version=\"1.0\"><dict><key>k</key><string>&e;</string></dict></plist>",
       false},
      {"an entity the external DTD would declare",
       "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\"><dict><key>k</key>"
       "<string>&e;</string></dict></plist>",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kp::parsePlist(c.bytes).has_value(), c.read) << c.what;
  }
  // Acceptance alone would not show that shared objects are read correctly, so the contents are
  // checked too: the array has all fourteen items, and the last is a full dictionary like the one
  // that was shared.
  const auto fanned = kp::parsePlist(binaryList(fanOut));
  ASSERT_TRUE(fanned);
  const auto* items = fanned->at("k").get<kp::Array>();
  ASSERT_TRUE(items && items->size() == 14);
  EXPECT_EQ(items->back(), kp::Value(kp::Dict{{"k", kp::Value("k")}}));
}

TEST(Strings, ParsesTheStringsFormat) {
  const auto dict = kp::parseStrings(
      "/* comment */\n\"CFBundleName\" = \"Kiv \\\"Drive\\\"\";\n// line\nbare = "
      "\"v\\u00E9\\n\";\n\"same\";\n");
  ASSERT_TRUE(dict);
  EXPECT_EQ(*dict->at("CFBundleName").get<std::string>(), "Kiv \"Drive\"");
  EXPECT_EQ(*dict->at("bare").get<std::string>(), "v\xC3\xA9\n");
  EXPECT_EQ(*dict->at("same").get<std::string>(), "same");

  // UTF-16 with a byte-order mark, as the system's tools write them.
  std::string utf16 = "\xFF\xFE";
  // Appending a zero byte after each ASCII character gives little-endian UTF-16, matching the FF
  // FE mark.
  for (char c : std::string("\"k\" = \"w\";")) {
    utf16 += c;
    utf16 += '\0';
  }
  const auto wide = kp::parseStrings(utf16);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide->at("k").get<std::string>(), "w");

  // In order: a missing semicolon, a missing value, a comment that never ends and a string that
  // never ends. Each makes the whole text fail.
  for (const char* bad : {"\"a\" = \"b\"", "\"a\" = ;", "/* open", "\"a\" = \"b"}) {
    EXPECT_EQ(kp::parseStrings(bad), std::nullopt) << bad;
  }
}

// The bundle name is "Plain" in `Info.plist` and translated only in the German folder, while
// `hello` exists only in the English one. Each lookup therefore reveals which source answered it.
TEST(Bundle, InfoResourcesAndLocalisation) {
  TempDir dir;
  const fs::path app = dir / "Kiv.app";
  fs::create_directories(app / "Contents/Resources/de.lproj");
  fs::create_directories(app / "Contents/Resources/en.lproj");
  fs::create_directories(app / "Contents/Resources/Kiv UI.app");
  kp::writePlistAtomic(app / "Contents/Info.plist", {{"CFBundleIdentifier", kp::Value("com.kiv.desktop")},
                                                     {"CFBundleName", kp::Value("Plain")}});
  std::ofstream(app / "Contents/Resources/de.lproj/InfoPlist.strings")
      << "\"CFBundleName\" = \"Kiv Laufwerk\";";
  std::ofstream(app / "Contents/Resources/en.lproj/Localizable.strings") << "\"hello\" = \"Hello\";";

  const auto bundle = kp::Bundle::at(app);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->identifier(), "com.kiv.desktop");
  EXPECT_EQ(bundle->resource("Kiv UI", "app"), app / "Contents/Resources/Kiv UI.app");
  EXPECT_EQ(bundle->resource("Missing", "app"), std::nullopt);
  {
    kiv::test::ScopedEnv lang("LANG", "de_DE.UTF-8");
    // `LC_ALL` outranks `LANG` by POSIX convention, so it is pinned as well; a value from the
    // tester's own shell could otherwise choose the language.
    kiv::test::ScopedEnv all("LC_ALL", "");
    EXPECT_EQ(bundle->localizedInfoString("CFBundleName"), "Kiv Laufwerk");
  }
  {
    kiv::test::ScopedEnv lang("LANG", "fr_FR.UTF-8");
    kiv::test::ScopedEnv all("LC_ALL", "");
    // There is no French folder and the English one has no `InfoPlist.strings`, so the name falls
    // back to `Info.plist`, while `hello` is still found in English.
    EXPECT_EQ(bundle->localizedInfoString("CFBundleName"), "Plain");
    EXPECT_EQ(bundle->localizedString("hello", "", ""), "Hello");
    // A key that is not found returns the fallback text, or the key itself when that text is
    // empty.
    EXPECT_EQ(bundle->localizedString("absent key", "", ""), "absent key");
    EXPECT_EQ(bundle->localizedString("absent key", "fallback", ""), "fallback");
  }
  EXPECT_EQ(kp::Bundle::at(dir / "none"), std::nullopt);

  // Its localisations, and the one the user's language selects.
  EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"de", "en"}));
  // A regional locale matches its base language, so `de_AT` selects `de`. Japanese has no folder
  // here and ends at `en`.
  for (const auto& [locale, selected] : {std::pair{"de_AT.UTF-8", "de"}, std::pair{"ja_JP.UTF-8", "en"}}) {
    kiv::test::ScopedEnv lang("LANG", locale);
    kiv::test::ScopedEnv all("LC_ALL", "");
    EXPECT_EQ(bundle->preferredLocalizations(), std::vector<std::string>{selected}) << locale;
  }
  // Without any language folder the list of localisations is empty, and the preferred one comes
  // from the development region in `Info.plist`.
  fs::create_directories(dir / "Bare.app/Contents/Resources");
  kp::writePlistAtomic(dir / "Bare.app/Contents/Info.plist",
                       {{"CFBundleDevelopmentRegion", kp::Value("fr")}});
  EXPECT_TRUE(kp::Bundle::at(dir / "Bare.app")->localizations().empty());
  EXPECT_EQ(kp::Bundle::at(dir / "Bare.app")->preferredLocalizations(), std::vector<std::string>{"fr"});

  kiv::test::ScopedEnv main("KIV_MAIN_BUNDLE", app.string());
  ASSERT_TRUE(kp::Bundle::main());
  EXPECT_EQ(kp::Bundle::main()->path(), app);
}

// Extensions match whatever their case and with or without a leading dot, but only as a whole:
// `apps` is not `app`. For a path the extension is not enough, as it must also be an existing
// folder.
TEST(Package, ExtensionTableAndExistingFolders) {
  for (const char* ext : {"app", ".APP", "rtfd", "Pages", "xcodeproj", "bundle"}) {
    EXPECT_TRUE(kp::isPackageExtension(ext)) << ext;
  }
  for (const char* ext : {"", ".", "txt", "zip", "apps", "docx"}) {
    EXPECT_FALSE(kp::isPackageExtension(ext)) << ext;
  }
  TempDir dir;
  fs::create_directories(dir / "Doc.rtfd");
  fs::create_directories(dir / "Folder.txt");
  std::ofstream(dir / "file.app") << "x";
  fs::create_symlink(dir / "Doc.rtfd", dir / "link.rtfd");
  EXPECT_TRUE(kp::isPackage(dir / "Doc.rtfd"));
  // With a trailing slash, `filename()` of the path is empty, so the extension has to be taken
  // from the component before it.
  EXPECT_TRUE(kp::isPackage(dir.path() / "Doc.rtfd/"));
  EXPECT_FALSE(kp::isPackage(dir / "Folder.txt"));
  EXPECT_FALSE(kp::isPackage(dir / "file.app"));   // a file is never a package
  EXPECT_FALSE(kp::isPackage(dir / "link.rtfd"));  // nor a link to one
  EXPECT_FALSE(kp::isPackage(dir / "missing.app"));
}
