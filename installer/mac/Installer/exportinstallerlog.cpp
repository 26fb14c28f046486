/*
 * Saves the part of the system installer's log that belongs to the latest product installation as
 * a dated file. The work spans two processes: export_async starts a detached copy of the helper
 * with the shell's pid, and export_after_installer waits for that pid before it calls export_, so
 * that lines written until the shell ends are included. export_ reads the whole log, lets
 * extract_log choose the tail and writes it through a partial file. If the log cannot be read or
 * has no matching line, it tries a plain copy of the whole log instead.
 */
#include "installer/mac/Installer/exportinstallerlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "installer/mac/Installer/context.h"
#include "installer/mac/Installer/installerlog.h"
#include "platform/dispatch/processexitsource.h"
#include "platform/dispatch/runloop.h"
#include "platform/foundation/executable.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/text.h"
#include "platform/process/openapplication.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kqprocess.h"

namespace kiv::installer {

namespace fs = std::filesystem;

namespace {

// Latin-1 (the C-string encoding here) to UTF-8: every byte is a character.
std::string fromLatin1(const std::string& bytes) {
  // Latin-1 codes equal the first 256 Unicode code points, so a byte from 0x80 up becomes two
  // bytes: 0xe9 gives 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9.
  std::string text;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xc0 | (u >> 6));
      text += static_cast<char>(0x80 | (u & 0x3f));
    }
  }
  return text;
}

// The text goes to a neighbour file first and is then renamed, so the final name never shows a
// half-written log. The inner scope closes the stream before the rename.
bool writeAtomically(const fs::path& path, const std::string& text, std::string& error) {
  const fs::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings out errors that buffering would otherwise hide until the destructor,
    // where they would be lost.
    if (!out.flush()) {
      error = "cannot write " + partial.string();
      return false;
    }
  }
  std::error_code ec;
  fs::rename(partial, path, ec);
  if (ec) {
    // The message is taken before the remove below, which reuses ec and overwrites it.
    error = ec.message();
    fs::remove(partial, ec);
    return false;
  }
  return true;
}

}  // namespace

bool ExportInstallerLog::export_async() {
  KIV_INSTALLER_ENTER("");
  // A package that replaced this program's file has put the file it runs next at the same path.
  const fs::path executable = platform::executablePath();
  if (executable.empty()) {
    LUM_LOG_ERROR << "Failed to get bundle executable path";
    KIV_INSTALLER_EXIT(false);
    return false;
  }
  // The value is handed on even when it is below 1; wait_for_process_exit turns such a pid away
  // without waiting.
  const pid_t pid = KQProcess::findParentPidWithName("bash");
  LUM_LOG_INFO << "installerPID: " << pid;
  platform::process::DetachedSpawn spawn;
  spawn.argv = {executable.string(), "-InstallerAction", "exportlog", "-InstallerPID", std::to_string(pid)};
  const auto started = platform::process::spawnDetached(spawn);
  if (started.pid <= 0) {
    LUM_LOG_ERROR << "Failed to start the log export: " << started.error;
  }
  KIV_INSTALLER_EXIT(started.pid > 0);
  return started.pid > 0;
}

bool ExportInstallerLog::export_after_installer(pid_t installer_pid) {
  wait_for_process_exit(installer_pid);
  return export_();
}

void ExportInstallerLog::wait_for_process_exit(pid_t pid) {
  KIV_INSTALLER_ENTER("pid = " + std::to_string(pid));
  if (pid < 1) {
    LUM_LOG_ERROR << "Invalid pid";
    KIV_INSTALLER_EXIT("");
    return;
  }
  const auto loop = platform::dispatch::RunLoop::current();
  // Shared with the callbacks, so a late one still finds valid memory after this method has
  // returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<platform::dispatch::ProcessExitSource> source;
  try {
    source = std::make_unique<platform::dispatch::ProcessExitSource>(pid, [done, loop](int) {
      // The exit callback only queues work on the waiting thread's loop. Setting the flag and
      // stopping the loop there ends the current 0.25 s slice early.
      loop->perform([done, loop] {
        LUM_LOG_INFO << "event handler called";
        *done = true;
        loop->stop();
      });
    });
  } catch (const std::exception& e) {
    // A process that is gone already cannot be watched: nothing to wait for.
    LUM_LOG_INFO << "event handler called (" << e.what() << ")";
    *done = true;
  }
  for (int counter = 0; !*done; ++counter) {
    LUM_LOG_INFO << "Running loop " << counter;
    // 120 slices of 0.25 s make the 30 s limit; a slice that is cut short makes it less.
    if (counter == 120) {
      LUM_LOG_INFO << "Max loops, bailing";
      break;
    }
    runCurrentLoop(0.25);
  }
  source.reset();
  KIV_INSTALLER_EXIT("");
}

