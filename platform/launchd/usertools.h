// The stand-ins of the system tools a program runs in the user's session to undo another
// product's registrations: `pluginkit` (plug-in elections), `defaults delete` (a defaults
// domain) and `security delete-generic-password` (a keychain item). One program serves all three
// under the tools' names (sysPath("/usr/bin/<tool>") links to it); each call is recorded, one JSON
// line {"tool", "args", "status"}, in the user's ~/Library/Logs/kiv-tools/calls.jsonl.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace kiv::platform::launchd {

// The plug-ins the user's session knows, {"<id>": path}, and their elections {"<id>": "use" or
// "ignore"}, in ~/Library/Application Support/kiv-pluginkit/.
std::filesystem::path pluginRegistry();
std::filesystem::path pluginElections();

std::filesystem::path toolCallLog();

// Runs the tool named `tool` ("pluginkit", "defaults" or "security") with the arguments, writes
// what the tool would print, records the call and returns its exit status:
// - pluginkit -a PATH (registers the plug-in bundle at PATH under its identifier), -e use|ignore -i
//   ID (1 when no plug-in has that identifier);
// - defaults delete DOMAIN (removes ~/Library/Preferences/DOMAIN.plist; 1 when there is none);
// - security delete-generic-password [-c CREATOR] [-s SERVICE] (44 when no item matches).
// Other uses print a usage line and return 64.
int runUserTool(const std::string& tool, const std::vector<std::string>& args, std::ostream& out);

}  // namespace kiv::platform::launchd

namespace kp = kiv::platform;
