// The one way the extension looks a user-visible text up: the main bundle's default string table
// with the English text as key, so that an untranslated key is itself the text shown.
#pragma once

#include <string>
#include <string_view>

namespace kiv::extension {

// The translation of `key`, or the key itself. `comment` tells translators when the text is shown
// and what each placeholder stands for; it is not looked up.
std::string localizedText(std::string_view key, std::string_view comment);

}  // namespace kiv::extension
