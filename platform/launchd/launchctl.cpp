/*
 * Carries out launchctl's verbs without a running service: what is loaded or disabled is kept in
 * JSON files under the state folder, and each command reads and changes them while it runs.
 * Loading turns a property list into a Job, starts it when it asks for that, and writes a record
 * named after its label. Stopping finds the record, ends the process and removes the file. A
 * record holds the process id together with its start time, and both must match before the process
 * counts as the job. runLaunchctl takes a lock before it picks a verb, as the helpers do no
 * locking themselves.
 */
#include "platform/launchd/launchctl.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/uniquefd.h"
#include "platform/process/applications.h"
#include "platform/process/openapplication.h"

// POSIX leaves it to the program to declare this; jobEnvironment copies from it.
extern char** environ;

namespace kiv::platform::launchd {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Exit statuses of the command. Several also stand as plain numbers in the printed messages, so
// the two have to change together.
constexpr int kLaunchctlUsage = 64;
constexpr int kNoSuchFile = 2;
constexpr int kNotPermitted = 1;
constexpr int kInputOutputError = 5;
constexpr int kInvalidArgument = 22;
constexpr int kInProgress = 37;
constexpr int kNoSuchService = 113;
// The time a job gets to end after SIGTERM before SIGKILL follows.
constexpr auto kStopGrace = std::chrono::seconds(5);

fs::path stateFolder() {
  return sysPath(kLaunchdState);
}
// One file per label: com.kiv is kept in jobs/com.kiv.json. The label must hold no slash, which
// readJob and parseService both ensure.
fs::path jobFile(const std::string& label) {
  return stateFolder() / "jobs" / (label + ".json");
}

// A system path of a property list, relocated under the platform root when it is absolute.
fs::path located(const std::string& path) {
  return !path.empty() && path.front() == '/' ? sysPath(path) : fs::path(path);
}

// A missing file and one that is not valid JSON both give the fallback. The `false` stops the
// parser from throwing; it returns a discarded value instead.
Json readJson(const fs::path& file, Json fallback) {
  std::ifstream in(file);
  if (!in) {
    return fallback;
  }
  Json json = Json::parse(in, nullptr, false);
  return json.is_discarded() ? fallback : json;
}

void writeJson(const fs::path& file, const Json& json) {
  fs::create_directories(file.parent_path());
  // Written beside the target and then renamed over it, so a reader finds the old or the new
  // content and not a half of it. The unnamed stream closes before the rename. The .partial ending
  // also keeps list() from taking a leftover for a record.
  const fs::path partial = file.string() + ".partial";
  std::ofstream(partial) << json.dump(2) << "\n";
  fs::rename(partial, file);
}

// The start time of a process in clock ticks since boot (none when gone or a zombie), so that a
// recorded job is never confused with a later process of the same id.
std::optional<std::string> startTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(in, line)) {
    return std::nullopt;
  }
  // The program name stands in parentheses and may itself hold spaces or a closing one, so the
  // fields are counted from the last parenthesis.
  const auto close = line.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  // The first field after the name is the third of the line, the state. The start time is the
  // 22nd, so its index here is 22 - 3 = 19 and at least 20 fields are needed.
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  std::vector<std::string> all;
  while (fields >> field) {
    all.push_back(field);
  }
  if (all.size() < 20 || all[0] == "Z" || all[0] == "X") {
    return std::nullopt;
  }
  return all[19];
}

// A job that was not started has pid 0, for which startTime gives none. An empty recorded start
// matches no process either, so both count as not running.
bool running(const Json& record) {
  const pid_t pid = record.value("pid", 0);
  const auto start = startTime(pid);
  return start && *start == record.value("start", std::string());
}

struct Domain {
  std::string name;  // "system" or "gui/<uid>"
  uid_t uid = 0;     // whose jobs they are
  bool system = true;
};

// The whole text must be a number that fits: "501" is taken, while "501x", "-1", an empty text and
// a number too large are refused.
std::optional<uid_t> parseUid(std::string_view text) {
  uid_t uid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? std::optional(uid)
                                                                                : std::nullopt;
}

std::optional<Domain> parseDomain(const std::string& text) {
  if (text == "system") {
    return Domain{"system", 0, true};
  }
  // Both spellings lead to one name: user/501 becomes gui/501, so records and disabled entries
  // made under either are the same.
  for (const char* prefix : {"gui/", "user/"}) {
    if (text.rfind(prefix, 0) == 0) {
      if (const auto uid = parseUid(std::string_view(text).substr(std::string_view(prefix).size()))) {
        return Domain{"gui/" + std::to_string(*uid), *uid, false};
      }
    }
  }
  return std::nullopt;
}

