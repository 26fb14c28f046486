/*
 * Turns the operands of a share command into the arguments of a prompt, and picks the share
 * dialog's failures and e-mails out of recorded calls, with no state kept between calls.
 */
#include "testing/syncpeer/uishare.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "sync_ui_enums.h"

namespace kiv::peers::cloud {

nlohmann::json sharePromptArgs(const std::vector<std::string>& operands) {
  if (operands.size() != 5) {
    throw std::invalid_argument("share takes ITEM-ID ITEM-TYPE ACTION TOKEN EXPIRY-S");
  }
  std::size_t used = 0;
  long long expiry = 0;
  try {
    expiry = std::stoll(operands[4], &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The whole operand must be used up: "12x" parses as 12 with 2 of 3 characters used and is
  // refused. The wider long long lets 2147483648 parse and then fail the range check.
  if (used != operands[4].size() || expiry < std::numeric_limits<std::int32_t>::min() ||
      expiry > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("the expiry is a number of seconds");
  }
  // The expiry goes out as the text given; the parsed number serves only the check.
  return {{"promptType", static_cast<int>(uiipc::PromptType::SHARE)},
          {"data",
           {{"unique_item_id", operands[0]},
            {"item_type", operands[1]},
            {"action", operands[2]},
            {"token", operands[3]},
            {"token_expiry_in_s", operands[4]}}}};
}

nlohmann::json shareReports(const std::vector<nlohmann::json>& calls) {
  auto failures = nlohmann::json::array();
  auto emails = nlohmann::json::array();
  for (const auto& call : calls) {
    const std::string method = call.value("method", "");
    if (method == "reportShareDialogFailure" && call.contains("args")) {
      failures.push_back(call["args"]);
    } else if (method == "emailSharedLink" && call.contains("args")) {
      emails.push_back(call["args"]);
    }
  }
  return {{"failures", failures}, {"emails", emails}};
}

}  // namespace kiv::peers::cloud
