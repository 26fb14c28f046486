// The stand-ins of the system tools whose answers describe the machine: the application
// firewall's `socketfilterfw`, the directory service's `dsconfigad` and the signature display of
// `codesign`. The first two answer from tables under the platform root that tests write:
//   sysPath("/etc/kiv/firewall.json")  {"state": 0|1|2}
//   sysPath("/etc/kiv/directory.json") {"domain": "ad.corp.example"}
// either of which may instead hold {"output": text, "status": n}, printed and returned as given.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kiv::platform::launchd {

// socketfilterfw --getglobalstate: "Firewall is enabled. (State = 1)"; a missing table is state 0.
int runSocketFilterFirewall(const std::vector<std::string>& args, std::ostream& out);

// dsconfigad -show -xml: an XML property list whose "General Info" holds the "Active Directory
// Domain"; nothing at all when the machine is bound to no domain.
int runDirectoryConfiguration(const std::vector<std::string>& args, std::ostream& out);

// codesign --display --extract-certificates PID|PATH: writes the signing chain of the process's
// executable (or of the program at PATH), leaf first, as codesign0, codesign1, ... (DER) into the
// working directory, replacing files of those names but never following a link; 1 with a message
// on `err` when the code is not validly signed or cannot be found.
int runCodesign(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kiv::platform::launchd
