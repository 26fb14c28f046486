// A program of the main job run as a child: its standard output and error written to files that
// stay for a look after a failure, its output read back line by line with deadlines, its standard
// input an optional pipe for the stand-ins' one-step-per-line control.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kiv::e2e {

class ChildProcess {
 public:
  // Starts `program` with `args` and this process's environment; `logStem` names the two files
  // <logStem>.out and <logStem>.err. Throws std::runtime_error when it cannot start.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& logStem, bool withInput);
  // Kills the child if it still runs and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::filesystem::path outputPath() const;
  std::filesystem::path errorPath() const;

  // Throws std::runtime_error when the child no longer reads.
  void writeLine(const std::string& line);

  // The first output line not returned before that satisfies `match`, read already or still to
  // come; nullopt when `timeout` passes or the child ends first. Lines that are not JSON are kept
  // as {"text": line}.
  std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                        std::chrono::milliseconds timeout);
  // The same for the first line holding every field of `pattern` (thriftjson::hasFields).
  std::optional<nlohmann::json> waitForFields(const nlohmann::json& pattern,
                                              std::chrono::milliseconds timeout);
  // The same for the first line holding every field of one of `patterns`. A pattern that names an
  // "event" (and a "method" or an "op") looks only at the lines of that kind, so that the lines
  // nobody waits for (the calls a peer logs as it makes them) cost a long run nothing.
  std::optional<nlohmann::json> waitForAnyFields(const std::vector<nlohmann::json>& patterns,
                                                 std::chrono::milliseconds timeout);

  // What the child wrote so far is of no interest: the lines read and not yet returned are
  // dropped, and the rest is passed over unread (a line still being written up to its end), so
  // that a long transcript nobody waits for costs nothing. What comes after is read as before.
  void passOver();

  // The child runs on beyond this object: from now on it counts as ended here, and it is neither
  // signalled, killed nor waited for.
  void leaveRunning() { status_ = -1; }

  void signal(int signo);
  // The exit status, or 128 + the signal that ended it (-1 when it cannot be known); nullopt while
  // it runs past `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();

 private:
  // Reads what the child wrote since the last call; whether a new line came.
  bool readMore();
  // Returns when the child may have written more, at the latest after `most`.
  void awaitOutput(std::chrono::milliseconds most);
  // Calls `find` on the lines read so far, and again whenever more come, until it names a line not
  // returned before; returns that line.
  std::optional<nlohmann::json> awaitLine(const std::function<std::optional<std::size_t>()>& find,
                                          std::chrono::milliseconds timeout);

  std::filesystem::path logStem_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int output_ = -1;         // our read end of the output file
  int outputWritten_ = -1;  // an inotify descriptor that becomes readable when the child writes
  std::string pending_;
  bool midLine_ = false;  // reading resumes in a line passed over: up to its end it is dropped
  std::vector<nlohmann::json> lines_;
  std::vector<bool> returned_;
  std::size_t firstUnreturned_ = 0;
  // The lines of each kind (see kindsOf in the implementation), in order; lines that were returned
  // leave the front of their list.
  std::unordered_map<std::string, std::deque<std::size_t>> linesOfKind_;
  std::optional<int> status_;
};

// Whether every thread of `pid` has stopped. A stop signal takes effect only once one of the
// process's threads has taken it: until then the others run on.
bool stoppedWhole(pid_t pid);

}  // namespace kiv::e2e
