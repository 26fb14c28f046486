// The share dialog's side of the stand-in: the share prompt that `ctl share` sends and the
// dialog's reports, picked out of the recorded UIToSync calls for `ctl dump`.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::peers::cloud {

// The showPrompt arguments of `share ITEM-ID ITEM-TYPE ACTION TOKEN EXPIRY-S`: the share prompt
// with the data keys the menu-bar application reads. The token is the caller's: the stand-in
// has none of its own. Throws std::invalid_argument for a wrong count or an expiry that is no
// 32-bit number.
nlohmann::json sharePromptArgs(const std::vector<std::string>& operands);

// {"failures": [the arguments of each reportShareDialogFailure], "emails": [those of each
// emailSharedLink]}, in the order received.
nlohmann::json shareReports(const std::vector<nlohmann::json>& calls);

}  // namespace kiv::peers::cloud
