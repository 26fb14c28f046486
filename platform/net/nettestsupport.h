// A small HTTP/1.1 server on the loopback address for tests of URL loading: fixed answers by
// path, bodies from memory or a file, and answers that stall or end early.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/uniquefd.h"

namespace kiv::test {

// One thread accepts connections and starts another for every connection, which reads one request,
// answers it and closes. Routes and recorded requests are shared with the test's thread under
// mutex_. Stopping goes through the stop_ eventfd, which is written once and never read, so it
// stays readable and wakes every thread that polls it.
class LoopbackHttpServer {
 public:
  // A default Route answers 200 with an empty body. The length and stall fields shape how the body
  // is sent and combine with either source, memory or file.
  struct Route {
    int status = 200;
    std::string body;
    // Served in place of `body` when set (sent with sendfile, so large files cost no memory).
    std::filesystem::path file;
    std::vector<std::pair<std::string, std::string>> headers;
    // Declared in Content-Length in place of the body's length (a body that ends early).
    std::optional<std::uint64_t> declaredLength;
    // Sends no Content-Length: the body ends where the connection does.
    bool closeDelimited = false;
    // Sends this many bytes of the body, then waits without sending until the server stops.
    std::optional<std::uint64_t> stallAfter;
  };
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  // The port is left at 0 for the kernel to choose, and getsockname() then reads the chosen one
  // back for url(). The accepting thread starts last, so a constructor that throws leaves no
  // thread behind.
  LoopbackHttpServer() {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_.get() < 0 ||
        ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_.get(), 16) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        stop_.get() < 0) {
      throw std::runtime_error("the loopback HTTP server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The acceptor is joined first, because after that no connection thread can be added. The list
  // is then swapped out and joined without the lock: serve() takes mutex_ itself, and joining
  // while holding it could deadlock.
  ~LoopbackHttpServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_.get(), &one, sizeof one);
    acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& t : connections) {
      t.join();
    }
  }

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Replaces an earlier route for the same path. A request already being answered works on its own
  // copy and isn't affected.
  void route(const std::string& path, Route route) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(route);
  }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        continue;
      }
      // Stop is checked before accepting, so a connection that arrives together with it isn't
      // served.
      if (fds[1].revents != 0) {
        return;
      }
      const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      // Held while the thread is added to the list; the new thread may have to wait for it before
      // it can look up its route.
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back([this, fd] { serve(kiv::platform::UniqueFd(fd)); });
    }
  }

  // Waits up to `ms` for the server to stop; true when it did.
  bool stopped(int ms) const {
    pollfd fd{stop_.get(), POLLIN, 0};
    return ::poll(&fd, 1, ms) > 0;
  }

  // send() may take part of the data, so the loop advances until nothing is left. MSG_NOSIGNAL
  // turns a client that hung up into a false result instead of a SIGPIPE that would end the test
  // process.
  bool sendAll(int fd, const char* data, std::size_t n) const {
    while (n > 0) {
      const auto sent = ::send(fd, data, n, MSG_NOSIGNAL);
      if (sent <= 0) {
        return false;
      }
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  void serve(kiv::platform::UniqueFd connection) {
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the headers, or until 64 KiB have come in without one.
    // Polling stop_ as well lets the server shut down while a client is silent.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd fds[2] = {{connection.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) {
        return;
      }
      const auto n = ::recv(connection.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        return;
      }
      head.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is "GET" and the path is the
    // 2 characters from 4, "/a".
    const auto space1 = first.find(' ');
    const auto space2 = first.find(' ', space1 + 1);
    request.method = first.substr(0, space1);
    request.path = first.substr(space1 + 1, space2 - space1 - 1);
    // Goes on from line to line until the empty one, where the next line end is found right at the
    // start. A repeated header keeps its last value.
    for (std::size_t at = lineEnd + 2; at < head.size();) {
      const auto end = head.find("\r\n", at);
      if (end == std::string::npos || end == at) {
        break;
      }
      const std::string line = head.substr(at, end - at);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) {
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      at = end + 2;
    }
    Route route;
    {
      // The request is recorded before any byte of the answer is sent, so a client that has its
      // response will find it in requests(). The path must match a route exactly, query included;
      // unmatched requests are recorded as well.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      const auto it = routes_.find(request.path);
      if (it == routes_.end()) {
        route.status = 404;
        route.body = "<html><body>Not Found</body></html>";
      } else {
        route = it->second;
      }
    }
    kiv::platform::UniqueFd file;
    std::uint64_t length = route.body.size();
    if (!route.file.empty()) {
      file.reset(::open(route.file.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      // A file that can't be opened closes the connection without a response.
      if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
        return;
      }
      length = static_cast<std::uint64_t>(st.st_size);
    }
    std::string response = "HTTP/1.1 " + std::to_string(route.status) + " Status\r\nConnection: close\r\n";
    if (!route.closeDelimited) {
      // With a 10-byte body and a declared length of 100, the client is promised 100 bytes, gets
      // 10 and then sees the connection close.
      response += "Content-Length: " + std::to_string(route.declaredLength.value_or(length)) + "\r\n";
    }
    for (const auto& [name, value] : route.headers) {
      response += name + ": " + value + "\r\n";
    }
    response += "\r\n";
    if (!sendAll(connection.get(), response.data(), response.size())) {
      return;
    }
    // For a length of 1000, a stall after 400 sends 400 bytes; a stall after 5000 sends the full
    // 1000 and then waits.
    const std::uint64_t toSend = std::min(length, route.stallAfter.value_or(length));
    if (file.get() >= 0) {
      off_t offset = 0;
      while (static_cast<std::uint64_t>(offset) < toSend) {
        // sendfile() moves offset forward itself, so a partial transfer resumes where it ended.
        if (::sendfile(connection.get(), file.get(), &offset, toSend - static_cast<std::uint64_t>(offset)) <=
            0) {
          return;
        }
      }
    } else if (!sendAll(connection.get(), route.body.data(), toSend)) {
      return;
    }
    if (route.stallAfter) {
      // Returning would close the connection, so the thread blocks here to keep it open and quiet
      // until the destructor writes stop_.
      stopped(-1);
    }
  }

  kiv::platform::UniqueFd listen_;
  kiv::platform::UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards routes_, requests_ and connections_
  std::map<std::string, Route> routes_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
};

}  // namespace kiv::test
