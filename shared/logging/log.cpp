#include "shared/logging/log.h"

#include <atomic>
#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <string>

#include "shared/logging/attributenames.h"
#include "shared/logging/logger.h"

namespace kiv::logging {
namespace {

// Until a Logger sets the level, boost.log's default console sink shows info and above.
std::atomic<int> g_enabledLevel{static_cast<int>(Level::info)};

// The file name without folder and extension: "shared/logging/logger.cpp" gives "logger".
std::string fileStem(const char* file) {
  if (file == nullptr) {
    return std::string();
  }
  std::string_view path(file);
  if (const auto slash = path.find_last_of('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (const auto dot = path.find_last_of('.'); dot != std::string_view::npos && dot != 0 && path != "..") {
    path = path.substr(0, dot);
  }
  return std::string(path);
}

struct AttributeNames {
  boost::log::attribute_name file{"File"};
  boost::log::attribute_name line{"Line"};
  boost::log::attribute_name function{"Function"};
  boost::log::attribute_name severity{"Severity"};
  boost::log::attribute_name timeStamp{"TimeStamp"};
  boost::log::attribute_name threadId{"ThreadID"};
};

const AttributeNames& attributeNames() {
  // Never destroyed, like the logger.
  static const AttributeNames* const all = new AttributeNames();
  return *all;
}

}  // namespace

namespace names {
const boost::log::attribute_name& file() {
  return attributeNames().file;
}
const boost::log::attribute_name& line() {
  return attributeNames().line;
}
const boost::log::attribute_name& function() {
  return attributeNames().function;
}
const boost::log::attribute_name& severity() {
  return attributeNames().severity;
}
const boost::log::attribute_name& timeStamp() {
  return attributeNames().timeStamp;
}
const boost::log::attribute_name& threadId() {
  return attributeNames().threadId;
}
}  // namespace names

EngineLogger& engineLog() {
  // Never destroyed: threads that outlive main's locals may still log while the process exits.
  static EngineLogger* const logger = new EngineLogger();
  return *logger;
}

EngineLogger& log = engineLog();
// Looked up before main, so that no record has to look a name up during the exit.
[[maybe_unused]] static const AttributeNames& g_attributeNames = attributeNames();

namespace detail {
void setEnabledLevel(Level level) noexcept {
  g_enabledLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}
}  // namespace detail

bool isEnabled(Level level) noexcept {
  return static_cast<int>(level) >= g_enabledLevel.load(std::memory_order_relaxed);
}

void write(Level level, const char* file, int line, const char* function, std::string_view message) noexcept {
  try {
    EngineLogger& logger = engineLog();
    boost::log::record record = logger.open_record(
        boost::log::keywords::severity = static_cast<boost::log::trivial::severity_level>(level));
    if (!record) {
      return;
    }
    auto& values = record.attribute_values();
    values.insert(names::file(), boost::log::attributes::make_attribute_value(fileStem(file)));
    values.insert(names::line(), boost::log::attributes::make_attribute_value(line));
    values.insert(names::function(),
                  boost::log::attributes::make_attribute_value(std::string(function ? function : "")));
    {
      boost::log::record_ostream stream(record);
      stream.write(message.data(), static_cast<std::streamsize>(message.size()));
      stream.flush();
    }
    logger.push_record(std::move(record));
  } catch (...) {
    // A failing log statement must never take its caller down.
  }
}

}  // namespace kiv::logging
