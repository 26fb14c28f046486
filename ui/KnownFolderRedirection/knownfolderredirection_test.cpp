// The known-folder redirection model, manager and texts, with the sync application's answers
// played by the test.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "ui/KnownFolderRedirection/knownfolderredirectionmanager.h"
#include "ui/KnownFolderRedirection/knownfolderredirectionviews.h"
#include "ui/Model/fileurl.h"
#include "ui/Model/knownfolderredirectionstrings.h"
#include "ui/Model/lumuihelper.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;
using State = KnownFolderRedirectionState;
using Strings = KnownFolderRedirectionStrings;
using Result = KnownFolderRedirectionManager::Environment::Result;

TEST(KnownFolderRedirectionViewModel, ReportedStatesSetToggleAndState) {
  struct Case {
    std::int32_t reported;
    bool initial;
    bool active;
    State state;
  };
  // For reports 0 to 3 the initial position is the opposite of the expected one, so a report that
  // failed to move the toggle would be noticed. Report 1 with the toggle on, for example, has to
  // end with it off and the state idle.
  const Case cases[] = {
      {0, true, false, State::unavailable}, {1, true, false, State::idle}, {2, false, true, State::claiming},
      {3, false, true, State::redirected},  {4, true, true, State::error},  // the toggle is left as it was
      {9, true, true, State::idle},                                         // unknown: nothing changes
  };
  for (const auto& c : cases) {
    KnownFolderRedirectionViewModel model(c.initial);
    model.handleStateChange(c.reported);
    EXPECT_EQ(model.isKnownFolderRedirectionActive(), c.active) << c.reported;
    EXPECT_EQ(model.state(), c.state) << c.reported;
  }
}

TEST(KnownFolderRedirectionViewModel, SaveAndToggleFollowTheStateAndTheInitialPosition) {
  KnownFolderRedirectionViewModel model(false);
  int changes = 0;
  // Counts notifications, so that the total at the end shows whether a call was silent or notified
  // twice.
  model.onChange([&] { ++changes; });
  EXPECT_TRUE(model.isSaveDisabled());  // the toggle is at its initial position
  model.setKnownFolderRedirectionActive(true);
  EXPECT_FALSE(model.isSaveDisabled());
  EXPECT_EQ(model.progressMessage(), "");
  // These three states lock both controls although the toggle now differs from its initial
  // position, which by itself would enable Save.
  for (State busy : {State::claiming, State::releasing, State::unavailable}) {
    model.setState(busy);
    EXPECT_TRUE(model.isSaveDisabled());
    EXPECT_TRUE(model.isToggleButtonDisabled());
  }
  model.setState(State::claiming);
  EXPECT_EQ(model.progressMessage(),
            "Setting up Known Folder Redirection. You will receive a confirmation when setup is complete.");
  model.setState(State::releasing);
  EXPECT_EQ(model.progressMessage(),
            "Stopping syncing of your folders. Your unsynced content in Desktop and Documents will be "
            "preserved.");
  // An error unlocks Save again while the toggle is still away from its initial position, so the
  // user can retry.
  model.setState(State::error);
  EXPECT_FALSE(model.isSaveDisabled());
  // handleError moves the toggle back to off, the position this model started with; with nothing
  // left to save, Save is disabled again.
  model.handleError(1);
  EXPECT_FALSE(model.isKnownFolderRedirectionActive());  // back to the initial position
  EXPECT_TRUE(model.isSaveDisabled());
  // One notification for each of the eight changing calls: the toggle once, three states in the
  // loop, three more setState calls and one handleError. handleError moves the toggle but still
  // notifies once.
  EXPECT_EQ(changes, 8);
}

// The manager with the sync application's answers and the application's services played here.
struct ManagerFixture {
  // The values passed to setFolderSyncEnabled, in order; true asks for redirection to be turned
  // on.
  std::vector<bool> requests;
  // What the sync application replies. The default accepts the request; a test can replace it to
  // refuse, to return nullopt for a missing link, or to throw.
  std::function<std::optional<Result>(bool)> answer = [](bool) { return Result{true, std::nullopt}; };
  std::optional<bool> preference = false;
  bool external = false;
  std::string root = "/home/u/Kiv";
  std::vector<std::string> revealed;
  int transfersShown = 0;
  // The values reported through redirectionActiveChanged, in order. Repeated values are kept, so a
  // test sees how often the manager reported.
  std::vector<bool> volumeFlags;
  // Held by shared_ptr because the manager calls shared_from_this() when it builds the setup and
  // success windows.
  std::shared_ptr<KnownFolderRedirectionManager> manager;

