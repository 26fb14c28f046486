/*
 * Stores the domain and cache path given at construction and returns them by value; the domain's
 * ownership is shared with callers.
 */
#include "tarnel/runtime/apparams.h"

namespace kiv {

AppParamsImpl::AppParamsImpl(std::shared_ptr<FpeDomainBase> fpeDomain, boost::filesystem::path cachePath)
    : fpeDomain_(std::move(fpeDomain)), cachePath_(std::move(cachePath)) {}

std::shared_ptr<FpeDomainBase> AppParamsImpl::getFpeDomain() const {
  return fpeDomain_;
}

boost::filesystem::path AppParamsImpl::getCachePath() const {
  return cachePath_;
}

}  // namespace kiv
