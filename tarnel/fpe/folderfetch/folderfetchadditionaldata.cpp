/*
 * Turns a fetch's initiator and options into log text; the text for the whole record embeds the
 * text for its initiator.
 */
#include "tarnel/fpe/folderfetch/folderfetchadditionaldata.h"

namespace kiv::fmt {

std::string log(const FolderFetchInitiatorProcess& initiator) {
  return "name: " + initiator.name +
         ", pid: " + (initiator.pid ? " " + std::to_string(*initiator.pid) : "--");
}

std::string log(const FolderFetchAdditionalData& data) {
  return "initiatorProcess: " + log(data.initiatorProcess) +
         ", shouldPrefetch: " + (data.shouldPrefetch ? "1" : "0");
}

}  // namespace kiv::fmt
