/*
 * Runs the application and install command-line options through their real constructors and checks
 * the values read back, the derived folders, the errors thrown and the streamed printout. The
 * application tests create a ScopedHome first, because the default mount path and the derived
 * folders are expected below that home. Stored user defaults matter only to the printout test,
 * which sets them before it parses. The install-option test needs no home and has a parser helper
 * of its own.
 */
#include "tarnel/runtime/config/appoptionsimpl.h"

#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>
#include <boost/program_options/errors.hpp>
#include <sstream>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/socket.h"
#include "tarnel/runtime/config/installoptions.h"
#include "testing/support/testsupport.h"

namespace {

using kiv::AppOptionsImpl;
using kiv::test::ScopedHome;
namespace fs = boost::filesystem;
namespace kp = kiv::platform;

// Puts a program name at index 0, which the option parser skips, so that the first argument under
// test is not swallowed. The list is taken by value, so the insertion leaves the caller's list
// unchanged.
std::unique_ptr<AppOptionsImpl> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "fpetarnel");
  return std::make_unique<AppOptionsImpl>(static_cast<int>(args.size()), args.data());
}

// A final newline yields no extra entry, so "a\nb\n" gives two lines, while an empty line in the
// middle still counts as one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    result.push_back(line);
  }
  return result;
}

}  // namespace

TEST(AppOptions, DefaultsWithoutArguments) {
  ScopedHome home;
  const auto options = parse({});
  const fs::path h = home.home().string();
  EXPECT_EQ(options->getProductName(), "Kiv");
  EXPECT_EQ(options->getMountPath(), h / "Kiv");
  EXPECT_EQ(options->getLogLevel(), kiv::logging::Level::info);
  EXPECT_EQ(options->getMaxLogFiles(), 0u);
  EXPECT_EQ(options->getFolderPrefetchDepth(), 1);
  // With no timeout given, the value is the largest signed count, the same one an oversized
  // timeout saturates to.
  EXPECT_EQ(options->getRefetchTimeout().count(), INT64_MAX);
  EXPECT_FALSE(options->getStandalone());
  EXPECT_FALSE(options->helpRequested());
  EXPECT_FALSE(options->hasDatabaseId());
  EXPECT_EQ(options->getDatabaseId(), "");
  EXPECT_FALSE(options->getVolumeUUIDIfMountingOnExternalDrive());
  EXPECT_EQ(options->getCacheName(), "cache");
  EXPECT_EQ(options->getCompanyName(), "Kiv");
  EXPECT_EQ(options->getDatabaseName(), "tarnelfs.db");
  // 1024 × 1024 × 1024 bytes; a constant of the class, so stored configuration cannot change it.
  EXPECT_EQ(options->getMinAllowedCacheSize(), 1073741824u);
}

TEST(AppOptions, ValuesAndDerivedFolders) {
  ScopedHome home;
  const fs::path h = home.home().string();
  // Mixes "--name=value" with "--name value", so both spellings are covered in one command line.
  const auto options = parse(
      {"--product-name", "Foo", "--log-level=warning", "--max-log-files", "5", "--folder-prefetch-depth", "0",
       "--default-refetch-timeout-seconds", "60", "--database-id", "db1", "--user-name", "u", "--volume-uuid",
       "0A1b2C3d-0000-4000-8000-00000000000F", "--standalone", "--mount-path", "/mnt/x"});
  // The database path is the folder alone; a caller appends the database name to reach the file,
  // as the next check does.
  EXPECT_EQ(options->getDatabasePath(), h / "Library/Application Support/Kiv/Foo/data");
  EXPECT_EQ(options->getDatabasePath() / options->getDatabaseName(),
            h / "Library/Application Support/Kiv/Foo/data/tarnelfs.db");
  EXPECT_EQ(options->getDirtyDataCachePath(), h / "Library/Application Support/Kiv/Foo/unsyncedFiles");
  EXPECT_EQ(options->getDefaultCacheDirParent() / options->getCacheName(),
            h / "Library/Application Support/Kiv/Foo/cache");
  EXPECT_EQ(options->getLogsPath(), h / "Library/Logs/Kiv/Foo");
  // A given mount path is taken as it stands, not placed under the home folder.
  EXPECT_EQ(options->getMountPath(), fs::path("/mnt/x"));
  EXPECT_EQ(options->getLogLevel(), kiv::logging::Level::warning);
  EXPECT_EQ(options->getMaxLogFiles(), 5u);
  EXPECT_EQ(options->getFolderPrefetchDepth(), 0);
  EXPECT_EQ(options->getRefetchTimeout().count(), 60);
  EXPECT_TRUE(options->hasDatabaseId());
  EXPECT_EQ(options->getDatabaseId(), "db1");
  // Hex digits of either case are accepted, and the text comes back as typed, without case
  // folding.
  EXPECT_EQ(options->getVolumeUUIDIfMountingOnExternalDrive(),
            std::string("0A1b2C3d-0000-4000-8000-00000000000F"));
  EXPECT_TRUE(options->getStandalone());

  // The mount path default does not follow the product name; an empty id is no id.
  const auto other = parse({"--product-name", "Foo", "--database-id", "", "--help"});
  EXPECT_EQ(other->getMountPath(), h / "Kiv");
  EXPECT_FALSE(other->hasDatabaseId());
  EXPECT_TRUE(other->helpRequested());
  // A timeout past the signed range is the largest one, never a negative one.
  EXPECT_EQ(parse({"--default-refetch-timeout-seconds", "18446744073709551615"})->getRefetchTimeout().count(),
            INT64_MAX);
}

