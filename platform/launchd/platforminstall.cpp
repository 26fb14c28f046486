#include "platform/launchd/platforminstall.h"

#include <unistd.h>

#include <utility>
#include <vector>

namespace kiv::platform::launchd {

namespace fs = std::filesystem;

namespace {

// The first of the system's program folders that has the tool.
std::optional<fs::path> realTool(const std::string& name) {
  // Folder order decides: a tool in both /usr/bin and /bin is taken from /usr/bin.
  for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

bool installPlatformTools(const fs::path& root, const fs::path& programs, std::ostream& out) {
  // (path below the root, what it links to)
  std::vector<std::pair<std::string, fs::path>> entries{
      {"bin/launchctl", programs / "kiv-systool"},
      {"usr/libexec/ApplicationFirewall/socketfilterfw", programs / "kiv-systool"},
      {"usr/sbin/dsconfigad", programs / "kiv-systool"},
      {"usr/bin/codesign", programs / "kiv-systool"},
      {"usr/sbin/installer", programs / "kiv-installer"},
      {"usr/bin/pluginkit", programs / "kiv-usertool"},
      {"usr/bin/defaults", programs / "kiv-usertool"},
      {"usr/bin/security", programs / "kiv-usertool"},
  };
  for (const auto& [entry, tool] : {std::pair{"bin/ps", "ps"}, std::pair{"usr/bin/openssl", "openssl"},
                                    std::pair{"bin/kill", "kill"}, std::pair{"usr/bin/killall", "killall"}}) {
    const auto real = realTool(tool);
    if (!real) {
      out << "kiv-platform-install: no " << tool << " on this system\n";
      return false;
    }
    entries.emplace_back(entry, *real);
  }
  for (const auto& [entry, target] : entries) {
    std::error_code ec;
    if (!fs::exists(target, ec)) {
      out << "kiv-platform-install: " << target.string() << " is missing\n";
      return false;
    }
    const fs::path path = root / entry;
    fs::create_directories(path.parent_path(), ec);
    // create_symlink fails on an existing path, so an old entry goes first; removing an absent one
    // is no error. Only the last call's error is tested, since a folder that could not be made
    // makes the link fail too.
    fs::remove(path, ec);
    // A relative target would be resolved from the link's own folder, hence absolute.
    fs::create_symlink(fs::absolute(target), path, ec);
    if (ec) {
      out << "kiv-platform-install: cannot link " << path.string() << ": " << ec.message() << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace kiv::platform::launchd
