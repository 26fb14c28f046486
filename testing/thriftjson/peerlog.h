// The stand-in peers' record of what crossed their sockets: one JSON line per event on a
// stream, and the calls received so far, which scripts can wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>

namespace kiv::thriftjson {

class PeerLog {
 public:
  // `out` must outlive the log.
  explicit PeerLog(std::ostream& out) : out_(out) {}
  PeerLog(const PeerLog&) = delete;
  PeerLog& operator=(const PeerLog&) = delete;

  // Writes `line` as one line and flushes, so that a reader on a pipe sees it at once.
  void emit(const nlohmann::json& line);

  void noteReceived(const std::string& service, const std::string& method);
  // Waits until `method` ("method" or "Service.method") has been received one more time than
  // earlier waits for it have used up. False on time-out or once stop() was called.
  bool awaitReceived(const std::string& method, std::chrono::milliseconds timeout);
  void stop();

 private:
  std::ostream& out_;
  std::mutex outMutex_;  // keeps lines whole when several server threads log at once

  std::mutex mutex_;  // guards the counts and stopped_
  std::condition_variable changed_;
  std::map<std::string, int> received_;  // by "method" and by "Service.method"
  std::map<std::string, int> consumed_;
  bool stopped_ = false;
};

}  // namespace kiv::thriftjson
