/*
 * Turns JSON events into single output lines and counts received calls so that a script can wait
 * for them. Output and counts have separate locks, so a slow stream does not hold up a waiter. A
 * call is counted by noteReceived and used up by awaitReceived, whose wait stop ends early.
 */
#include "testing/thriftjson/peerlog.h"

#include <nlohmann/json.hpp>

namespace kiv::thriftjson {

namespace {

// Lines read better with what happened first and the payload last.
nlohmann::ordered_json inReadingOrder(const nlohmann::json& line) {
  if (!line.is_object()) {
    return line;
  }
  static const char* const first[] = {"event", "service", "method", "type", "seqid"};
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  for (const char* key : first) {
    if (line.contains(key)) {
      ordered[key] = line.at(key);
    }
  }
  for (const auto& [key, value] : line.items()) {
    if (!ordered.contains(key)) {
      ordered[key] = value;
    }
  }
  return ordered;
}

}  // namespace

void PeerLog::emit(const nlohmann::json& line) {
  // Built before the lock is taken; invalid UTF-8 is replaced instead of making dump throw.
  const auto text =
      inReadingOrder(line).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::lock_guard<std::mutex> lock(outMutex_);
  out_ << text << '\n';
  out_.flush();
}

void PeerLog::noteReceived(const std::string& service, const std::string& method) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++received_[method];
    ++received_[service + "." + method];
  }
  changed_.notify_all();
}

bool PeerLog::awaitReceived(const std::string& method, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool arrived =
      changed_.wait_for(lock, timeout, [&] { return stopped_ || received_[method] > consumed_[method]; });
  if (!arrived || stopped_) {
    return false;
  }
  // Two calls received satisfy two waits, even if both came before the first wait; a third wait
  // blocks.
  ++consumed_[method];
  return true;
}

void PeerLog::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

}  // namespace kiv::thriftjson
