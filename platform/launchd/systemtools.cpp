/*
 * Answers for the firewall, directory and code signing tools. The first two reply from JSON tables
 * in /etc/kiv below the platform root, where a scripted answer goes before the computed one and
 * missing keys fall back to defaults. The signing tool instead inspects a real program, given by
 * pid or path, and can write its certificates to the working directory. Arguments outside the few
 * supported forms print a usage line and return 64.
 */
#include "platform/launchd/systemtools.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/foundation/paths.h"
#include "platform/foundation/uniquefd.h"
#include "platform/process/process.h"
#include "platform/security/code.h"

namespace kiv::platform::launchd {

namespace {

using Json = nlohmann::json;
constexpr int kSystemToolUsage = 64;

// A missing file, invalid JSON and JSON that is not an object all become an empty object. Callers
// can then use value() with defaults directly, which would throw on anything but an object.
Json table(const char* name) {
  std::ifstream in(sysPath(std::string("/etc/kiv/") + name));
  if (!in) {
    return Json::object();
  }
  // With exceptions turned off, a parse error gives a discarded value, which is_object() rejects.
  Json json = Json::parse(in, nullptr, false);
  return json.is_object() ? json : Json::object();
}

// A table's scripted answer, when it has one.
std::optional<int> scripted(const Json& table, std::ostream& out) {
  // Either key is enough: {"status": 3} prints nothing and returns 3, and {"output": "broken"}
  // prints the text and returns 0.
  if (!table.contains("output") && !table.contains("status")) {
    return std::nullopt;
  }
  out << table.value("output", std::string());
  return table.value("status", 0);
}

// Keeps table values from breaking the XML around them: "A&B" becomes "A&amp;B". Quotes stay as
// they are, which is fine in element text but would not do inside an attribute.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool writeCertificate(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // write may take only part of the bytes, so the loop goes on from `done`. A result of 0 counts
    // as failure too, as it would otherwise repeat without end.
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int runSocketFilterFirewall(const std::vector<std::string>& args, std::ostream& out) {
  if (args != std::vector<std::string>{"--getglobalstate"}) {
    out << "usage: socketfilterfw --getglobalstate\n";
    return kSystemToolUsage;
  }
  const Json firewall = table("firewall.json");
  if (const auto status = scripted(firewall, out)) {
    return *status;
  }
  const int state = firewall.value("state", 0);
  // Values other than 0 and 2 read as enabled, and the number is printed as given: 3 yields
  // "Firewall is enabled. (State = 3)".
  const char* words = state == 0   ? "Firewall is disabled."
                      : state == 2 ? "Firewall is blocking all non-essential incoming connections."
                                   : "Firewall is enabled.";
  out << words << " (State = " << state << ")\n";
  return 0;
}

int runDirectoryConfiguration(const std::vector<std::string>& args, std::ostream& out) {
  if (args != std::vector<std::string>{"-show", "-xml"}) {
    out << "usage: dsconfigad -show -xml\n";
    return kSystemToolUsage;
  }
  const Json directory = table("directory.json");
  if (const auto status = scripted(directory, out)) {
    return *status;
  }
  const std::string domain = directory.value("domain", std::string());
  // Not being joined to a domain is no error: nothing is printed and the status is 0, so callers
  // must expect empty output where they would parse a list.
  if (domain.empty()) {
    return 0;
  }
  // The forest falls back to the domain, so a table with only "domain" still gives a complete
  // list.
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>General Info</key>\n\t<dict>\n"
         "\t\t<key>Active Directory Domain</key>\n\t\t<string>"
      << escaped(domain)
      << "</string>\n"
         "\t\t<key>Active Directory Forest</key>\n\t\t<string>"
      << escaped(directory.value("forest", domain))
      << "</string>\n"
         "\t\t<key>Computer Account</key>\n\t\t<string>"
      << escaped(directory.value("computer", std::string("kivmac$")))
      << "</string>\n"
         "\t</dict>\n</dict>\n</plist>\n";
  return 0;
}

int runCodesign(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool display = false;
  bool extract = false;
  std::string target;
  for (const auto& arg : args) {
    if (arg == "--display" || arg == "-d") {
      display = true;
    } else if (arg == "--extract-certificates") {
      extract = true;
    } else if (target.empty() && !arg.empty() && arg.front() != '-') {
      target = arg;
    } else {
      // A second target, an unknown option or an empty argument clears the target, which leads to
      // the usage below even if --display was given.
      target.clear();
      break;
    }
  }
  if (!display || target.empty()) {
    out << "usage: codesign --display [--extract-certificates] PID|PATH\n";
    return kSystemToolUsage;
  }
  std::string path = target;
  pid_t pid = 0;
  // Only a target that is a number to its last character is a pid. "600" is looked up as a
  // process, whereas "600x", "./600" or a number too large for pid_t is taken as a path.
  if (const auto [end, ec] = std::from_chars(target.data(), target.data() + target.size(), pid);
      ec == std::errc() && end == target.data() + target.size()) {
    const auto executable = process::pathOf(pid);
    if (!executable) {
      err << target << ": No such process\n";
      return 1;
    }
    path = *executable;
  }
  security::CodeStatus status;
  const auto code = security::staticCode(path, &status);
  // The identity is empty both when the code could not be opened and when it has no signature; the
  // message tells these apart by `code`.
  const auto identity = code ? security::signingIdentity(*code) : std::nullopt;
  if (!identity) {
    err << path << ": " << (code ? "code object is not signed at all" : "No such file or directory") << "\n";
    return 1;
  }
  err << "Executable=" << path << "\n"
      << "Identifier=" << identity->identifier << "\n"
      << "TeamIdentifier=" << identity->teamIdentifier << "\n";
  if (!extract) {
    return 0;
  }
  // Stops at the first certificate that cannot be written and leaves those before it in the
  // folder.
  for (std::size_t i = 0; i < identity->chain.size(); ++i) {
    const std::string name = "codesign" + std::to_string(i);
    // O_TRUNC replaces an older regular file, while O_NOFOLLOW makes the open fail if the name is
    // a symbolic link, so no file elsewhere is overwritten through it.
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0 || !writeCertificate(fd.get(), identity->chain[i]->der())) {
      err << name << ": cannot write the certificate\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace kiv::platform::launchd
