/*
 * Filters errors and forwards metrics to Tarnel over the TarnelIPC the caller passes in. The
 * exception_ptr overload unwraps the error and hands an FpeError to the typed overload, which
 * checks domain and code before reading the user info and sending. The thumbnail metric takes no
 * error and fills its own MetricInfo. No state is kept between calls.
 */
#include "FileProviderExt/metrics.h"

#include "FileProviderExt/fpelog.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

// A missing key gives nullopt, so the caller decides what stands in for it.
std::optional<std::string> userInfoValue(const FpeError& error, const char* key) {
  const auto it = error.userInfo().find(key);
  return it == error.userInfo().end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace

void Metrics::sendNoSuchItemMetricIfNeeded(TarnelIPC& tarnelIpc, const std::exception_ptr& error) {
  try {
    // Rethrowing is how the type behind an exception_ptr is recovered; an error of another type
    // ends in the empty handler below and sends nothing.
    std::rethrow_exception(error);
  } catch (const FpeError& e) {
    sendNoSuchItemMetricIfNeeded(tarnelIpc, e);
  } catch (...) {
  }
}

void Metrics::sendNoSuchItemMetricIfNeeded(TarnelIPC& tarnelIpc, const FpeError& error) {
  // Both must match, because an error code has meaning only within its domain.
  if (error.domain() != fp::kFileProviderErrorDomain || error.code() != fp::code::kNoSuchItem) {
    return;
  }
  sendNoSuchItemMetricWithFailureReason(tarnelIpc, userInfoValue(error, kFailureReasonKey),
                                        userInfoValue(error, kModuleNameKey));
}

void Metrics::sendNoSuchItemMetricWithFailureReason(TarnelIPC& tarnelIpc,
                                                    const std::optional<std::string>& failureReason,
                                                    const std::optional<std::string>& moduleName) {
  try {
    tarnelIpc.sendMetricForNoSuchItemWithFailureReason(failureReason.value_or(""), moduleName.value_or(""));
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Error sending metric FPE_NO_SUCH_ITEM to Tarnel: " << e.what();
  }
}

void Metrics::sendThumbnailResponseForNoSuchRequestIDMetric(TarnelIPC& tarnelIpc,
                                                            const std::string& moduleName, int64_t inodeID,
                                                            const std::string& path, int32_t itemType) {
  MetricInfo info;
  // The generated Thrift setters also raise the __isset flag of an optional field; a plain
  // assignment would leave such a field out of the message.
  info.__set_metricName("FPE_THUMBNAIL_FETCHED_NO_SUCH_REQUEST_ID");
  info.__set_moduleName(moduleName);
  info.__set_itemPath(path);
  info.__set_inodeId(inodeID);
  info.__set_itemType(static_cast<ItemType::type>(itemType));
  info.__set_metricValue(0);
  try {
    tarnelIpc.sendMetric(info);
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Error sending metric FPE_THUMBNAIL_FETCHED_NO_SUCH_REQUEST_ID to Tarnel: "
                    << e.what();
  }
}

}  // namespace kiv::extension
