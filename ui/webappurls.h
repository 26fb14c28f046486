// Addresses of the web application and what the log may show of an address.
#pragma once

#include <string>
#include <string_view>

namespace kiv::ui {

// The address as the log may show it: the value of every sign-in or secret query item ("code",
// "state", code challenges and verifiers, tokens, client secrets, passwords; names compared
// ignoring case) longer than 3 characters becomes "---" and its last 4 characters; every other
// part stays as written. "[invalid_url]" when the text is not a URL.
std::string sanitizeURL(std::string_view url);

}  // namespace kiv::ui
