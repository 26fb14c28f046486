/*
 * Checks the platform helpers against temporary folders and environment variables that stand in
 * for the user's home and the application's bundle, and then the small process, package, parameter
 * and time helpers. The scoped objects hold such a setting for one block, so each lookup has to
 * happen while its object is alive. Failing copies and processes are checked through the
 * exception's details as well as its type, and the copy also through the captured log record.
 */
#include "tarnel/runtime/platformutils.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <fstream>

#include "platform/foundation/os.h"
#include "platform/foundation/plist.h"
#include "shared/logging/logcapture.h"
#include "tarnel/runtime/apparams.h"
#include "tarnel/runtime/package.h"
#include "tarnel/runtime/processutils.h"
#include "tarnel/runtime/timeutils.h"
#include "testing/support/testsupport.h"

namespace fs = boost::filesystem;
namespace kp = kiv::platform;
using kiv::test::ScopedEnv;
using kiv::test::ScopedHome;
using kiv::test::TempDir;

TEST(PlatformUtils, UserFoldersAndContainer) {
  ScopedHome home;
  ScopedEnv noOverride("KIV_GROUP_CONTAINER", "");
  const fs::path h = home.home().string();
  EXPECT_EQ(kiv::util::getHomePath(), h);
  EXPECT_EQ(kiv::util::getBaseCachePath(), h / "Library/Application Support");
  EXPECT_EQ(kiv::util::getBaseLogsPath(), h / "Library/Logs");
  EXPECT_EQ(kiv::util::getContainerPath(), h / "Library/Group Containers/Q5RT8N2VXL.k");
  EXPECT_TRUE(fs::is_directory(kiv::util::getContainerPath()));
}

TEST(PlatformUtils, MainBundleLookups) {
  TempDir dir;
  // Outside the application: the fallbacks.
  {
    ScopedEnv main("KIV_MAIN_BUNDLE", (dir / "Loose").string());
    std::filesystem::create_directories(dir / "Loose");
    EXPECT_FALSE(kiv::util::_getMainBundle());
    EXPECT_EQ(kiv::util::getKivUIBundle(), "");
    EXPECT_EQ(kiv::util::getMainBundleDisplayName(), "Kiv Drive");
  }
  // The engine's own bundle three levels inside the application.
  const auto app = dir / "Kiv.app";
  // Climbing from here passes Resources and Contents and meets Kiv.app at the third level.
  const auto engine = app / "Contents/Resources/Engine.app";
  std::filesystem::create_directories(engine / "Contents/MacOS");
  std::filesystem::create_directories(app / "Contents/Resources/Kiv UI.app/Contents");
  // Only the outer bundle gets an identifier, and its name differs from the fallback, so "Kiv
  // Beta" can come only from this file.
  kp::writePlistAtomic(app / "Contents/Info.plist", {{"CFBundleIdentifier", kp::Value("com.kiv.desktop")},
                                                     {"CFBundleName", kp::Value("Kiv Beta")}});
  {
    ScopedEnv main("KIV_MAIN_BUNDLE", engine.string());
    ASSERT_TRUE(kiv::util::_getMainBundle());
    EXPECT_EQ(kiv::util::_getMainBundle()->path(), app);
    EXPECT_EQ(kiv::util::getKivUIBundle(), (app / "Contents/Resources/Kiv UI.app").string());
    EXPECT_EQ(kiv::util::getMainBundleDisplayName(), "Kiv Beta");
  }
  // Only the four nearest parents are searched: not the own bundle, not a fifth parent.
  const struct {
    std::filesystem::path own;
    bool found;
  } cases[] = {
      {app, false},
      {app / "Contents/Resources/Engine.app/Contents", true},
      {app / "Contents/Resources/Engine.app/Contents/MacOS", false},
  };
  // From Engine.app/Contents the application is the fourth parent and is found; from MacOS below
  // it, it is the fifth and is not.
  for (const auto& c : cases) {
    ScopedEnv main("KIV_MAIN_BUNDLE", c.own.string());
    EXPECT_EQ(kiv::util::_getMainBundle().has_value(), c.found) << c.own;
  }
}

TEST(PlatformUtils, SystemFacts) {
  EXPECT_FALSE(kiv::util::getHostName().empty());
  EXPECT_TRUE(kiv::util::hasContentPolicySupport());
  const struct {
    kp::os::Version version;
    bool expected;
  } cases[] = {{{13, 2, 1}, false}, {{13, 3, 0}, true}, {{15, 0, 0}, true}, {{12, 9, 9}, false}};
  // 12.9.9 has a higher minor number than 13.3.0 but a lower major one, so the major number must
  // decide first.
  for (const auto& c : cases) {
    kp::os::setVersionForTesting(c.version);
    EXPECT_EQ(kiv::util::isRunningVentura13_3OrLater(), c.expected)
        << c.version.major << "." << c.version.minor;
  }
  // The last case leaves 12.9.9 set; passing no version removes it before the text is read and
  // other tests run.
  kp::os::setVersionForTesting(std::nullopt);
  EXPECT_TRUE(kiv::shared::util::getOSVersionString().starts_with("Version "));
}

