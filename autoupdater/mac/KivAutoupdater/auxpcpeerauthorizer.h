// Who may use the auto-updater's service: a connecting process is admitted only when the code it
// runs is signed by the maker's team with one of the allowed identifiers, judged from the
// connection's own record of its peer (the process descriptor taken at accept), never from a pid,
// a process name or anything the peer says.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/security/code.h"
#include "platform/xpc/xpc.h"

namespace kiv::au {

// The identity a peer proved, and its pid as the connection reports it (for logs only).
struct AUXPCPeer {
  std::string bundleIdentifier;
  pid_t processIdentifier = 0;
  // The running program that was checked: its process is checked again before each privileged
  // request (kp::security::checkGuestProcess), since a debugger may attach after the admission.
  kp::security::CodeRef code;
};

class AUXPCPeerAuthorizer {
 public:
  // The main application, Kiv_UI and Kiv_Helper, tried in this order.
  static const std::vector<std::string>& allowedBundleIdentifiers();
  // "anchor apple generic and certificate leaf[subject.OU] = "<team>"", part of every
  // requirement checked; the uninstaller checks bundles on disk against it alone.
  static const std::string& teamRequirementText();
  // The requirement for one allowed identifier.
  static std::string requirementText(const std::string& identifier);

  // The decision for one new connection; none refuses it. Each reason is logged.
  std::optional<AUXPCPeer> authorize(const kp::xpc::Connection& connection) const;

  static std::optional<kp::security::Requirement> makeRequirement(const std::string& text);
  static kp::security::CodeRef copyCode(const kp::xpc::PeerInfo& peer, pid_t pid);
};

}  // namespace kiv::au