// Used where the command names no domain: root works on the system's jobs, another user on their
// own.
Domain callersDomain() {
  const uid_t uid = ::geteuid();
  return uid == 0 ? Domain{"system", 0, true} : Domain{"gui/" + std::to_string(uid), uid, false};
}

// "DOMAIN/LABEL" split at the label.
std::optional<std::pair<Domain, std::string>> parseService(const std::string& text) {
  // The last slash divides, since a domain can hold one itself: gui/501/com.kiv gives gui/501 and
  // com.kiv. An empty label, as in "system/", is refused.
  const auto slash = text.rfind('/');
  if (slash == std::string::npos || slash + 1 == text.size()) {
    return std::nullopt;
  }
  const auto domain = parseDomain(text.substr(0, slash));
  if (!domain) {
    return std::nullopt;
  }
  return std::make_pair(*domain, text.substr(slash + 1));
}

struct Job {
  std::string label;
  std::vector<std::string> arguments;
  bool runAtLoad = false;
  std::optional<std::string> userName;
  std::map<std::string, std::string> environment;
  std::optional<std::string> workingDirectory;
  std::optional<std::string> outputPath;
};

// Null when the key is missing or its value is not a string. The pointer leads into the dictionary
// and is valid only as long as that is.
const std::string* text(const Dict& dict, const char* key) {
  const auto it = dict.find(key);
  return it == dict.end() ? nullptr : it->second.get<std::string>();
}

// None with the status to fail with.
std::variant<Job, int> readJob(const fs::path& path) {
  const auto plist = readPlist(path);
  if (!plist) {
    // An unreadable list that exists is reported as invalid, an absent one as no such file.
    return fs::exists(path) ? kInvalidArgument : kNoSuchFile;
  }
  Job job;
  const std::string* label = text(*plist, "Label");
  // The label becomes a file name and the last part of a service name, so it must be neither empty
  // nor hold a slash.
  if (label == nullptr || label->empty() || label->find('/') != std::string::npos) {
    return kInvalidArgument;
  }
  job.label = *label;
  // Entries that are not strings are skipped, and the rest keep their order.
  if (const auto it = plist->find("ProgramArguments"); it != plist->end()) {
    if (const Array* list = it->second.get<Array>()) {
      for (const Value& value : *list) {
        if (const std::string* word = value.get<std::string>()) {
          job.arguments.push_back(*word);
        }
      }
    }
  }
  // Program replaces the first argument and keeps the others: /bin/a with the arguments x and -v
  // gives /bin/a -v. Without arguments it becomes the only one.
  if (const std::string* program = text(*plist, "Program")) {
    if (job.arguments.empty()) {
      job.arguments.push_back(*program);
    } else {
      job.arguments.front() = *program;
    }
  }
  if (job.arguments.empty()) {
    return kInvalidArgument;
  }
  // A value that is not a boolean leaves the job at false, so it is loaded but not started.
  if (const auto it = plist->find("RunAtLoad"); it != plist->end() && it->second.get<bool>() != nullptr) {
    job.runAtLoad = *it->second.get<bool>();
  }
  if (const std::string* user = text(*plist, "UserName")) {
    job.userName = *user;
  }
  if (const auto it = plist->find("EnvironmentVariables"); it != plist->end()) {
    if (const Dict* variables = it->second.get<Dict>()) {
      for (const auto& [name, value] : *variables) {
        if (const std::string* v = value.get<std::string>()) {
          job.environment[name] = *v;
        }
      }
    }
  }
  if (const std::string* folder = text(*plist, "WorkingDirectory")) {
    job.workingDirectory = *folder;
  }
  if (const std::string* output = text(*plist, "StandardOutPath")) {
    job.outputPath = *output;
  }
  return job;
}

bool disabled(const std::string& service) {
  // The key is the full service name, such as gui/501/com.kiv. A service that is not listed counts
  // as enabled.
  return readJson(stateFolder() / "disabled.json", Json::object()).value(service, false);
}

void setDisabled(const std::string& service, bool value) {
  Json all = readJson(stateFolder() / "disabled.json", Json::object());
  if (value) {
    all[service] = true;
  } else {
    // Enabling removes the entry instead of storing false, so the file lists just what is
    // disabled.
    all.erase(service);
  }
  writeJson(stateFolder() / "disabled.json", all);
}

// Built in three layers, the later ones winning: the caller's environment, then the names and home
// of the user the job runs as, then the job's own variables.
std::vector<std::string> jobEnvironment(const Job& job, uid_t uid) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    // Divides at the first equals sign, so A=b=c gives the value b=c.
    if (equals != std::string_view::npos) {
      variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
  }
  // When the job runs as the caller, the inherited values already fit and stay.
  if (uid != ::geteuid()) {
    if (const passwd* user = ::getpwuid(uid)) {
      variables["USER"] = variables["LOGNAME"] = user->pw_name;
      if (const auto home = process::homeDirectoryOf(user->pw_name)) {
        variables["HOME"] = *home;
      }
    }
  }
  for (const auto& [name, value] : job.environment) {
    variables[name] = value;
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) {
    entries.push_back(name + "=" + value);
  }
  return entries;
}

