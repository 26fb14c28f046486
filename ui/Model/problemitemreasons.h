// The texts and help links that the problem-items windows show for the first reason of a problem
// item: one table for the newer window and one for the legacy window, each built once, localized
// and filled with the product's names at that moment.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kiv::ui {

// The help site unless the settings name another.
inline constexpr char kDefaultHelpSiteBaseURL[] = "https://support.kiv.com";

// One finished reason text (localized and filled) with its help link.
struct ItemStatusFSSpecificReasonDetail {
  std::string desc;
  std::string url;
};

struct ItemStatusReasonDetail {
  ItemStatusFSSpecificReasonDetail standard;
};

struct ItemStatusLegacyFSSpecificReasonDetail {
  std::string desc;
  std::string url;
};

// The legacy window reads `standard` only; the two variants say what the reason means on the cloud
// side and on the local file system where the two differ.
struct ItemStatusLegacyReasonDetail {
  ItemStatusLegacyFSSpecificReasonDetail standard;
  std::optional<ItemStatusLegacyFSSpecificReasonDetail> kivFS;
  std::optional<ItemStatusLegacyFSSpecificReasonDetail> localFS;
};

// What the texts and links are made from.
struct ReasonTableNames {
  std::string appDisplayName;
  std::string companyName;
  std::string websiteName;
  // Scheme and host of the help site, without a trailing slash.
  std::string helpSiteBaseURL;
  // The web application's account-upgrade page.
  std::string accountUpgradeURL;
};

using ItemStatusReasons = std::map<std::int32_t, ItemStatusReasonDetail>;
using ItemStatusLegacyReasons = std::map<std::int32_t, ItemStatusLegacyReasonDetail>;

// Every reason from 1 to 78 but 75.
ItemStatusReasons makeItemStatusReasons(const ReasonTableNames& names);
// The same rows but 28 and 31, seven of them worded for the older window.
ItemStatusLegacyReasons makeItemStatusLegacyReasons(const ReasonTableNames& names);

}  // namespace kiv::ui
