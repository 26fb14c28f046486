// Overrides of tunables from the config.plist in the application-group container, which testers
// and support staff edit to change a program's behaviour without a new build.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/plist.h"

namespace kiv {

// The application group whose container holds config.plist.
inline constexpr const char* kOverridesApplicationGroupId = "Q5RT8N2VXL.k";

class OverrideParam {
 public:
  virtual ~OverrideParam() = default;
  virtual const std::string& key() const = 0;
  // Takes the stored value when it converts to the parameter's type; anything else leaves it
  // untouched and is logged as a warning.
  virtual void applyObject(const kp::Value& value) = 0;
};

// A property-list value as the logs show it: texts bare, numbers in decimal, true as 1.
std::string describeValue(const kp::Value& value);

namespace overrides_detail {

// The value as a number of the type, when it is one exactly: an integer in the type's range, or
// a real with no fraction in it. Booleans are not numbers here.
std::optional<std::int64_t> exactInteger(const kp::Value& value, std::int64_t min, std::int64_t max);
// Logs "Can't convert <value> to <type>" at warning level.
void warnUnconverted(const kp::Value& value, std::string_view typeName);

template <class T>
struct Converter;
template <>
struct Converter<bool> {
  static constexpr std::string_view name = "Bool";
  static std::optional<bool> convert(const kp::Value& v) {
    const bool* b = v.get<bool>();
    return b ? std::optional<bool>(*b) : std::nullopt;
  }
};
template <>
struct Converter<std::string> {
  static constexpr std::string_view name = "String";
  static std::optional<std::string> convert(const kp::Value& v) {
    const std::string* s = v.get<std::string>();
    return s ? std::optional<std::string>(*s) : std::nullopt;
  }
};
template <>
struct Converter<std::int32_t> {
  static constexpr std::string_view name = "Int32";
  static std::optional<std::int32_t> convert(const kp::Value& v) {
    const auto n = exactInteger(v, INT32_MIN, INT32_MAX);
    return n ? std::optional<std::int32_t>(static_cast<std::int32_t>(*n)) : std::nullopt;
  }
};
template <>
struct Converter<std::int64_t> {
  static constexpr std::string_view name = "Int";
  static std::optional<std::int64_t> convert(const kp::Value& v) {
    return exactInteger(v, INT64_MIN, INT64_MAX);
  }
};
template <>
struct Converter<double> {
  static constexpr std::string_view name = "Double";
  static std::optional<double> convert(const kp::Value& v) {
    if (const double* d = v.get<double>()) {
      return *d;
    }
    const std::int64_t* n = v.get<std::int64_t>();
    return n ? std::optional<double>(static_cast<double>(*n)) : std::nullopt;
  }
};

}  // namespace overrides_detail

// T is bool, std::int32_t, std::int64_t, double or std::string: the property-list kinds a tunable
// has.
template <class T>
class GenericOverrideParam : public OverrideParam {
 public:
  GenericOverrideParam(std::string key, std::function<void(const T&)> setter)
      : key_(std::move(key)), setter_(std::move(setter)) {}
  const std::string& key() const override { return key_; }
  void applyObject(const kp::Value& value) override {
    using Conv = overrides_detail::Converter<T>;
    if (const std::optional<T> typed = Conv::convert(value)) {
      setter_(*typed);
    } else {
      overrides_detail::warnUnconverted(value, Conv::name);
    }
  }

 private:
  std::string key_;
  std::function<void(const T&)> setter_;
};

// Reads config.plist of the group container (again on every call) and applies each parameter
// whose key it holds, in the order given. Without a container or a readable dictionary file
// nothing is applied and nothing is logged.
void applyOverridesFromSandboxedPlist(const std::vector<OverrideParam*>& overrides);

}  // namespace kiv
