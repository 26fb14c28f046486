// The command line of the sync-application stand-in's cloud mode: its options, their parsing
// and the usage text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::peers::cloud {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CloudOptions {
  std::string product;
  std::filesystem::path base;
  std::string user;
  std::filesystem::path engine;
  std::vector<std::string> engineArgs;
  std::chrono::milliseconds connectTimeout{20000};
  // The built descriptions (the engine's and the shell's) unless --schema says otherwise.
  std::vector<std::filesystem::path> schemaJson;
  // When given, ShellToSync is served in the group container with the answers of this file.
  std::filesystem::path shellAnswers;
  std::filesystem::path schemaXml;
  // When given, the menu-bar application started as `<ui> -product-name <product>`.
  std::filesystem::path ui;
  // The drive's local folder, where local paths point; the cloud folder when empty.
  std::filesystem::path drive;
  // UIToSync methods whose calls fail from the start (UiSide::fail).
  std::set<std::string> uiFailing;
  // Bytes a second the downloads are served at, as over a slow line; 0 for as fast as can be.
  std::int64_t downloadRate = 0;
};

void printCloudUsage(std::ostream& out);

// The options of `kiv-syncpeer cloud ...` (argv[1] is "cloud"); throws UsageError.
CloudOptions parseCloudOptions(int argc, char** argv);

}  // namespace kiv::peers::cloud
