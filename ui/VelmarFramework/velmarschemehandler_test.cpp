/*
 * Checks the scheme handler in three stages: the entry address built at construction, the mapping
 * of addresses to paths, and complete answers from a bundle on disk. The first two work on strings
 * alone and need no files. The third reads the fixture's files through start and also compares the
 * recorded log lines, so the wording of the messages is part of what is tested.
 */
#include "ui/VelmarFramework/velmarschemehandler.h"

#include <gtest/gtest.h>

#include "ui/VelmarFramework/velmarcontroller.h"
#include "ui/VelmarFramework/velmartestsupport.h"

namespace kiv::ui::velmar {
namespace {

namespace kpui = kiv::platform::ui;
using test::RecordingLogHandler;
using test::WebAppBundle;

// Covers the controller's normalisation and the handler's encoding together, in the order they are
// used. The first strips outer whitespace and leading question marks, the second encodes what
// remains: "? a" loses its "?" but keeps the inner blank, which then becomes "%20".
TEST(VelmarSchemeHandler, EntryAddressCarriesTheNormalisedQuery) {
  const struct {
    const char* startupQuery;
    const char* entry;
  } cases[] = {
      {"  ??a=1&b=2 ", "kivdrivexplat://localhost/?a=1&b=2"},
      {" \n ?? \t", "kivdrivexplat://localhost/"},
      {"", "kivdrivexplat://localhost/"},
      {"q=%41&x=/p?s", "kivdrivexplat://localhost/?q=%41&x=/p?s"},
      // Not a valid query as written: encoded, never cut at a "#" or a blank.
      {"q=a b#c&d=%zz", "kivdrivexplat://localhost/?q=a%20b%23c&d=%25zz"},
      {"? a", "kivdrivexplat://localhost/?%20a"},
  };
  for (const auto& c : cases) {
    // The entry address is fixed at construction, so each case needs a handler of its own.
    VelmarSchemeHandler handler("app", VelmarController::normalizeStartupQuery(c.startupQuery), "index.html",
                                "T");
    EXPECT_EQ(handler.entryURL(), c.entry) << c.startupQuery;
  }
}

// The root has two components, so that a climb out of "app" can still end inside "x":
// "docs/../../app-old/x.html" resolves to "x/app-old/x.html", which is as long as a valid path and
// is refused only because "app-old" differs from "app".
TEST(VelmarSchemeHandler, MapsRequestPathsBelowTheResourceFolder) {
  VelmarSchemeHandler handler("x/app", "", "index.html", "T");
  const struct {
    const char* url;
    std::optional<std::string> local;
  } cases[] = {
      {"kivdrivexplat://localhost", "x/app/index.html"},
      {"kivdrivexplat://localhost/", "x/app/index.html"},
      {"kivdrivexplat://localhost/?a=1", "x/app/index.html"},
      {"kivdrivexplat://localhost/docs/", "x/app/docs/index.html"},
      {"kivdrivexplat://localhost/docs", "x/app/docs/index.html"},
      {"kivdrivexplat://localhost/app.js", "x/app/app.js"},
      {"kivdrivexplat://localhost/docs/app.min.js", "x/app/docs/app.min.js"},
      {"kivdrivexplat://localhost/app.js%20%09", "x/app/app.js"},
      {"kivdrivexplat://localhost/docs/../app.js", "x/app/app.js"},
      {"kivdrivexplat://localhost/./a/./b.css", "x/app/a/b.css"},
      // Decoded twice, so an escaped escape is a separator too.
      {"kivdrivexplat://localhost/docs%252fapp.js", "x/app/docs/app.js"},
      {"kivdrivexplat://localhost/../secret.html", std::nullopt},
      {"kivdrivexplat://localhost/%2e%2e/%2e%2e/etc/passwd", std::nullopt},
      {"kivdrivexplat://localhost/%252e%252e/secret.html", std::nullopt},
      {"kivdrivexplat://localhost/docs/../../app-old/x.html", std::nullopt},
      {"kivdrivexplat://localhost/..", std::nullopt},
      {"kivdrivexplat://localhost/a%00.html", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    // Optionals are compared as a whole, so a refusal matches only an expected nullopt, not an
    // empty path.
    EXPECT_EQ(handler.getLocalPathForRequest(c.url), c.local) << c.url;
  }
}

// Each row runs the whole path from address to answer. The refused rows fail at different steps:
// the path check, the lookup in the bundle, the check of the opened file and the choice of type.
TEST(VelmarSchemeHandler, ServesTheFilesOfTheTableAndRefusesTheRest) {
  // Installed before the first request, since lines logged without a handler are lost. The record
  // is shared by the whole process and is not cleared here, so the checks look for a line's
  // presence and not for a count.
  auto& log = RecordingLogHandler::installed();
  // Points KIV_MAIN_BUNDLE at its temporary folder and must stay alive while requests are served.
  // It comes before the table because one expected message contains its path.
  WebAppBundle fixture;
  VelmarSchemeHandler handler("app", "", "index.html", "T");
  const struct {
    const char* url;
    const char* mimeType;  // empty: refused
    std::int64_t code;
    std::string text;
  } cases[] = {
      {"kivdrivexplat://localhost/?a=1", "text/html", 0, "<html>index</html>"},
      {"kivdrivexplat://localhost/docs", "text/html", 0, "<html>docs</html>"},
      {"kivdrivexplat://localhost/app.js", "application/javascript", 0, "console.log(1);"},
      {"kivdrivexplat://localhost/style.css", "text/css", 0, "body{}"},
      {"kivdrivexplat://localhost/logo.PNG", "image/png", 0, std::string("\x89PNG\r\n\x1a\n", 8)},
      {"kivdrivexplat://localhost/data.json", "", kpui::kURLErrorCannotDecodeContentData,
       "Unsupported file type: " + (fixture.app / "data.json").string()},
      {"kivdrivexplat://localhost/missing.js", "", kpui::kURLErrorFileDoesNotExist,
       "Resource not found in bundle: app/missing.js"},
      {"kivdrivexplat://localhost/../secret.html", "", kpui::kURLErrorBadURL,
       "Request path resolves outside resource folder: kivdrivexplat://localhost/../secret.html"},
      // A sibling whose name begins with the folder's name is outside it.
      {"kivdrivexplat://localhost/../app-old/x.html", "", kpui::kURLErrorBadURL,
       "Request path resolves outside resource folder: kivdrivexplat://localhost/../app-old/x.html"},
      // So is a file that a link inside the folder points to.
      {"kivdrivexplat://localhost/linked.html", "", kpui::kURLErrorBadURL,
       "Request path resolves outside resource folder: kivdrivexplat://localhost/linked.html"},
  };
  for (const auto& c : cases) {
    const auto response = handler.start(kpui::SchemeRequest{c.url});
    // A non-empty type means that the file must be served; the code column is then unused and the
    // text is the expected body.
    if (*c.mimeType) {
      // The message is evaluated only when the assertion fails, which is just when there is an
      // error to read the description from.
      ASSERT_FALSE(response.error) << c.url << " " << response.error->description;
      EXPECT_EQ(response.statusCode, 200);
      EXPECT_EQ(response.mimeType, c.mimeType) << c.url;
      EXPECT_EQ(response.textEncoding, "utf-8");
      EXPECT_EQ(response.body, c.text) << c.url;
    } else {
      // Leaves the test when there is no error, so the lines below never read an empty optional.
      ASSERT_TRUE(response.error) << c.url;
      EXPECT_EQ(response.error->domain, kpui::kURLErrorDomain);
      EXPECT_EQ(response.error->code, c.code) << c.url;
      EXPECT_EQ(response.error->description, c.text);
      // Shows that the refusal was also logged, at error level and with the very text the caller
      // receives.
      EXPECT_TRUE(log.has(XPlatformLogLevel::error, c.text)) << c.text;
    }
    // The request is logged before anything is checked, so this line is expected for served and
    // refused addresses alike.
    EXPECT_TRUE(log.has(XPlatformLogLevel::info, std::string("Handling scheme request: ") + c.url));
  }

  // Without an address there is nothing to map; the request is still logged, with a placeholder,
  // before it is refused.
  const auto noUrl = handler.start(kpui::SchemeRequest{});
  ASSERT_TRUE(noUrl.error);
  EXPECT_EQ(noUrl.error->code, kpui::kURLErrorBadURL);
  EXPECT_EQ(noUrl.error->description, "Scheme task has no URL");
  EXPECT_TRUE(log.has(XPlatformLogLevel::info, "Handling scheme request: <nil>"));

  // A folder named like a file fails as a read.
  std::filesystem::create_directories(fixture.app / "folder.js");
  // The ".js" in the name gets the folder past the type check, and a folder can be opened for
  // reading, so it is readWhole that turns it down. The error therefore has the POSIX domain and
  // the system's own text.
  const auto folder = handler.start(kpui::SchemeRequest{"kivdrivexplat://localhost/folder.js"});
  ASSERT_TRUE(folder.error);
  EXPECT_EQ(folder.error->domain, "NSPOSIXErrorDomain");
  EXPECT_TRUE(folder.error->description.find("directory") != std::string::npos) << folder.error->description;
}

}  // namespace
}  // namespace kiv::ui::velmar
