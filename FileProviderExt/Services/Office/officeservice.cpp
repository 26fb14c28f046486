/*
 * Builds the properties an office suite receives for one document. The service converts its own
 * item identifier to an inode number, asks the sync application through ajaxMapFile and translates
 * the answer into a dictionary. An unusable identifier, an absent IPC manager or a failed call
 * leads to the failure dictionary, so these cases still produce a reply.
 */
#include "FileProviderExt/Services/Office/officeservice.h"

#include <cstdint>

#include "FileProviderExt/IWorkUtils/collablogtext.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/ipcmanager.h"

namespace kiv::extension {

namespace {

// Copies by length, so zero bytes inside a checksum are kept.
kp::Data bytes(const std::string& text) {
  return kp::Data{std::vector<std::uint8_t>(text.begin(), text.end())};
}

}  // namespace

kp::Dict coauthoringProperties(const AjaxMapFileResponse& response) {
  kp::Dict properties;
  // A single data byte, not a boolean. Status 0 gives 1 and any other status, such as 3, gives 0,
  // while the identifiers below are still filled in.
  properties["supportsCoauth"] = kp::Data{{static_cast<std::uint8_t>(response.statusCode == 0 ? 1 : 0)}};
  properties["syncClientId"] = response.syncClientId;
  properties["sessionId"] = response.sessionId;
  // __isset tells a field that was not sent from one sent empty; the former gets no key at all.
  if (response.__isset.wopiUrl) {
    properties["wopiSrc"] = response.wopiUrl;
  }
  if (response.__isset.checksum) {
    properties["hash"] = bytes(response.checksum);
  }
  if (response.__isset.checksumAlgorithm) {
    properties["hashAlgorithm"] = response.checksumAlgorithm;
  }
  if (response.__isset.wopiUserId) {
    properties["wopiUserId"] = response.wopiUserId;
  }
  if (response.__isset.wopiServiceId) {
    properties["wopiServiceId"] = response.wopiServiceId;
  }
  return properties;
}

kp::Dict coauthoringFailureProperties() {
  return kp::Dict{{"supportsCoauth", kp::Data{{0}}}};
}

kp::Dict OfficeService::properties(const std::optional<std::string>& atItem) {
  KIVFP_LOG_INFO << "retrieveProperties atItem: " << atItem.value_or("nil");
  const auto inode = FpeUtils::convertItemIdtoInodeId(itemIdentifier_);
  // The call takes a signed 64-bit number, so a larger inode would turn negative in the cast.
  if (!inode || *inode > static_cast<std::uint64_t>(INT64_MAX)) {
    KIVFP_LOG_ERROR << "Invalid item identifier: " << itemIdentifier_;
    return coauthoringFailureProperties();
  }
  AjaxMapFileResponse response;
  try {
    if (!ipcManager_) {
      throw FpeError::serverUnreachable();
    }
    const auto client = ipcManager_->queue().syncValue([&] { return ipcManager_->getFpeToEngineClient(); });
    client->ajaxMapFile(response, static_cast<std::int64_t>(*inode));
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Error: " << e.what();
    return coauthoringFailureProperties();
  }
  // The response goes through the describing function because its session and user identifiers
  // must not appear whole in the log.
  KIVFP_LOG_INFO << "retrieveProperties response: " << describeAjaxMapFileResponse(response);
  return coauthoringProperties(response);
}

}  // namespace kiv::extension
