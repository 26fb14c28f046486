/*
 * Checks which localized video is chosen and what node is made from it, using a temporary bundle
 * that holds only the Japanese video and its poster. The bundle's place and the user's language
 * are given through environment variables.
 */
#include "ui/Views/videoplayerview.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/support/testsupport.h"

namespace kiv::ui {
namespace {

namespace fs = std::filesystem;

TEST(VideoPlayerViewTest, LocalizedVideoShowsItsPosterOrNothing) {
  kiv::test::TempDir bundle;
  const fs::path videos = bundle.path() / "Contents/Resources/Videos";
  fs::create_directories(videos);
  std::ofstream(videos / "intro_ja.mp4") << "v";
  std::ofstream(videos / "intro_ja.png") << "p";
  kiv::test::ScopedEnv mainBundle("KIV_MAIN_BUNDLE", bundle.path().string());
  // In the usual locale order LC_ALL and LC_MESSAGES come before LANG, so values from the machine
  // running the test could hide the language set below.
  kiv::test::ScopedEnv all("LC_ALL", "");
  kiv::test::ScopedEnv messages("LC_MESSAGES", "");

  const std::pair<const char*, const char*> languages[] = {
      {"ja_JP.UTF-8", "intro_ja.mp4"}, {"de_DE.UTF-8", "intro_en.mp4"}, {"", "intro_en.mp4"}};
  for (const auto& [lang, file] : languages) {
    kiv::test::ScopedEnv env("LANG", lang);
    // Only the path is compared: intro_en.mp4 does not exist, yet it is still the expected answer.
    EXPECT_EQ(resolveLocalizedVideoPath("intro", "Videos"), (videos / file).string()) << lang;
  }

  kiv::test::ScopedEnv env("LANG", "ja_JP.UTF-8");
  const auto shown = localizedVideoPlayerView("intro", "Videos");
  EXPECT_EQ(shown.kind, "Video");
  EXPECT_EQ(shown.props.at("poster"), (videos / "intro_ja.png").string());
  EXPECT_EQ(shown.props.at("muted"), "true");
  EXPECT_EQ(shown.props.at("loops"), "true");
  // A missing file: an empty view, nothing to play.
  EXPECT_EQ(videoPlayerView((videos / "intro_en.mp4").string()).kind, "Box");
}

}  // namespace
}  // namespace kiv::ui
