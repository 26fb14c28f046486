/*
 * Picks the video file for the user's language and builds the node that shows it. The resolver
 * only composes a path and does not check that the file exists; videoPlayerView() does that and
 * gives an empty box when it finds no regular file.
 */
#include "ui/Views/videoplayerview.h"

#include <filesystem>

#include "platform/foundation/bundle.h"
#include "shared/logging/lumlog.h"

namespace kiv::ui {

namespace fs = std::filesystem;
namespace kpui = kiv::platform::ui;

kpui::Node videoPlayerView(const std::string& videoPath) {
  std::error_code ec;
  // With the error code passed in, a failed lookup counts as no file instead of throwing.
  if (videoPath.empty() || !fs::is_regular_file(videoPath, ec)) {
    return kpui::Node(kpui::kind::kBox, {});
  }
  const std::string poster = fs::path(videoPath).replace_extension(".png").string();
  return kpui::Node(kpui::kind::kVideo, {})
      .prop("path", videoPath)
      .prop("poster", fs::is_regular_file(poster, ec) ? poster : "")
      .prop("muted", "true")
      .prop("loops", "true")
      .prop("gravity", "aspectFill");
}

std::optional<std::string> resolveLocalizedVideoPath(const std::string& baseFileName,
                                                     const std::string& resourcePath) {
  const auto languages = kp::userPreferredLanguages();
  std::string code = languages.empty() ? "en" : languages.front();
  // Cuts off the region: "ja-JP" and "ja_JP" both give "ja". Without a separator the search gives
  // npos, and the whole code is kept.
  code = code.substr(0, code.find_first_of("-_"));
  const std::string file = baseFileName + (code == "ja" ? "_ja" : "_en") + ".mp4";
  auto bundle = kp::Bundle::main();
  if (!bundle) {
    LUM_LOG_ERROR << "Failed to resolve video path for " << baseFileName
                  << ": Bundle.main.resourceURL is nil";
    return std::nullopt;
  }
  return (bundle->path() / "Contents" / "Resources" / resourcePath / file).string();
}

kpui::Node localizedVideoPlayerView(const std::string& baseFileName, const std::string& resourcePath) {
  auto path = resolveLocalizedVideoPath(baseFileName, resourcePath);
  return path ? videoPlayerView(*path) : kpui::Node(kpui::kind::kBox, {});
}

}  // namespace kiv::ui