TEST(AppOptions, MalformedCommandLinesAreRefused) {
  ScopedHome home;
  // Each row is one whole command line that must fail on its own. Several sit just past a limit:
  // 4294967296 is 2^32, one more than a 32-bit count can hold, and the last volume UUID has one
  // digit too many. The other UUID rows vary one property at a time, such as braces, missing
  // hyphens or a digit outside the hex range.
  const std::vector<std::vector<const char*>> cases = {
      {"--prod", "Foo"},                               // abbreviation
      {"--Product-Name", "Foo"},                       // other case
      {"--product-name"},                              // missing value
      {"--product-name", "a", "--product-name", "b"},  // repeated
      {"--help", "--help"},
      {"--help=1"},  // switch with a value
      {"--log-level", "verbose"},
      {"--max-log-files", "many"},
      // Negative counts are not numbers of these options (they would wrap to the largest).
      {"--max-log-files=-1"},
      {"--max-log-files", "-1"},
      {"--max-log-files", "4294967296"},
      {"--default-refetch-timeout-seconds=-5"},
      {"--default-refetch-timeout-seconds", "soon"},
      {"--folder-prefetch-depth", "x"},
      {"--unknown"},
      {"-h"},
      {"--help", "--bogus"},         // help does not excuse a bad option
      {"--remove-fpe-domain", "d"},  // install options are not application options
      // Words that belong to no option.
      {"foo"},
      {"--standalone", "yes"},
      {"--product-name", "Foo", "extra"},
      {"--", "foo"},
      // Control characters would break every line that shows the name.
      {"--product-name", "a\nb"},
      {"--product-name", "\x1b[31m"},
      {"--product-name", "a\x7f"},
      // Product names that would move the engine's folders elsewhere.
      {"--product-name", "a/b"},
      {"--product-name", ".."},
      {"--product-name", "."},
      {"--product-name", ""},
      // A negative depth would mean unlimited prefetching.
      {"--folder-prefetch-depth", "-1"},
      // A volume UUID that is no UUID would follow no volume, or every one.
      {"--volume-uuid", "ABC"},
      {"--volume-uuid", ""},
      {"--volume-uuid", "{0a1b2c3d-0000-4000-8000-00000000000f}"},
      {"--volume-uuid", "0a1b2c3d000040008000000000000000"},
      {"--volume-uuid", "0a1b2c3d-0000-4000-8000-00000000000g"},
      {"--volume-uuid", "0a1b2c3d-0000-4000-8000-00000000000f0"},
  };
  for (const auto& args : cases) {
    // All rows share one assertion, so the joined words are what identifies the failing row.
    std::string joined;
    for (const char* a : args) {
      joined += std::string(a) + " ";
    }
    // Expects the library's base error class, so a row may fail in the parser or in a later check
    // of the value. A failed expectation does not stop the loop, and the remaining rows still run.
    EXPECT_THROW(parse(args), boost::program_options::error) << joined;
  }
}

TEST(AppOptions, ProductNameMustFitTheSocketNamesInTheHomeFolder) {
  ScopedHome home;
  // home / ("." + name + "_" + "SyncToTarnel") must fit a socket address.
  const std::size_t room = kp::kMaxSocketPathLength - home.home().string().size() -
                           std::string("/._").size() - std::string("SyncToTarnel").size();
  // Besides the home folder, 3 bytes go to "/._" and 12 to "SyncToTarnel". With a limit of 100 and
  // a home of 40 bytes, for example, 100 - 40 - 15 leaves 45 bytes for the name.
  const std::string longest(room, 'n');
  EXPECT_EQ(parse({"--product-name", longest.c_str()})->getProductName(), longest);
  // One byte more must be refused; together with the accepted name above, this pins the limit from
  // both sides.
  const std::string tooLong = longest + "n";
  EXPECT_THROW(parse({"--product-name", tooLong.c_str()}), boost::program_options::error);
  // Printable characters other than '/' are the user's choice.
  EXPECT_EQ(parse({"--product-name", "Kiv Drive (büro) #2"})->getProductName(), "Kiv Drive (büro) #2");
}

