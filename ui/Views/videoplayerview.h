// Muted looping videos in the onboarding and sign-in windows. This view layer shows a video as
// its poster: the still image beside it (same name, ".png").
#pragma once

#include <optional>
#include <string>

#include "platform/ui/core/node.h"

namespace kiv::ui {

// The video at the path, muted, looping and filling its frame; an empty view when no file is
// there.
kiv::platform::ui::Node videoPlayerView(const std::string& videoPath);

// `baseFileName` + "_ja.mp4" for a Japanese user language, else + "_en.mp4", in the folder
// `resourcePath` of the application's resources; nothing when the bundle has no resources.
std::optional<std::string> resolveLocalizedVideoPath(const std::string& baseFileName,
                                                     const std::string& resourcePath);
// The localized video, or an empty view when it cannot be resolved.
kiv::platform::ui::Node localizedVideoPlayerView(const std::string& baseFileName,
                                                 const std::string& resourcePath);

}  // namespace kiv::ui
