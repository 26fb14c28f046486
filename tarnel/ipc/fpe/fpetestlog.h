// For the extension channel's tests: collects the engine's log records, with the file and function
// attributes they carry, while alive.
#pragma once

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "shared/logging/log.h"
#include "shared/logging/logger.h"
#include "testing/support/testsupport.h"

namespace kiv::testing {

// Installs a sink in the process-wide Boost.Log core on construction. Records that reach the sink
// are copied under a mutex into a vector, and the query methods search a snapshot of that vector,
// so a test can ask while other threads still log. Destruction removes the sink and sets the level
// to info rather than to the value found at the start.
class FpeLogCapture {
 public:
  struct Record {
    logging::Level level;
    std::string text;
    std::string file;
    std::string function;
    int line;
  };

  // The backend keeps a raw pointer to this object. mutex_ and records_ are declared before sink_,
  // so both exist when the pointer is handed over, and records start to flow only at add_sink().
  explicit FpeLogCapture(logging::Level level = logging::Level::debug)
      : sink_(boost::make_shared<Frontend>(boost::make_shared<Backend>(this))) {
    logging::detail::setEnabledLevel(level);
    boost::log::core::get()->add_sink(sink_);
  }
  ~FpeLogCapture() {
    boost::log::core::get()->remove_sink(sink_);
    logging::detail::setEnabledLevel(logging::Level::info);
  }
  FpeLogCapture(const FpeLogCapture&) = delete;
  FpeLogCapture& operator=(const FpeLogCapture&) = delete;

  std::vector<Record> records() const {
    // The copy is made under the lock, so callers can walk the result while the engine appends.
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  // The texts of the records that contain `part`, in order.
  std::vector<std::string> matching(const std::string& part) const {
    std::vector<std::string> texts;
    for (const auto& record : records()) {
      if (record.text.find(part) != std::string::npos) {
        texts.push_back(record.text);
      }
    }
    return texts;
  }

  int count(const std::string& part) const { return static_cast<int>(matching(part).size()); }

  // Index of the first record at or after `from` whose text contains `part`, or -1.
  int find(const std::string& part, int from = 0) const {
    const auto all = records();
    // A `from` at or past the end skips the loop and gives -1; so does a negative one, which turns
    // into a huge unsigned index.
    for (std::size_t i = static_cast<std::size_t>(from); i < all.size(); ++i) {
      if (all[i].text.find(part) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  bool waitForCount(const std::string& part, int n) const {
    return waitUntil([&] { return count(part) >= n; });
  }

 private:
  // concurrent_feeding promises that the backend synchronizes itself, which is why consume() takes
  // the owner's mutex.
  class Backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
   public:
    explicit Backend(FpeLogCapture* owner) : owner_(owner) {}
    void consume(const boost::log::record_view& record) {
      auto message = record[boost::log::expressions::smessage];
      auto severity = record[boost::log::trivial::severity];
      auto file = boost::log::extract<std::string>("File", record);
      auto function = boost::log::extract<std::string>("Function", record);
      auto line = boost::log::extract<int>("Line", record);
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      owner_->records_.push_back({severity ? static_cast<logging::Level>(*severity) : logging::Level::info,
                                  message ? *message : "", file ? *file : "", function ? *function : "",
                                  line ? *line : 0});
    }

   private:
    FpeLogCapture* owner_;
  };
  using Frontend = boost::log::sinks::synchronous_sink<Backend>;

  mutable std::mutex mutex_;
  std::vector<Record> records_;
  boost::shared_ptr<Frontend> sink_;
};

}  // namespace kiv::testing
