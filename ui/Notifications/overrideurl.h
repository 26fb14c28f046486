// The check of an address that prompt data asks us to use in place of the service's own.
#pragma once

#include <optional>
#include <string>

namespace kiv::ui {

// The text unchanged when its scheme is exactly "https" and its host exactly "127.0.0.1"
// (port, path and query are not looked at); otherwise nothing, logged at error level unless the
// text is missing or no URL at all.
std::optional<std::string> validateOverrideURL(const std::optional<std::string>& urlString);

}  // namespace kiv::ui
