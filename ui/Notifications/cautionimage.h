// The caution image that access-policy notifications carry: a small drawn warning sign as PNG.
#pragma once

#include <string>

namespace kiv::ui {

// The PNG bytes of the image; the same on every call.
std::string cautionImagePng();

}  // namespace kiv::ui