  // Fills all the hooks, so the manager installs none of its application defaults and needs no
  // context. The lambdas capture `this`, so the fixture has to stay where it was constructed.
  ManagerFixture() {
    KnownFolderRedirectionManager::Environment e;
    e.setFolderSyncEnabled = [this](bool enabled) {
      requests.push_back(enabled);
      return answer(enabled);
    };
    e.redirectionActivePreference = [this] { return preference; };
    e.externalDriveConfigured = [this] { return external; };
    e.kivFolderPath = [this] { return root; };
    e.showTransfers = [this] { ++transfersShown; };
    e.revealInFileViewer = [this](const std::string& url) { revealed.push_back(url); };
    e.redirectionActiveChanged = [this](bool active) { volumeFlags.push_back(active); };
    manager = std::make_shared<KnownFolderRedirectionManager>(std::move(e));
  }
  // Closes what a test left open while the members used by the hooks still exist. The list holds
  // its own shared_ptr copies, so a window survives the manager dropping its reference during
  // close().
  ~ManagerFixture() {
    for (auto window : {manager->windowController(), manager->errorWindowController()}) {
      if (window) {
        window->close();
      }
    }
  }

  // Asks the window for its content anew on each call, so the result reflects the model at that
  // moment. There has to be a window.
  kpui::Node content() const { return manager->windowController()->content(); }
  // An empty result means that no setup or success window is open, which is how the tests check
  // that one was closed.
  std::string identifier() const {
    return manager->windowController() ? manager->windowController()->identifier() : "";
  }
  std::string errorText() const {
    const auto& window = manager->errorWindowController();
    if (!window) {
      return "";
    }
    return window->content().find("KnownFolderRedirectionErrorMessage")->props.at("text");
  }
  // A disabled control is recognised by its missing click action. The tree is kept in a local
  // because the node points into it. A failed assertion leaves this helper but not the calling
  // test.
  void press(const std::string& id) const {
    const kpui::Node tree = content();
    const kpui::Node* node = tree.find(id);
    ASSERT_TRUE(node) << id;
    ASSERT_TRUE(node->actions.count("click")) << id << " is disabled";
    node->actions.at("click")();
  }
  // A control that is absent counts as not disabled, so a false result does not show that the
  // control exists.
  bool disabled(const std::string& id) const {
    const kpui::Node tree = content();
    const kpui::Node* node = tree.find(id);
    return node && node->props.count("disabled") != 0;
  }
};

TEST(KnownFolderRedirectionManager, EnableClaimsThenShowsTheFloatingSuccessWindow) {
  ManagerFixture f;
  f.manager->showKnownFolderRedirectionSetupWindow();
  ASSERT_EQ(f.identifier(), "KnownFolderRedirectionSetupWindow");
  EXPECT_EQ(f.manager->windowController()->title(), "Kiv");
  // The preference is off and so is the toggle, so there is nothing to save until the toggle is
  // pressed.
  EXPECT_TRUE(f.disabled("KnownFolderRedirectionSaveButton"));
  f.press("KnownFolderRedirectionToggleButton");
  EXPECT_FALSE(f.disabled("KnownFolderRedirectionSaveButton"));
  f.press("KnownFolderRedirectionSaveButton");
  // A single request went out, and it asked for enabling. The reply only accepts it, which is why
  // the state below is claiming and not redirected.
  EXPECT_EQ(f.requests, std::vector<bool>{true});
  // Accepted: the window waits in claiming, toggle and Save disabled.
  EXPECT_EQ(f.manager->viewModel()->state(), State::claiming);
  EXPECT_TRUE(f.manager->isRedirectInProgress());
  EXPECT_TRUE(f.disabled("KnownFolderRedirectionToggleButton"));
  EXPECT_TRUE(f.disabled("KnownFolderRedirectionSaveButton"));
  EXPECT_TRUE(f.content().find("KnownFolderRedirectionProgressRow"));

  // Closed and reopened while the request is pending: the progress shows again.
  f.manager->windowController()->close();
  // Reopening builds a new view model while the preference is still off, so the claiming state and
  // the toggle shown as on come from the manager's own pending flag.
  f.manager->showKnownFolderRedirectionSetupWindow();
  EXPECT_EQ(f.manager->viewModel()->state(), State::claiming);
  EXPECT_EQ(f.content().find("KnownFolderRedirectionToggleButton")->props.at("state"), "on");

  // Claiming and redirected each report the volume as active, which gives the two true values
  // checked below; the request itself reported nothing.
  f.manager->folderSyncStateChanged(2, 0);
  f.manager->folderSyncStateChanged(3, 0);
  EXPECT_FALSE(f.manager->isRedirectInProgress());
  ASSERT_EQ(f.identifier(), "KnownFolderRedirectionSuccessWindow");
  EXPECT_EQ(f.manager->windowController()->level(), kpui::Window::kFloatingLevel);
  EXPECT_EQ(f.volumeFlags, (std::vector<bool>{true, true}));
  // The node is copied, since clicking its link closes the window it came from.
  const kpui::Node message = *f.content().find("KnownFolderRedirectionSuccessMessage");
  const std::string url = "file:///home/u/Kiv/Kiv%20Drive%20Redirected%20Folders/";
  EXPECT_EQ(message.props.at("url.0"), url);
  const std::string text = message.props.at("text");
  const auto at = text.find("Kiv Drive Redirected Folders");
  // The link range is written as begin-end with the end exclusive. The folder name has 28
  // characters, so a name found at offset 40 would give 40-68.
  EXPECT_EQ(message.props.at("link.0"), std::to_string(at) + "-" + std::to_string(at + 28));

  // The link reveals the folder and closes the window.
  message.actions.at("click")();
  EXPECT_EQ(f.revealed, std::vector<std::string>{url});
  EXPECT_EQ(f.identifier(), "");
  // REDIRECTED with no window open still shows the success window; Details opens the transfers.
  f.root.clear();
  f.manager->folderSyncStateChanged(3, 0);
  ASSERT_EQ(f.identifier(), "KnownFolderRedirectionSuccessWindow");
  EXPECT_FALSE(f.content().find("KnownFolderRedirectionSuccessMessage")->props.count("link.0"));
  f.press("KnownFolderRedirectionSuccessDetailsButton");
  EXPECT_EQ(f.transfersShown, 1);
  EXPECT_EQ(f.identifier(), "");
}

