// Overrides of tunables from the config.plist in the application-group container, which testers
// and support staff edit to change a program's behaviour without a new build.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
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
  // Takes the stored value when it has the parameter's type; anything else leaves it untouched.
  virtual void applyObject(const kp::Value& value) = 0;
};

// T is bool, std::int64_t, double or std::string: the property-list kinds a tunable has.
template <class T>
class GenericOverrideParam : public OverrideParam {
 public:
  GenericOverrideParam(std::string key, std::function<void(const T&)> setter)
      : key_(std::move(key)), setter_(std::move(setter)) {}
  const std::string& key() const override { return key_; }
  void applyObject(const kp::Value& value) override {
    if (const T* typed = value.get<T>()) {
      setter_(*typed);
    }
  }

 private:
  std::string key_;
  std::function<void(const T&)> setter_;
};

// Reads config.plist of the group container (again on every call) and applies each parameter
// whose key it holds. Without a container or a readable file nothing is applied.
void applyOverridesFromSandboxedPlist(const std::vector<OverrideParam*>& overrides);

}  // namespace kiv
