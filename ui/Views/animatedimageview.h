// A still or animated picture from a file: animated when the file is an animated image (the
// headless layer shows its first frame); an empty image view when the file cannot be read.
#pragma once

#include <string>

#include "platform/ui/core/node.h"

namespace kiv::ui {

kiv::platform::ui::Node animatedImageView(const std::string& imagePath);

}  // namespace kiv::ui
