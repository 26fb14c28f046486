/*
 * Sends each request as one line of JSON over a Unix stream socket and blocks until one line comes
 * back. The constructor makes the connection; the public methods then build an object with its
 * "op" and hand it to request(), most of them reducing the reply to its "ok". Nothing compares a
 * reply with its request, so order alone pairs them, and buffer_ keeps bytes read past one newline
 * for the next call.
 */
#include "platform/ui/headless/driver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/foundation/socket.h"

namespace kiv::platform::ui::uitest {

Driver::Driver(const std::string& path, std::chrono::milliseconds timeout) {
  const sockaddr_un address = kp::unixAddress(path);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each attempt gets a fresh socket, since the state of one whose connect failed is not
    // specified.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      break;
    }
    // Kept before close(), which may change errno.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    // Tested after an attempt, so even a timeout of zero tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("no UI driver at " + path + ": " + std::strerror(error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  try {
    // A constructor that throws runs no destructor, so the descriptor is closed by hand when this
    // check fails.
    kp::requireSameUid(fd_);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

Driver::~Driver() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

nlohmann::json Driver::request(const nlohmann::json& message) {
  // dump() escapes line breaks inside strings, so the one newline sent is the one that ends the
  // request.
  const std::string line = message.dump() + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that could end the
    // test.
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw std::runtime_error("the UI driver connection failed");
    }
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    // Searched before reading, as a whole reply may be buffered already. For {"ok":true} and its
    // newline, end is 11 and 12 bytes are erased.
    const auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      const std::string reply = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return nlohmann::json::parse(reply);
    }
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw std::runtime_error("the application closed the UI driver connection");
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json Driver::tree() {
  const nlohmann::json reply = request({{"op", "tree"}});
  // A reply without "ok" counts as failed; the whole reply goes into the exception text.
  if (!reply.value("ok", false)) {
    throw std::runtime_error("tree: " + reply.dump());
  }
  return reply["tree"];
}

bool Driver::click(const std::string& accessibilityId) {
  return request({{"op", "click"}, {"id", accessibilityId}}).value("ok", false);
}

bool Driver::answerAlert(int button) {
  return request({{"op", "answerAlert"}, {"button", button}}).value("ok", false);
}

bool Driver::check(const std::string& accessibilityId, bool on) {
  return request({{"op", "check"}, {"id", accessibilityId}, {"on", on}}).value("ok", false);
}

bool Driver::advanceClock(std::chrono::milliseconds by) {
  return request({{"op", "advanceClock"}, {"ms", by.count()}}).value("ok", false);
}

nlohmann::json Driver::web(nlohmann::json message) {
  // Replaces any "op" the caller put in the message.
  message["op"] = "web";
  return request(message);
}

bool Driver::type(const std::string& accessibilityId, const std::string& text) {
  return request({{"op", "type"}, {"id", accessibilityId}, {"text", text}}).value("ok", false);
}

bool Driver::key(const std::string& accessibilityId, const std::string& key) {
  return request({{"op", "key"}, {"id", accessibilityId}, {"key", key}}).value("ok", false);
}

bool Driver::select(const std::string& accessibilityId, int row) {
  return request({{"op", "select"}, {"id", accessibilityId}, {"row", row}}).value("ok", false);
}

bool Driver::choosePanel(const std::string& path, bool directory) {
  return request({{"op", "choosePanel"}, {"path", path}, {"directory", directory}}).value("ok", false);
}

bool Driver::cancelPanel() {
  return request({{"op", "cancelPanel"}}).value("ok", false);
}

bool Driver::scrollToEnd(const std::string& accessibilityId) {
  return request({{"op", "scrollToEnd"}, {"id", accessibilityId}}).value("ok", false);
}

bool Driver::input(const std::string& accessibilityId, const std::string& name, const std::string& argument) {
  return request({{"op", "input"}, {"id", accessibilityId}, {"name", name}, {"argument", argument}})
      .value("ok", false);
}

nlohmann::json Driver::call(const std::string& op, nlohmann::json fields) {
  fields["op"] = op;
  return request(fields);
}

}  // namespace kiv::platform::ui::uitest
