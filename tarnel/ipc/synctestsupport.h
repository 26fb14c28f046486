// Helpers of the sync-application IPC tests: a log recorder that keeps every record's source
// attributes, and clients of the engine's socket that fail a test instead of hanging it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SyncToTarnel.h"
#include "shared/IPC/ipctransport.h"
#include "shared/logging/log.h"
#include "shared/logging/logger.h"
#include "testing/support/testsupport.h"

namespace kiv::testing {

inline constexpr int kTestRecvTimeoutMs = 20000;

// Keeps the engine's log records, with their file, line and function attributes, while alive.
// Debug records are kept too.
class LogRecorder {
 public:
  struct Record {
    logging::Level level;
    std::string file;
    int line;
    std::string function;
    std::string text;
  };

  explicit LogRecorder(logging::Level level = logging::Level::debug)
      : sink_(boost::make_shared<Frontend>(boost::make_shared<Backend>(this))) {
    logging::detail::setEnabledLevel(level);
    boost::log::core::get()->add_sink(sink_);
  }
  ~LogRecorder() {
    boost::log::core::get()->remove_sink(sink_);
    logging::detail::setEnabledLevel(logging::Level::info);
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<Record> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  // The texts of the records, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      out.push_back(r.text);
    }
    return out;
  }

  // Index of the first record whose text contains `part`, or -1.
  int find(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (records_[i].text.find(part) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  bool waitFor(const std::string& part) const {
    return waitUntil([&] { return find(part) >= 0; });
  }

 private:
  class Backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
   public:
    explicit Backend(LogRecorder* owner) : owner_(owner) {}
    void consume(const boost::log::record_view& view) {
      Record r;
      auto severity = view[boost::log::trivial::severity];
      r.level = severity ? static_cast<logging::Level>(*severity) : logging::Level::info;
      auto file = boost::log::extract<std::string>("File", view);
      r.file = file ? *file : "";
      auto line = boost::log::extract<int>("Line", view);
      r.line = line ? *line : 0;
      auto function = boost::log::extract<std::string>("Function", view);
      r.function = function ? *function : "";
      auto message = view[boost::log::expressions::smessage];
      r.text = message ? *message : "";
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      owner_->records_.push_back(std::move(r));
    }

   private:
    LogRecorder* owner_;
  };
  using Frontend = boost::log::sinks::synchronous_sink<Backend>;

  mutable std::mutex mutex_;
  std::vector<Record> records_;
  boost::shared_ptr<Frontend> sink_;
};

// A connected SyncToTarnel client whose reads fail after kTestRecvTimeoutMs.
struct SyncToTarnelTestClient {
  explicit SyncToTarnelTestClient(const std::string& path) : channel(ipc::createClient(path)) {
    channel.socket->setRecvTimeout(kTestRecvTimeoutMs);
    channel.transport->open();
    client = std::make_unique<SyncToTarnelClient>(channel.protocol);
  }
  void close() { channel.transport->close(); }

  ipc::ClientChannel channel;
  std::unique_ptr<SyncToTarnelClient> client;
};

// A plain socket connected to `path`, or -1.
inline int rawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kiv::testing