TEST(KnownFolderRedirectionManager, FailedRequestsRestoreTheToggleAndShowOneErrorWindow) {
  struct Case {
    const char* name;
    bool initial;
    std::function<std::optional<Result>(bool)> answer;
    std::string shown;
  };
  const std::string refusal = "Your admin turned this off";
  // Each case gives the starting position, the reply and the text expected in the error window.
  // Enabling shows the reply's own message if it has one and the default text otherwise; disabling
  // shows the disable text in both of its cases.
  const Case cases[] = {
      {"refused enable", false,
       [&](bool) {
         return Result{false, refusal};
       },
       refusal},
      {"refused enable, no message", false,
       [](bool) {
         return Result{false, std::nullopt};
       },
       Strings::errorDefault()},
      {"no link", false, [](bool) { return std::nullopt; }, Strings::errorDefault()},
      {"broken call", false, [](bool) -> std::optional<Result> { throw std::runtime_error("EPIPE"); },
       Strings::errorDefault()},
      // A failed disable never shows the sync application's message.
      {"refused disable", true,
       [&](bool) {
         return Result{false, refusal};
       },
       Strings::errorDisable()},
      {"broken disable", true, [](bool) -> std::optional<Result> { throw std::runtime_error("EPIPE"); },
       Strings::errorDisable()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f;
    f.preference = c.initial;
    f.answer = c.answer;
    f.manager->showKnownFolderRedirectionSetupWindow();
    // One press moves the toggle away from its starting position, so Save requests the opposite: a
    // case starting at false sends true.
    f.press("KnownFolderRedirectionToggleButton");
    f.press("KnownFolderRedirectionSaveButton");
    EXPECT_EQ(f.requests, std::vector<bool>{!c.initial});
    // The failure puts the toggle back and clears both flags, so a later attempt is not ignored as
    // a duplicate.
    EXPECT_EQ(f.manager->viewModel()->isKnownFolderRedirectionActive(), c.initial);
    EXPECT_EQ(f.manager->viewModel()->state(), State::error);
    EXPECT_FALSE(f.manager->isRedirectInProgress() || f.manager->isReleaseInProgress());
    EXPECT_EQ(f.identifier(), "KnownFolderRedirectionSetupWindow");  // the setup window stays
    EXPECT_EQ(f.errorText(), c.shown);
  }
}

TEST(KnownFolderRedirectionManager, ReportedErrorsAvailabilityAndTheExternalDrive) {
  ManagerFixture f;
  f.preference = true;
  f.manager->showKnownFolderRedirectionSetupWindow();
  f.press("KnownFolderRedirectionToggleButton");
  f.press("KnownFolderRedirectionSaveButton");
  EXPECT_EQ(f.manager->viewModel()->state(), State::releasing);
  EXPECT_EQ(f.content().find("KnownFolderRedirectionProgressMessage")->props.at("text"),
            Strings::stoppingMessage());

  // Errors: code 0 shows nothing, 1 the migration text, others the default; one window at a time.
  f.manager->folderSyncStateChanged(4, 0);
  EXPECT_FALSE(f.manager->errorWindowController());
  EXPECT_TRUE(f.manager->viewModel()->isKnownFolderRedirectionActive());
  f.manager->folderSyncStateChanged(4, 1);
  EXPECT_EQ(f.errorText(), "Migration was interrupted. Please try again.");
  // The shared_ptr keeps the first error window alive after the manager replaces it, so its
  // visibility can still be checked.
  const auto first = f.manager->errorWindowController();
  f.manager->folderSyncStateChanged(4, 7);
  EXPECT_EQ(f.errorText(), Strings::errorDefault());
  EXPECT_FALSE(first->isVisible());
  f.manager->errorWindowController()
      ->content()
      .find("KnownFolderRedirectionErrorCloseButton")
      ->actions.at("click")();
  EXPECT_FALSE(f.manager->errorWindowController());

  // A disable completes with AVAILABLE: the setup window closes.
  f.press("KnownFolderRedirectionToggleButton");
  f.press("KnownFolderRedirectionSaveButton");
  EXPECT_TRUE(f.manager->isReleaseInProgress());
  f.manager->folderSyncStateChanged(1, 0);
  EXPECT_FALSE(f.manager->isReleaseInProgress());
  EXPECT_EQ(f.identifier(), "");
  // The three error reports before this added no value, so the single false comes from the
  // AVAILABLE report.
  EXPECT_EQ(f.volumeFlags, std::vector<bool>{false});
  f.manager->folderSyncStateChanged(17, 0);  // unknown: nothing changes
  EXPECT_EQ(f.volumeFlags, std::vector<bool>{false});

  // With the drive on an external volume the setup is unavailable, whatever the preference says.
  f.external = true;
  f.manager->showKnownFolderRedirectionSetupWindow();
  EXPECT_EQ(f.manager->viewModel()->state(), State::unavailable);
  EXPECT_EQ(f.content().find("KnownFolderRedirectionToggleButton")->props.at("state"), "off");
  EXPECT_TRUE(f.disabled("KnownFolderRedirectionToggleButton"));
  EXPECT_TRUE(f.disabled("KnownFolderRedirectionSaveButton"));
  EXPECT_TRUE(f.content().find("KnownFolderRedirectionExternalDriveErrorBanner"));
  // Cancel closes the window.
  f.press("KnownFolderRedirectionCancelButton");
  EXPECT_EQ(f.identifier(), "");
}

TEST(KnownFolderRedirectionStrings, InsertedPathsNeverBecomeMarkup) {
  // The path contains the same tags the message template uses. If it were inserted before the
  // markup is parsed, its tags would vanish from the text and add spans of their own.
  const std::string path = "/Users/u/<link>evil</link> & <b>bold</b>";
  const auto url = fileURLForPath(path, true);
  const LinkString shown = LUMUIHelper::linkString(Strings::preservedContentMessage(path), {{"link", url}});
  EXPECT_EQ(shown.text,
            "Review your archived files\n\nFiles from your Desktop and Documents folders that could not be "
            "synced to Kiv have been archived at:\n" +
                path);
  // Exactly two spans, the bold heading and the link around the whole path, show that the tags
  // inside the path stayed plain text.
  ASSERT_EQ(shown.spans.size(), 2u);
  EXPECT_EQ(shown.spans[0].style, LinkString::Style::bold);
  EXPECT_EQ(shown.text.substr(shown.spans[0].begin, shown.spans[0].end - shown.spans[0].begin),
            "Review your archived files");
  EXPECT_EQ(shown.spans[1].style, LinkString::Style::link);
  EXPECT_EQ(shown.text.substr(shown.spans[1].begin, shown.spans[1].end - shown.spans[1].begin), path);
  EXPECT_EQ(shown.spans[1].url, *url);
  // Decoding the URL has to return the same path, without the trailing slash that marks it as a
  // directory.
  EXPECT_EQ(pathForFileURL(*url), path);
}

TEST(KnownFolderRedirectionStrings, FileUrlsOfPaths) {
  // A literal percent sign becomes %25; left as it is, the characters after it could be read as an
  // escape when decoding.
  EXPECT_EQ(fileURLForPath("/a b/c%d", false), "file:///a%20b/c%25d");
  // The root already ends in a slash, so marking it as a directory adds no second one.
  EXPECT_EQ(fileURLForPath("/", true), "file:///");
  EXPECT_EQ(fileURLForPath("relative", true), std::nullopt);
  EXPECT_EQ(pathForFileURL("file:///a%20b/c/"), "/a b/c");
  // Another scheme, a foreign host and an encoded NUL are rejected with nullopt. A NUL would cut
  // the path short wherever it is passed on as a C string.
  EXPECT_EQ(pathForFileURL("https://host/a"), std::nullopt);
  EXPECT_EQ(pathForFileURL("file://other/a"), std::nullopt);
  EXPECT_EQ(pathForFileURL("file:///a%00b"), std::nullopt);
}

}  // namespace
}  // namespace kiv::ui
