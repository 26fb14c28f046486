/*
 * Builds an image node that names its file only if that exists.
 */
#include "ui/Views/animatedimageview.h"

#include <filesystem>

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

kpui::Node animatedImageView(const std::string& imagePath) {
  kpui::Node node(kpui::kind::kImage, {});
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  if (!imagePath.empty() && std::filesystem::is_regular_file(imagePath, ec)) {
    node.prop("path", imagePath).prop("animated", "true");
  }
  return node;
}

}  // namespace kiv::ui
