// For tests only: keeps the log records written while it lives, with their level and their file,
// line and function attributes, so that a test can check what was logged and in which order.
#pragma once

#include <algorithm>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/logging/log.h"
#include "shared/logging/logger.h"
#include "testing/support/testsupport.h"

namespace kiv::test {

// Enables records from `level` up while alive and puts the level back to info after. Records may
// come from any thread.
class LogCapture {
 public:
  struct Record {
    logging::Level level;
    std::string text;
    std::string file;  // the source file's stem
    std::string function;
    int line;
  };

  explicit LogCapture(logging::Level level = logging::Level::debug)
      : state_(std::make_shared<State>()),
        sink_(boost::make_shared<Frontend>(boost::make_shared<Backend>(state_))) {
    logging::detail::setEnabledLevel(level);
    boost::log::core::get()->add_sink(sink_);
  }
  ~LogCapture() {
    boost::log::core::get()->remove_sink(sink_);
    logging::detail::setEnabledLevel(logging::Level::info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->records;
  }

  // The texts of the records, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& record : records()) {
      out.push_back(record.text);
    }
    return out;
  }

  // Substring matches.

  // The texts of the records that contain `part`, in order.
  std::vector<std::string> matching(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& record : records()) {
      if (record.text.find(part) != std::string::npos) {
        out.push_back(record.text);
      }
    }
    return out;
  }

  int count(const std::string& part) const { return static_cast<int>(matching(part).size()); }

  // Index of the first record at or after `from` whose text contains `part`, or -1.
  int find(const std::string& part, int from = 0) const {
    const auto all = records();
    for (std::size_t i = static_cast<std::size_t>(from); i < all.size(); ++i) {
      if (all[i].text.find(part) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  bool waitFor(const std::string& part) const {
    return waitUntil([&] { return find(part) >= 0; });
  }

  bool waitForCount(const std::string& part, int n) const {
    return waitUntil([&] { return count(part) >= n; });
  }

  // Whole-text matches.

  bool contains(std::string_view text) const { return countExactly(text) > 0; }

  std::size_t countExactly(std::string_view text) const {
    const auto all = texts();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }

  // The texts that start with `prefix`, in order.
  std::vector<std::string> startingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& text : texts()) {
      if (text.compare(0, prefix.size(), prefix) == 0) {
        out.push_back(text);
      }
    }
    return out;
  }

 private:
  // Shared with the sink, so that a record another thread is still delivering when the capture
  // ends lands in live memory instead of the destroyed capture.
  struct State {
    std::mutex mutex;
    std::vector<Record> records;
  };

  class Backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
   public:
    explicit Backend(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void consume(const boost::log::record_view& view) {
      auto severity = view[boost::log::trivial::severity];
      auto message = view[boost::log::expressions::smessage];
      auto file = boost::log::extract<std::string>("File", view);
      auto function = boost::log::extract<std::string>("Function", view);
      auto line = boost::log::extract<int>("Line", view);
      Record record{severity ? static_cast<logging::Level>(*severity) : logging::Level::info,
                    message ? *message : "", file ? *file : "", function ? *function : "", line ? *line : 0};
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->records.push_back(std::move(record));
    }

   private:
    std::shared_ptr<State> state_;
  };
  using Frontend = boost::log::sinks::synchronous_sink<Backend>;

  std::shared_ptr<State> state_;
  boost::shared_ptr<Frontend> sink_;
};

}  // namespace kiv::test
