/*
 * Applies stored settings to a caller's parameters and supplies the helpers that their typed
 * conversion relies on. applyOverridesFromSandboxedPlist reads the file and passes each matching
 * value to its parameter, whose converter may call exactInteger and, on a mismatch,
 * warnUnconverted. describeValue renders the rejected value for that warning, calling itself for
 * nested arrays and dictionaries.
 */
#include "shared/mac/overrides.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "platform/foundation/paths.h"
#include "shared/logging/lumlog.h"

namespace kiv {

std::string describeValue(const kp::Value& value) {
  if (const std::string* s = value.get<std::string>()) {
    return *s;
  }
  if (const bool* b = value.get<bool>()) {
    return *b ? "1" : "0";
  }
  if (const std::int64_t* n = value.get<std::int64_t>()) {
    return std::to_string(*n);
  }
  if (const double* d = value.get<double>()) {
    char text[64];
    // Seventeen significant digits tell any two doubles apart: 3.5 prints as 3.5, but 1e300 as
    // 1.0000000000000001e+300.
    std::snprintf(text, sizeof text, "%.17g", *d);
    return text;
  }
  if (const kp::Array* a = value.get<kp::Array>()) {
    std::string out = "(";
    for (std::size_t i = 0; i < a->size(); ++i) {
      out += (i ? ", " : "") + describeValue((*a)[i]);
    }
    return out + ")";
  }
  if (const kp::Dict* d = value.get<kp::Dict>()) {
    std::string out = "{";
    for (const auto& [k, v] : *d) {
      out += k + " = " + describeValue(v) + "; ";
    }
    return out + "}";
  }
  if (const kp::Data* data = value.get<kp::Data>()) {
    // Only the byte count is shown, so binary content stays out of the logs.
    return "{length = " + std::to_string(data->bytes.size()) + "}";
  }
  if (const kp::Date* date = value.get<kp::Date>()) {
    return describeValue(kp::Value(date->secondsSinceReferenceDate));
  }
  return "(null)";
}

namespace overrides_detail {

std::optional<std::int64_t> exactInteger(const kp::Value& value, std::int64_t min, std::int64_t max) {
  if (const std::int64_t* n = value.get<std::int64_t>()) {
    if (*n >= min && *n <= max) {
      return *n;
    }
    return std::nullopt;
  }
  if (const double* d = value.get<double>()) {
    // Reals in [-2^63, 2^63) convert to 64 bits without loss when they have no fraction.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // The upper bound is strict because 2^63 itself does not fit, and converting a real outside
    // the range is undefined behaviour. So 7.0 gives 7, while 3.5 and 1e300 give nothing.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -kTwoTo63 && *d < kTwoTo63) {
      const auto n = static_cast<std::int64_t>(*d);
      if (n >= min && n <= max) {
        return n;
      }
    }
  }
  return std::nullopt;
}

void warnUnconverted(const kp::Value& value, std::string_view typeName) {
  LUM_LOG_WARNING << "Can't convert " << describeValue(value) << " to " << typeName;
}

}  // namespace overrides_detail

void applyOverridesFromSandboxedPlist(const std::vector<OverrideParam*>& overrides) {
  std::filesystem::path file;
  try {
    file = kp::groupContainer(kOverridesApplicationGroupId) / "config.plist";
  } catch (const std::exception&) {
    return;
  }
  const auto stored = kp::readPlist(file);
  if (!stored) {
    return;
  }
  // Walking the parameters rather than the file means stored keys that no parameter claims are
  // ignored without a warning.
  for (OverrideParam* param : overrides) {
    auto it = stored->find(param->key());
    if (it != stored->end()) {
      param->applyObject(it->second);
    }
  }
}

}  // namespace kiv
