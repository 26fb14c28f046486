// Running a tool to its end and collecting its output: `KivTask` for the callers that check a
// status, and `NSTask::run` for those that pass a whole command line and want an error thrown.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kiv {

// An error of the tool helpers: its domain, code and description.
class TaskError : public std::runtime_error {
 public:
  TaskError(std::string domain, std::int64_t code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }

 private:
  std::string domain_;
  std::int64_t code_;
};

class KivTask {
 public:
  static constexpr const char* kErrorDomain = "com.kiv.desktop.installer.task";
  static constexpr std::int32_t kNotStarted = 2147483647;

  // Runs the tool without a shell, standard output and standard error in one pipe, and waits
  // for it. True when it ran to its end (whatever its status); false when it could not be
  // started: `status` is then kNotStarted and `error` (when given) says why. `output` (when
  // given) gets the output trimmed of white space at both ends, or nothing when none was
  // written or it is not UTF-8.
  static bool run(const std::string& path, const std::vector<std::string>& arguments, std::int32_t& status,
                  std::optional<std::string>* output = nullptr, std::optional<TaskError>* error = nullptr);
};

struct NSTask {
  static constexpr const char* kErrorDomain = "com.kiv.desktop.installer.process";

  // `command` is the executable's path and then its arguments (at least one). Returns the
  // status and the output; throws TaskError when the command is refused or cannot start. With
  // silenceOutput the output is kept out of the log.
  static std::pair<std::int32_t, std::string> run(const std::vector<std::string>& command,
                                                  bool silenceOutput);
};

}  // namespace kiv