// The refusals all come before the process starts and the record is written, so a refused list
// leaves the state as it was. `verb` serves the messages alone.
int load(const Domain& domain, const std::string& plistPath, const char* verb, std::ostream& out) {
  const auto read = readJob(located(plistPath));
  if (const int* failure = std::get_if<int>(&read)) {
    out << verb << " failed: " << *failure << ": "
        << (*failure == kNoSuchFile ? "No such file or directory" : "Invalid property list") << "\n";
    return *failure;
  }
  const Job& job = std::get<Job>(read);
  if (disabled(domain.name + "/" + job.label)) {
    out << verb << " failed: 5: Input/output error\n";
    return kInputOutputError;
  }
  // The record file is what makes a job loaded, even when its process has ended or was not
  // started. It has to be unloaded before it can be loaded again.
  if (fs::exists(jobFile(job.label))) {
    out << verb << " failed: 37: Operation already in progress\n";
    return kInProgress;
  }
  uid_t uid = domain.uid;
  // UserName counts only in the system domain; in a user's domain the job runs as that user
  // whatever the list says.
  if (domain.system && job.userName) {
    const passwd* user = ::getpwnam(job.userName->c_str());
    if (user == nullptr) {
      out << verb << " failed: 22: Invalid argument\n";
      return kInvalidArgument;
    }
    uid = user->pw_uid;
  }
  // Only root can start a job as somebody else.
  if (::geteuid() != 0 && uid != ::geteuid()) {
    out << verb << " failed: 1: Operation not permitted\n";
    return kNotPermitted;
  }
  // The path is kept as it was given, because labelOf later compares it as text. The pid of 0
  // stands until a process has started.
  Json record{{"label", job.label}, {"plist", plistPath}, {"domain", domain.name}, {"pid", 0}, {"uid", uid}};
  if (job.runAtLoad) {
    process::DetachedSpawn spawn;
    spawn.argv = job.arguments;
    std::error_code ec;
    // If no regular file is found at the relocated path, the first argument stays as written, a
    // bare program name for instance.
    if (const fs::path program = located(job.arguments.front()); fs::is_regular_file(program, ec)) {
      spawn.argv.front() = program.string();
    }
    // Past the permission check only root gets here with another uid. A user without an account
    // entry gets a group id equal to the uid.
    if (uid != ::geteuid()) {
      spawn.uid = uid;
      const passwd* user = ::getpwuid(uid);
      spawn.gid = user != nullptr ? user->pw_gid : uid;
    }
    spawn.environment = jobEnvironment(job, uid);
    if (job.workingDirectory) {
      spawn.workingDirectory = located(*job.workingDirectory).string();
    }
    // Without StandardOutPath the output goes to a log named after the label. The folder is made
    // first, since it may not exist yet.
    const fs::path output =
        job.outputPath ? located(*job.outputPath) : sysPath("/var/log/kiv-launchd") / (job.label + ".log");
    fs::create_directories(output.parent_path(), ec);
    spawn.outputPath = output.string();
    const auto started = process::spawnDetached(spawn);
    // Returns without a record, so the same list can be loaded again after the cause is gone.
    if (started.pid <= 0) {
      out << verb << " failed: 5: Input/output error (" << started.error << ")\n";
      return kInputOutputError;
    }
    record["pid"] = started.pid;
    // A process that has already ended has no start time; the empty text then makes the job count
    // as not running.
    record["start"] = startTime(started.pid).value_or("");
  }
  writeJson(jobFile(job.label), record);
  return 0;
}

