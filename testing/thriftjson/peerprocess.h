// A stand-in peer run as a child process for tests: its standard input and output on pipes,
// its JSON lines read with deadlines, its exit awaited with one. The output is drained all the
// time by a thread of its own, so a peer that writes much while the test waits for something else
// never blocks on a full pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv::thriftjson {

class PeerProcess {
 public:
  // Starts `program` with `args` and this process's environment; standard error is shared. The
  // child is killed when the thread that started it ends, so start peers on the test's own thread.
  PeerProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
  // Kills the child if it still runs, and stops reading its output.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }

  void writeLine(const std::string& line);
  void closeStdin();

  // The first line, read already or still to come, that satisfies `match` and was not returned
  // before; nullopt when the output ends or `timeout` passes first. Lines that are not JSON are
  // kept as {"text": line}.
  std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The same, for the first line that has every field of `pattern` (see hasFields).
  std::optional<nlohmann::json> waitForFields(const nlohmann::json& pattern,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every line read so far, one string each, for failure messages.
  std::string transcript() const;

  void signal(int signo);
  // The exit status, or 128 + the signal that ended it; nullopt when it runs past `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  // Reads the output into lines_ until it ends or stopRead_ is written to.
  void drain();

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stopRead_[2] = {-1, -1};
  std::optional<int> status_;

  mutable std::mutex mutex_;  // guards the three below
  std::condition_variable changed_;
  std::vector<nlohmann::json> lines_;
  std::vector<bool> returned_;  // per line: handed out by waitFor already
  bool ended_ = false;          // the output ended
  std::thread reader_;
};

// Whether every field of `pattern` is in `value` with an equal value (nested objects compared
// the same way).
bool hasFields(const nlohmann::json& value, const nlohmann::json& pattern);

}  // namespace kiv::thriftjson