TEST(AppOptions, Printout) {
  ScopedHome home;
  // The defaults must be stored before the options are constructed, since the configuration they
  // carry is a snapshot.
  auto defaults = kp::UserDefaults::suite("com.kiv.desktop");
  defaults->set("BannedProcessNames", kp::Value(kp::Array{kp::Value("a"), kp::Value("b")}));
  // No unit is stored, so the size counts in GiB: 5 × 1073741824 = 5368709120, the figure expected
  // in the printout.
  defaults->set("MaximumCacheSize", kp::Value(5));
  // The quote inside the mount path checks the escaping: a boost path streams itself in quotes and
  // puts "&" before an embedded quote.
  const auto options =
      parse({"--mount-path", "/m/q\"x", "--folder-prefetch-depth", "3", "--database-id", "id7"});
  std::ostringstream out;
  out << *options;
  const auto printed = lines(out.str());
  const std::string h = home.home().string();
  // Keys left unset show their built-in defaults, for example a maximum age of 30 × 86400 =
  // 2592000 seconds. The trailing comma in the list of banned names belongs to the format.
  const std::vector<std::string> expected = {
      "Dirty Data Cache Path: \"" + h + "/Library/Application Support/Kiv/Kiv/unsyncedFiles\"",
      "Database Path: \"" + h + "/Library/Application Support/Kiv/Kiv/data\"",
      "Logs Path: \"" + h + "/Library/Logs/Kiv/Kiv\"",
      "Mount Path: \"/m/q&\"x\"",
      "Standalone: 0",
      "Log Level: info",
      "Max Log Files: 0",
      "Folder prefetch depth: 3",
      "Product Name: Kiv",
      "Refetch Timeout: 9223372036854775807",
      "Cache Max Age Eviction Interval: 2592000",
      "Banned Process Names: [\"a\", \"b\", ]",
      "Maximum Cache Size: [5368709120 [5.000GB]]",
      "Minimum Free Disk Space: [1073741824 [1.000GB]]",
      "Cache Eviction Interval: [300s]",
      "Folder Pruner Run Interval: [3600s]",
      "Folder Pruner Inactive Folder Interval: [2592000s]",
      "Folder Pruner Active Folder Interval: [604800s]",
      "Folder Pruner Max Node Size: [100000]",
      "Folder Pruner Max Nodes Per Run: [1000]",
      "Engine Database Id: [id7]",
      "Process Aggregator Msync Threshold: 25",
      "Process Aggregator Hydration Threshold: 20",
      "Process Aggregator Records Held: 10",
      "Process Aggregator Second Per Record: 60",
  };
  // Compares the whole sequence, so a missing, extra or reordered line fails as well as a wrong
  // value. Adding a line to the printout means adding it here at the same position.
  EXPECT_EQ(printed, expected);

  // Parses a second time after the removal, because the options built earlier keep the values they
  // were made with.
  defaults->remove("BannedProcessNames");
  std::ostringstream empty;
  empty << *parse({});
  // The newlines on both sides make this match a complete line, so a list with leftover entries
  // cannot pass.
  EXPECT_NE(empty.str().find("\nBanned Process Names: []\n"), std::string::npos);
}

TEST(InstallOptions, RemovalRequestsAndOtherWords) {
  // Follows the same convention as the file's parse helper: the program name goes first, and the
  // words under test start at index 1.
  auto parseInstall = [](std::vector<const char*> args) {
    args.insert(args.begin(), "fpetarnel");
    return kiv::InstallOptions(static_cast<int>(args.size()), args.data());
  };
  // The unknown option with its value and the loose word are skipped without an error. A volume is
  // recorded even though no removal was requested, so its presence alone does not mean removal.
  const auto none = parseInstall({"--product-name", "Foo", "--delete-domain-on-volume", "V1", "word"});
  EXPECT_FALSE(none.getRemoveFpeDomain());
  EXPECT_FALSE(none.getRemoveFpeDomainAndPreserveUnsyncedContent());
  EXPECT_EQ(none.getVolumeUUID(), std::string("V1"));

  // With both removal options given, both flags are set, but the name comes from the preserving
  // one: "b", not "a".
  const auto both =
      parseInstall({"--remove-fpe-domain", "a", "--remove-fpe-domain-and-preserve-unsynced-content", "b",
                    "--log-level", "debug"});
  EXPECT_TRUE(both.getRemoveFpeDomain());
  EXPECT_TRUE(both.getRemoveFpeDomainAndPreserveUnsyncedContent());
  EXPECT_EQ(both.getRemoveFpeDomainName(), "b");
  EXPECT_FALSE(both.getVolumeUUID());

  // Abbreviations are not install options (the application options refuse them).
  const auto abbreviated =
      parseInstall({"--delete-domain", "V2", "--remove-fpe-domain-and", "c", "--remove", "d"});
  EXPECT_FALSE(abbreviated.getRemoveFpeDomain());
  EXPECT_FALSE(abbreviated.getRemoveFpeDomainAndPreserveUnsyncedContent());
  EXPECT_FALSE(abbreviated.getVolumeUUID());

  // Leniency ends at the install options themselves: a missing value and a repeated option both
  // throw.
  for (const auto& args : std::vector<std::vector<const char*>>{
           {"--remove-fpe-domain"}, {"--remove-fpe-domain", "a", "--remove-fpe-domain", "b"}}) {
    EXPECT_THROW(parseInstall(args), boost::program_options::error) << args.front();
  }
}
