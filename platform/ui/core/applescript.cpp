/*
 * Hands a script's source to an installed runner or, without one, writes the run to a file of its
 * own in the user's records folder. recorded() reads those files back in the order of their names,
 * which begin with the time. The runner is shared by the whole process and guarded by a lock, so
 * it can be changed while scripts are executed on other threads.
 */
#include "platform/ui/core/applescript.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/foundation/paths.h"
#include "platform/ui/core/userfolder.h"

namespace kiv::platform::ui {

namespace fs = std::filesystem;

namespace {

fs::path recordsParent() {
  return sysPath("/var/run/kiv-alerts");
}

std::mutex runnerLock;
std::function<bool(const std::string&)>& scriptRunner() {
  // Allocated and not destroyed, so a thread still running at exit finds it intact.
  static auto* runner = new std::function<bool(const std::string&)>;
  return *runner;
}

}  // namespace

std::optional<AppleScript> AppleScript::create(std::string source) {
  if (source.empty()) {
    return std::nullopt;
  }
  return AppleScript(std::move(source));
}

void AppleScript::setRunner(std::function<bool(const std::string&)> runner) {
  std::lock_guard<std::mutex> lock(runnerLock);
  scriptRunner() = std::move(runner);
}

bool AppleScript::execute() const {
  std::function<bool(const std::string&)> runner;
  {
    std::lock_guard<std::mutex> lock(runnerLock);
    // Copied under the lock and called outside it, so that a runner may itself call setRunner() or
    // execute() without a deadlock.
    runner = scriptRunner();
  }
  if (runner) {
    return runner(source_);
  }
  const auto folder = userFolder(recordsParent());
  if (!folder) {
    return false;
  }
  static std::atomic<unsigned> sequence{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char name[96];
  // Zero padding to 20 digits makes the order of names the order of time: 1700000000000000
  // microseconds becomes 00001700000000000000. Process id and sequence number keep runs within the
  // same microsecond apart.
  std::snprintf(name, sizeof name, "%020lld-%d-%u.json",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                static_cast<int>(::getpid()), sequence++);
  // Bytes that are not valid UTF-8 are replaced; by default dump() would throw on them.
  const std::string text = nlohmann::json{{"kind", "script"}, {"source", source_}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  const int fd = ::open((*folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

std::vector<nlohmann::json> AppleScript::recorded() {
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing folder sets the error code and leaves the list empty.
  for (fs::directory_iterator it(recordsParent() / std::to_string(::geteuid()), ec), end; !ec && it != end;
       it.increment(ec)) {
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<nlohmann::json> records;
  for (const auto& file : files) {
    std::ifstream in(file);
    // Parses without exceptions: a file that is not JSON gives a discarded value, which is no
    // object and is skipped.
    auto record = nlohmann::json::parse(in, nullptr, false);
    if (record.is_object() && record.value("kind", "") == "script") {
      records.push_back(std::move(record));
    }
  }
  return records;
}

}  // namespace kiv::platform::ui
