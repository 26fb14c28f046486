/*
 * Sets up boost.log's process-wide core and, on request, a rotating log file. Constructing a
 * Logger installs the level filter and a sink that takes nothing, so records stay off the console
 * until addFileLog() attaches a file. From then on records that pass the filter go through sink_,
 * which a later addFileLog() call replaces. Destroying the Logger flushes that sink and strips the
 * core of its sinks.
 */
#include "shared/logging/logger.h"

#include <algorithm>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/make_shared.hpp>
#include <ios>
#include <optional>

#include "platform/foundation/os.h"
#include "shared/logging/attributenames.h"
#include "shared/logging/logsink.h"

namespace kiv::logging {
namespace {

namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;
using boost::log::trivial::severity_level;

constexpr int kDefaultMaxLogFiles = 20;

// A '%' in a product name must stay a character of the file name, not start a placeholder.
std::string escapePattern(const std::string& text) {
  // Doubling does the escaping: "50%" becomes "50%%", which the file name pattern turns back into
  // one '%'.
  std::string escaped;
  for (const char c : text) {
    escaped += c;
    if (c == '%') {
      escaped += '%';
    }
  }
  return escaped;
}

// Takes no record. While it is the core's only sink, records pass the level filter and are
// written nowhere, instead of reaching boost.log's default sink on standard output.
class DiscardingBackend : public sinks::basic_sink_backend<sinks::concurrent_feeding> {
 public:
  void consume(const boost::log::record_view&) {}
};

}  // namespace

namespace detail {
std::string logFileNamePattern(const std::string& productName, const std::string& tag) {
  std::string name =
      productName.empty() ? escapePattern(tag) : escapePattern(productName) + "_" + escapePattern(tag);
  name += "_%N_%Y-%m-%d.log";
  // Runs on the joined name, so spaces in either part are replaced: product "My App" and tag
  // "sync" give "My_App_sync_%N_%Y-%m-%d.log".
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}
}  // namespace detail

Logger::Logger(severity_level level) {
  auto core = boost::log::core::get();
  boost::log::add_common_attributes();
  boost::log::register_simple_formatter_factory<severity_level, char>("Severity");
  // A record without a severity of this type fails the comparison and is dropped.
  core->set_filter([level](const boost::log::attribute_value_set& values) {
    const auto severity = boost::log::extract<severity_level>(names::severity(), values);
    return severity && *severity >= level;
  });
  // Exceptions thrown while the core filters or delivers a record are swallowed there instead of
  // reaching the logging thread.
  core->set_exception_handler(boost::log::make_exception_suppressor());
  auto discarding = boost::make_shared<sinks::unlocked_sink<DiscardingBackend>>();
  // Refusing here means that, with no other sink, open_record() returns an empty record and
  // write() stops before it builds any attributes.
  discarding->set_filter([](const boost::log::attribute_value_set&) { return false; });
  core->add_sink(discarding);
  // Keeps the macros' cheap check in step with the core's filter: at warning (3), an info
  // statement (2) is skipped before its text is built. The cast relies on both enums having the
  // same values.
  detail::setEnabledLevel(static_cast<Level>(level));
}

Logger::~Logger() {
  try {
    if (sink_) {
      sink_->flush();
    }
    // Takes out every sink in the core, including the discarding one and any added elsewhere.
    boost::log::core::get()->remove_all_sinks();
    sink_.reset();
  } catch (...) {
  }
}

void Logger::addFileLog(const boost::filesystem::path& logsFolder, const std::string& productName,
                        const char* tag, const char* version, int maxLogFiles, const LogFileLimits& limits) {
  const boost::filesystem::path pattern =
      logsFolder / detail::logFileNamePattern(productName, tag ? tag : "");

  auto backend = boost::make_shared<sinks::text_file_backend>(
      keywords::file_name = pattern, keywords::rotation_size = limits.rotationSize,
      keywords::open_mode = std::ios_base::out | std::ios_base::trunc, keywords::auto_flush = true,
      keywords::auto_newline_mode = sinks::insert_if_missing, keywords::enable_final_rotation = true);
  // The collector applies the limits across files in the folder; a maxLogFiles of zero or less
  // means 20.
  backend->set_file_collector(sinks::file::make_collector(
      keywords::target = logsFolder, keywords::max_size = limits.maxTotalSize,
      keywords::min_free_space = limits.minFreeSpace,
      keywords::max_files =
          static_cast<std::uintmax_t>(maxLogFiles > 0 ? maxLogFiles : kDefaultMaxLogFiles)));

  std::optional<std::string> scanError;
  try {
    // Lets files left by earlier runs count towards the collector's limits. A failure is kept as
    // text, since the exception is only current inside the handler, and logging goes on without
    // the scan.
    backend->scan_for_files();
  } catch (...) {
    scanError = boost::current_exception_diagnostic_information(true);
  }

  auto sink = std::make_shared<LogSink<sinks::text_file_backend>>(backend);
  if (sink_) {
    // A second file log replaces the first instead of writing every record twice.
    boost::log::core::get()->remove_sink(sink_->getSink());
  }
  // Replaced only once the new sink exists, so an exception while building it leaves the earlier
  // log in sink_.
  sink_ = std::move(sink);

  if (scanError) {
    KIV_LOG_ERROR << "Failed to scan existing log files: " << *scanError;
  }
  KIV_LOG_INFO << "Starting " << (tag ? tag : "") << " version: " << (version ? version : "") << " on "
               << "macOS"
               << " " << kp::os::versionString();
  // One line per level shows which ones are on: at info, the trace and debug lines are missing and
  // the other four appear.
  KIV_LOG_TRACE << "trace logging enabled";
  KIV_LOG_DEBUG << "debug logging enabled";
  KIV_LOG_INFO << "info logging enabled";
  KIV_LOG_WARNING << "warning logging enabled";
  KIV_LOG_ERROR << "error logging enabled";
  KIV_LOG_FATAL << "fatal logging enabled";
}

}  // namespace kiv::logging