TEST(PlatformUtils, CopyFileReplacesOrThrowsWithDetails) {
  TempDir dir;
  const fs::path from = (dir / "a").string();
  const fs::path to = (dir / "b").string();
  std::ofstream(from.string()) << "new";
  // Longer than the new text, so bytes left over from the old file would show.
  std::ofstream(to.string()) << "old and longer";
  kiv::util::copyFile(from, to);
  EXPECT_EQ(kiv::test::readFile(to.string()), "new");

  const fs::path missing = (dir / "missing").string();
  // Capture starts after the successful copy, so the single record expected below belongs to the
  // failed one.
  kiv::test::LogCapture log;
  try {
    kiv::util::copyFile(missing, to);
    FAIL() << "no exception";
  } catch (const kiv::util::CopyFileException& e) {
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, kiv::logging::Level::error);
    // 18874368 is the clone and unlink flags of copyFile combined, and errno 2 is ENOENT, the
    // value the exception carries too.
    EXPECT_EQ(records[0].text, "copyfile with flags 18874368 failed errno(2) with result -1");
    EXPECT_EQ(kiv::exceptionMessage(e), "Failed to copy file");
    ASSERT_TRUE(boost::get_error_info<kiv::exceptionPathObject>(e));
    EXPECT_EQ(*boost::get_error_info<kiv::exceptionPathObject>(e), missing);
    ASSERT_TRUE(boost::get_error_info<kiv::errinfo_errno>(e));
    EXPECT_EQ(*boost::get_error_info<kiv::errinfo_errno>(e), ENOENT);
  }
  // A source that cannot be read leaves the destination as it was.
  EXPECT_EQ(kiv::test::readFile(to.string()), "new");
}

TEST(ProcessUtils, StatusesOfShellAndArgumentVectorRuns) {
  EXPECT_NO_THROW(kiv::processutils::system("exit 0"));
  EXPECT_NO_THROW(kiv::processutils::run({"true"}));
  // A normal exit gives its own code, an end by signal gives 0 yet still throws, and a program
  // that cannot start or an empty argument list gives -1.
  const struct {
    std::function<void()> run;
    std::int32_t status;
  } cases[] = {
      {[] { kiv::processutils::system("exit 3"); }, 3},
      {[] { kiv::processutils::system("kill -TERM $$"); }, 0},  // ended by a signal
      {[] {
         kiv::processutils::run({"sh", "-c", "exit 7"});
       },
       7},
      {[] { kiv::processutils::run({"/no/such/program"}); }, -1},
      {[] { kiv::processutils::run({}); }, -1},
  };
  for (const auto& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << "no exception, expected status " << c.status;
    } catch (const kiv::processutils::ProcessException& e) {
      EXPECT_EQ(e.exitStatus, c.status);
    }
  }
  // An argument is never shell syntax.
  TempDir dir;
  const auto marker = dir / "marker";
  // The whole text reaches ls as one file name, which does not exist, so the run fails; a shell
  // would have split it at the semicolon and created the marker.
  EXPECT_THROW(kiv::processutils::run({"ls", "; touch " + marker.string()}, true),
               kiv::processutils::ProcessException);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PackageUtils, FolderNamesAndExistingFolders) {
  EXPECT_FALSE(kiv::util::package::folderNameIsPackage("dir/NoExtension"));
  EXPECT_TRUE(kiv::util::package::folderNameIsPackage("dir/Report.rtfd"));
  // The name alone decides here, without a folder on disk, and the case of the extension does not
  // matter.
  EXPECT_TRUE(kiv::util::package::folderNameIsPackage("Kiv.APP"));
  EXPECT_FALSE(kiv::util::package::folderNameIsPackage("notes.txt"));

  TempDir dir;
  std::filesystem::create_directories(dir / "Real.pages");
  EXPECT_TRUE(kiv::util::package::existingFolderIsPackage((dir / "Real.pages").string()));
  // The package extension is not enough for this function: the folder has to exist.
  EXPECT_FALSE(kiv::util::package::existingFolderIsPackage((dir / "Missing.pages").string()));
}

TEST(AppParams, KeepsWhatItIsGiven) {
  const kiv::AppParamsImpl params(nullptr, "/cache");
  EXPECT_EQ(params.getFpeDomain(), nullptr);
  EXPECT_EQ(params.getCachePath(), fs::path("/cache"));
}

TEST(TimeUtils, ClockReadsAgree) {
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto seconds = kiv::timeutils::getCurrentTimestampInSeconds();
  const auto point = kiv::timeutils::getCurrentTimePointInSeconds();
  EXPECT_GE(seconds, before);
  EXPECT_GE(point.time_since_epoch().count(), seconds);
  // The two reads may fall on either side of a second's turn, so a difference of 1 is allowed.
  EXPECT_LE(point.time_since_epoch().count() - seconds, 1);
  const auto a = kiv::timeutils::getCurrentSteadyTimePoint();
  // A steady clock never goes back but may give the same value twice, hence no strict comparison.
  EXPECT_LE(a, kiv::timeutils::getCurrentSteadyTimePoint());
}