int stop(const std::string& label, const char* verb, std::ostream& out) {
  const fs::path file = jobFile(label);
  const Json record = readJson(file, Json());
  // The fallback is null, so a missing and an unreadable record both end here as an unknown
  // service.
  if (!record.is_object()) {
    out << verb << " failed: 113: Could not find specified service\n";
    return kNoSuchService;
  }
  // The process is compared with the record before it gets a signal; by its id alone, an unrelated
  // later process could be hit.
  if (running(record)) {
    const pid_t pid = record["pid"].get<pid_t>();
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    // Looks again every 20 milliseconds and goes on as soon as the process is gone, which includes
    // a zombie, so a job that ends quickly does not cost the full five seconds.
    while (running(record) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (running(record)) {
      ::kill(pid, SIGKILL);
    }
  }
  std::error_code ec;
  // Removed also when the process had ended by itself, so unloading such a job succeeds.
  fs::remove(file, ec);
  return 0;
}

// Asks the property list first, as it names its label itself. Only when it cannot be read as a job
// are the records searched for its path.
std::optional<std::string> labelOf(const std::string& plistPath) {
  const auto read = readJob(located(plistPath));
  if (const Job* job = std::get_if<Job>(&read)) {
    return job->label;
  }
  // A list removed after loading: its record still names it.
  std::error_code ec;
  for (fs::directory_iterator it(stateFolder() / "jobs", ec), end; !ec && it != end; it.increment(ec)) {
    const Json record = readJson(it->path(), Json());
    // Compares the text of the path: a list loaded by an absolute path is not found by a relative
    // one.
    if (record.is_object() && record.value("plist", std::string()) == plistPath) {
      return record.value("label", std::string());
    }
  }
  return std::nullopt;
}

int list(std::ostream& out) {
  const Domain domain = callersDomain();
  out << "PID\tStatus\tLabel\n";
  std::error_code ec;
  std::vector<Json> records;
  for (fs::directory_iterator it(stateFolder() / "jobs", ec), end; !ec && it != end; it.increment(ec)) {
    // Passes over other files in the folder, such as a .partial left by an interrupted write.
    if (it->path().extension() == ".json") {
      records.push_back(readJson(it->path(), Json()));
    }
  }
  std::sort(records.begin(), records.end(),
            [](const Json& a, const Json& b) { return a.value("label", "") < b.value("label", ""); });
  for (const auto& record : records) {
    // Shows only the jobs of the caller's own domain, so root does not see those of users here.
    if (!record.is_object() || record.value("domain", std::string()) != domain.name) {
      continue;
    }
    // A dash stands for a job that is loaded but has no running process. The status column is a
    // constant 0, as records hold no exit status.
    out << (running(record) ? std::to_string(record["pid"].get<pid_t>()) : std::string("-")) << "\t0\t"
        << record.value("label", std::string()) << "\n";
  }
  return 0;
}

int usage(std::ostream& out) {
  out << "usage: launchctl load PLIST | bootstrap DOMAIN PLIST | unload PLIST | bootout DOMAIN [PLIST] |\n"
         "       enable SERVICE | disable SERVICE | list\n";
  return kLaunchctlUsage;
}

}  // namespace

int runLaunchctl(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) {
    return usage(out);
  }
  // One command at a time changes the state.
  fs::create_directories(stateFolder() / "jobs");
  // Held until the function returns and the descriptor closes. O_CLOEXEC matters here: a started
  // job that inherited the descriptor would keep the lock for its whole life and block later
  // commands.
  UniqueFd lock(::open((stateFolder() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() >= 0) {
    ::flock(lock.get(), LOCK_EX);
  }
  const std::string& verb = args[0];
  if (verb == "load" && args.size() >= 2) {
    int status = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "-w") {
        continue;
      }
      // A failing list does not stop those after it, and the highest status is returned: 2 and 37
      // give 37.
      status = std::max(status, load(callersDomain(), args[i], "Load", out));
    }
    return status;
  }
  if (verb == "bootstrap" && args.size() == 3) {
    // Unlike load, which uses the caller's domain, this takes the domain from the command line.
    const auto domain = parseDomain(args[1]);
    return domain ? load(*domain, args[2], "Bootstrap", out) : usage(out);
  }
  if (verb == "unload" && args.size() >= 2) {
    int status = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "-w") {
        continue;
      }
      const auto label = labelOf(args[i]);
      // Without a label, the empty one is passed on. Empty labels are refused at loading, so no
      // record has that name and stop reports an unknown service.
      status = std::max(status, label ? stop(*label, "Unload", out) : stop("", "Unload", out));
    }
    return status;
  }
  if (verb == "bootout" && (args.size() == 2 || args.size() == 3)) {
    // With three words the job is named by its property list, with two by its service name.
    if (args.size() == 3) {
      if (!parseDomain(args[1])) {
        return usage(out);
      }
      const auto label = labelOf(args[2]);
      return stop(label.value_or(""), "Boot-out", out);
    }
    const auto service = parseService(args[1]);
    return service ? stop(service->second, "Boot-out", out) : usage(out);
  }
  if ((verb == "enable" || verb == "disable") && args.size() == 2) {
    const auto service = parseService(args[1]);
    if (!service) {
      return usage(out);
    }
    // Uses the parsed domain's name and not the typed text, because load looks the service up
    // under that name.
    setDisabled(service->first.name + "/" + service->second, verb == "disable");
    return 0;
  }
  if (verb == "list" && args.size() == 1) {
    return list(out);
  }
  // Reached by an unknown verb and by a known one with the wrong number of arguments.
  return usage(out);
}

}  // namespace kiv::platform::launchd