// Names differ only by the second, so two exports within one second get the same name. export_'s
// plain copy then fails, while its tail export replaces the file.
std::string ExportInstallerLog::dated_log_name(const std::string& name) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d-%H-%M-%S", &local);
  return name + "_" + date + ".log";
}

std::optional<std::string> ExportInstallerLog::extract_log(const std::string& log) {
  boost::regex expression;
  try {
    // Case is ignored, so "/private/tmp/kiv_update.PKG" counts, while "/tmp/Other.pkg" does not.
    expression = boost::regex("^.*?Product archive.*?/(Kiv.*?|source_installer|100.100.100|100.100.101).pkg",
                              boost::regex::perl | boost::regex::icase);
  } catch (const boost::regex_error&) {
    LUM_LOG_ERROR << "Bad regex";
    return std::nullopt;
  }
  std::optional<std::size_t> last;
  // "^" matches at the start of every line; "." never crosses one.
  for (boost::sregex_iterator it(log.begin(), log.end(), expression, boost::match_not_dot_newline), end;
       it != end; ++it) {
    // Each later match overwrites the earlier one, which leaves the start of the last matching
    // line.
    last = static_cast<std::size_t>(it->position());
  }
  if (!last) {
    LUM_LOG_ERROR << "No match";
    return std::nullopt;
  }
  LUM_LOG_INFO << "Got match";
  return log.substr(*last);
}

bool ExportInstallerLog::export_() {
  KIV_INSTALLER_ENTER("");
  const fs::path folder = platform::sysPath(kDestinationFolder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    // Only logged: if the folder is really unusable, the write or copy below reports its own
    // error.
    LUM_LOG_ERROR << "Failed to create directory " << folder.string() << ": " << ec.message();
  }
  const fs::path file = folder / dated_log_name("install_log");
  LUM_LOG_INFO << "logFile: " << file.string();
  const fs::path source = platform::sysPath(kInstallerLog);
  std::ifstream in(source, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) {
    LUM_LOG_ERROR << "Can't read " << kInstallerLog << ": " << std::strerror(errno);
  } else {
    const std::string raw = bytes.str();
    // The regex and the exported tail use this text, so a log that is not valid UTF-8 is exported
    // converted. The fallback copy below keeps the original bytes.
    const std::string text = platform::text::isValidUtf8(raw) ? raw : fromLatin1(raw);
    if (const auto tail = extract_log(text)) {
      LUM_LOG_INFO << "Exporting relevant tail of " << kInstallerLog << " to " << file.string();
      std::string error;
      if (writeAtomically(file, *tail, error)) {
        LUM_LOG_INFO << "Exported log to " << file.string();
      } else {
        LUM_LOG_ERROR << "Failed to write log to " << file.string() << ": " << error;
      }
      KIV_INSTALLER_EXIT(true);
      return true;
    }
  }
  LUM_LOG_INFO << "Couldn't find (or didn't look for) relevant tail, instead copying all of " << kInstallerLog
               << " to " << file.string();
  // With copy_options::none an existing target is an error, not overwritten.
  fs::copy_file(source, file, fs::copy_options::none, ec);
  if (ec) {
    LUM_LOG_ERROR << "Failed to copy log to " << file.string() << ": " << ec.message();
  } else {
    LUM_LOG_INFO << "Copied log to " << file.string();
  }
  KIV_INSTALLER_EXIT(true);
  return true;
}

}  // namespace kiv::installer
