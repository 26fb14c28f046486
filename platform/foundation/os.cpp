/*
 * Answers which system version to emulate: an override set in this process first, then the version
 * file, then 15.0.0. Nothing is cached, so each call sees the current override and file. A mutex
 * guards the override, and callers get a copy of it.
 */
#include "platform/foundation/os.h"

#include <sys/utsname.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/foundation/paths.h"

namespace kiv::platform::os {

namespace {

std::mutex overrideMutex;
std::optional<Version> overrideVersion;

// Takes one to three numbers separated by dots, then optional white space: "15\n" gives 15.0.0,
// while "13.x" and "beta" give nothing.
std::optional<Version> parse(const std::string& text) {
  Version v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = pos;
    // At most six digits, so std::stoi cannot overflow; a seventh digit is left over and makes the
    // text malformed.
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - pos < 6) {
      ++end;
    }
    if (end == pos) {
      return std::nullopt;
    }
    *parts[i] = std::stoi(text.substr(pos, end - pos));
    if (end == text.size() || text[end] != '.') {
      pos = end;
      break;
    }
    pos = end + 1;
  }
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\r' || text[pos] == '\t')) {
    ++pos;
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

Version version() {
  {
    std::lock_guard lock(overrideMutex);
    if (overrideVersion) {
      return *overrideVersion;
    }
  }
  std::ifstream in(sysPath("/etc/kiv/os-version"));
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto parsed = parse(text.str())) {
      return *parsed;
    }
  }
  return Version{15, 0, 0};
}

void setVersionForTesting(std::optional<Version> version) {
  std::lock_guard lock(overrideMutex);
  overrideVersion = version;
}

std::string versionString() {
  const Version v = version();
  std::ostringstream out;
  out << "Version " << v.major << '.' << v.minor;
  if (v.patch != 0) {
    out << '.' << v.patch;
  }
  utsname name{};
  out << " (Build " << (::uname(&name) == 0 ? std::string("Linux ") + name.release : std::string("unknown"))
      << ')';
  return out.str();
}

}  // namespace kiv::platform::os
