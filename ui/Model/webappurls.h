// Addresses of the web application, what the log may show of an address, and opening an address
// in the user's browser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::uiipc {
class UIToSyncClient;
}

namespace kiv::ui {

class SyncAppLink;
template <class Client>
class LockedClient;
using UIToSyncConnection = LockedClient<uiipc::UIToSyncClient>;

// The web application's root address, used while the sync application cannot be asked.
inline constexpr char kDefaultWebappUrl[] = "https://www.kiv.com/";

struct WebAppConfig {
  // The web application's base address as the sync application gives it, asked through `client`
  // (the caller's application's, nullptr without a link) on the first read and kept for the life
  // of the process. While there is no link or the call fails, the built-in address, which is not
  // kept: a later read asks again. Blocks on the call; any thread.
  static std::string kivWebappUrl(const std::shared_ptr<UIToSyncConnection>& client);
};

// Whether an address from the sync application or a page may go to the browser: a web address
// ("https", "http") or a mail address ("mailto"), the scheme compared ignoring case. Any other
// scheme would start whatever program the desktop registered for it.
bool isBrowserURL(std::string_view url);

struct OpenInSystemBrowser {
  // Where a browser that could not be opened is reported: the link of the caller's application
  // (none: nowhere).
  std::weak_ptr<SyncAppLink> link;

  // Opens the address in the default browser; an address isBrowserURL refuses is not opened and
  // counts as one the browser could not open. When the browser cannot be opened, tells the sync
  // application through `link` what it was opened for (`actionType`, an OpenUrlActionType value
  // or a prompt button's) with handleOpeningUrlFailure. Never throws.
  void openUrl(const std::string& url, std::int32_t actionType) const;
  // The same, reporting through `client` (nullptr: no link).
  static void openUrl(const std::string& url, std::int32_t actionType,
                      const std::shared_ptr<UIToSyncConnection>& client);
};

// The address as the log may show it: the value of every sign-in or secret query item ("code",
// "state", code challenges and verifiers, tokens, client secrets, passwords; names compared
// ignoring case) longer than 3 characters becomes "---" and its last 4 characters; every other
// part stays as written. "[invalid_url]" when the text is not a URL.
std::string sanitizeURL(std::string_view url);

}  // namespace kiv::ui
