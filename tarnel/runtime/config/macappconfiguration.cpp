#include "tarnel/runtime/config/macappconfiguration.h"

#include <cmath>
#include <limits>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/plist.h"

namespace kiv {

struct MacAppConfiguration::Snapshot {
  platform::Dict dict;
};

namespace {

const platform::Value& getValueAtKey(const platform::Dict& dict, NativeStringView key) {
  const auto it = dict.find(key);
  if (it == dict.end()) {
    KIV_THROW(InvalidKeyException() << exceptionExceptionMessage(std::string(key)));
  }
  return it->second;
}

[[noreturn]] void throwUnexpectedType(NativeStringView key) {
  KIV_THROW(UnexpectedValueTypeException() << exceptionExceptionMessage(std::string(key)));
}

std::uint64_t numberAsUnsigned(const platform::Value& value) {
  if (const bool* b = value.get<bool>()) {
    return *b ? 1 : 0;
  }
  if (const std::int64_t* i = value.get<std::int64_t>()) {
    return static_cast<std::uint64_t>(*i);
  }
  const double d = *value.get<double>();
  if (std::isnan(d)) {
    return 0;
  }
  if (d < 0) {
    return d <= static_cast<double>(std::numeric_limits<std::int64_t>::min())
               ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min())
               : static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
  }
  return d >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                     : static_cast<std::uint64_t>(d);
}

}  // namespace

MacAppConfiguration::MacAppConfiguration(const boost::filesystem::path& file) {
  std::optional<platform::Dict> dict;
  if (file.empty()) {
    if (auto defaults = platform::UserDefaults::suite(kUserDefaultsSuiteName)) {
      dict = defaults->dictionaryRepresentation();
    } else {
      KIV_LOG_INFO << "Couldn't get defaults for domain: " << kUserDefaultsSuiteName
                   << " - creating emptydictionary";
      dict = platform::Dict{};
    }
  } else {
    dict = platform::readPlist(file.native());
  }
  if (!dict) {
    KIV_THROW(AppConfigurationParsingException()
              << exceptionExceptionMessage("Unable to get user defaults as a dictionary")
              << exceptionPathObject(file));
  }
  snapshot_ = std::make_unique<const Snapshot>(Snapshot{std::move(*dict)});
}

MacAppConfiguration::~MacAppConfiguration() = default;

bool MacAppConfiguration::getBool(NativeStringView key) const {
  const platform::Value& value = getValueAtKey(snapshot_->dict, key);
  if (!value.isNumber()) {
    throwUnexpectedType(key);
  }
  return numberAsUnsigned(value) != 0 || (value.get<double>() && *value.get<double>() != 0);
}

std::uint64_t MacAppConfiguration::getInt(NativeStringView key) const {
  const platform::Value& value = getValueAtKey(snapshot_->dict, key);
  if (!value.isNumber()) {
    throwUnexpectedType(key);
  }
  return numberAsUnsigned(value);
}

std::string MacAppConfiguration::getString(NativeStringView key) const {
  const platform::Value& value = getValueAtKey(snapshot_->dict, key);
  const std::string* text = value.get<std::string>();
  if (!text) {
    throwUnexpectedType(key);
  }
  return *text;
}

std::vector<std::string> MacAppConfiguration::getListOfStrings(NativeStringView key) const {
  const platform::Value& value = getValueAtKey(snapshot_->dict, key);
  const platform::Array* array = value.get<platform::Array>();
  if (!array) {
    throwUnexpectedType(key);
  }
  std::vector<std::string> result;
  result.reserve(array->size());
  for (const platform::Value& item : *array) {
    const std::string* text = item.get<std::string>();
    if (!text) {
      throwUnexpectedType(key);
    }
    result.push_back(*text);
  }
  return result;
}

}  // namespace kiv
