/*
 * Runs a command-line tool to its end and hands back its exit status and trimmed output.
 * KivTask::run does the work and reports through its return value and out-parameters. NSTask::run
 * checks and logs a whole command line, passes it on and turns a failed start into a thrown
 * TaskError. Both treat a nonzero exit status as a completed run.
 */
#include "shared/mac/kivtask.h"

#include "platform/foundation/text.h"
#include "platform/process/process.h"
#include "shared/logging/lumlog.h"

#include <sstream>

namespace kiv {
namespace {

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\n\r\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) {
    return {};
  }
  // Both ends are indexes, hence the + 1: for "  a\nb \n\n" first is 2 and the last kept index 4,
  // which leaves three characters.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string listing(const std::vector<std::string>& command) {
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < command.size(); ++i) {
    out << (i ? ", " : "") << '"' << command[i] << '"';
  }
  out << "]";
  return out.str();
}

}  // namespace

bool KivTask::run(const std::string& path, const std::vector<std::string>& arguments, std::int32_t& status,
                  std::optional<std::string>* output, std::optional<TaskError>* error) {
  auto result = platform::process::runTool(path, arguments, false);
  if (!result.started) {
    status = kNotStarted;
    if (error) {
      *error = TaskError(kErrorDomain, kNotStarted, result.error);
    }
    return false;
  }
  if (output && !result.output.empty()) {
    if (platform::text::isValidUtf8(result.output)) {
      *output = trimmed(result.output);
    } else {
      output->reset();
    }
  }
  if (error) {
    // Drops an error left by an earlier call, so a caller may reuse the variable.
    error->reset();
  }
  status = result.status;
  return true;
}

std::pair<std::int32_t, std::string> NSTask::run(const std::vector<std::string>& command,
                                                 bool silenceOutput) {
  // A path without arguments is refused before anything runs. This error carries NSTask's own
  // domain, while a failed start keeps KivTask's.
  if (command.size() < 2) {
    throw TaskError(kErrorDomain, -1, "Invalid number of arguments: " + listing(command));
  }
  LUM_LOG_INFO << "Running " << listing(command);
  std::int32_t status = -1;
  std::optional<std::string> output = std::string();
  std::optional<TaskError> error;
  if (!KivTask::run(command.front(), {command.begin() + 1, command.end()}, status, &output, &error)) {
    LUM_LOG_ERROR << (error ? error->what() : "Task failed");
    throw error ? *error : TaskError(KivTask::kErrorDomain, KivTask::kNotStarted, "Task failed");
  }
  if (silenceOutput) {
    LUM_LOG_INFO << "Status: " << status << ", Output silenced";
  } else {
    LUM_LOG_INFO << "Status: " << status << ", Output: " << output.value_or("");
  }
  return {status, output.value_or("")};
}

}  // namespace kiv
