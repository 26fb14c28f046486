// The run parameters chosen at start-up that the applications read: the File Provider
// domain and the cache folder.
#pragma once

#include <boost/filesystem/path.hpp>
#include <memory>

#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class FpeDomainBase;

class AppParams : private NonCopyable {
 public:
  virtual ~AppParams() = default;
  virtual std::shared_ptr<FpeDomainBase> getFpeDomain() const = 0;
  virtual boost::filesystem::path getCachePath() const = 0;
};

class AppParamsImpl : public AppParams {
 public:
  AppParamsImpl(std::shared_ptr<FpeDomainBase> fpeDomain, boost::filesystem::path cachePath);
  std::shared_ptr<FpeDomainBase> getFpeDomain() const override;
  boost::filesystem::path getCachePath() const override;

 private:
  std::shared_ptr<FpeDomainBase> fpeDomain_;
  boost::filesystem::path cachePath_;
};

}  // namespace kiv
