/*
 * Decides whether a connecting process is one of the permitted Kiv programs, going by its code
 * signature. authorize() obtains the code object of the peer's process, checks the state of that
 * process and then tries one requirement for each permitted identifier until one holds. The result
 * carries the code object along, so the service can check the same process again at each request.
 * Every other outcome is logged and gives nullopt.
 */
#include "autoupdater/mac/KivAutoupdater/auxpcpeerauthorizer.h"

#include "shared/IPC/mac/auserviceprotocol.h"
#include "shared/logging/lumlog.h"

namespace kiv::au {

namespace security = kp::security;

const std::vector<std::string>& AUXPCPeerAuthorizer::allowedBundleIdentifiers() {
  // authorize() tries the identifiers in this order, and the first whose requirement holds becomes
  // the peer's identity.
  static const std::vector<std::string> identifiers{ipc::AUServiceKivAppBundleIdentifier,
                                                    ipc::AUServiceKivUIBundleIdentifier,
                                                    ipc::AUServiceKivHelperBundleIdentifier};
  return identifiers;
}

const std::string& AUXPCPeerAuthorizer::teamRequirementText() {
  // Asks for a certificate chain that leads to Apple and a leaf certificate whose organizational
  // unit, where Apple puts the team identifier, is the Kiv team's.
  static const std::string text = std::string("anchor apple generic and certificate leaf[subject.OU] = \"") +
                                  ipc::AUServiceKivTeamIdentifier + "\"";
  return text;
}

std::string AUXPCPeerAuthorizer::requirementText(const std::string& identifier) {
  // Both halves are needed: another signer could use the same identifier, and the team's
  // certificate alone would admit any program the team signs.
  return "identifier \"" + identifier + "\" and " + teamRequirementText();
}

std::optional<security::Requirement> AUXPCPeerAuthorizer::makeRequirement(const std::string& text) {
  security::CodeStatus status;
  auto requirement = security::compileRequirement(text, &status);
  if (!requirement) {
    LUM_LOG_ERROR << "AUXPCPeerAuthorizer - failed to compile requirement \"" << text
                  << "\": " << status.status;
  }
  return requirement;
}

security::CodeRef AUXPCPeerAuthorizer::copyCode(const kp::xpc::PeerInfo& peer, pid_t pid) {
  security::CodeStatus status;
  auto code = security::guestCode(peer, &status);
  if (!code) {
    LUM_LOG_ERROR << "AUXPCPeerAuthorizer - SecCodeCopyGuestWithAttributes failed for pid " << pid << ": "
                  << status.status;
  }
  return code;
}

std::optional<AUXPCPeer> AUXPCPeerAuthorizer::authorize(const kp::xpc::Connection& connection) const {
  const std::optional<kp::xpc::PeerInfo> peer = connection.peer();
  // The 0 only serves the log line below when the connection has no peer information.
  const pid_t pid = peer ? peer->pid : 0;
  // The descriptor taken at accept is the audit token's stand-in: without one there is nothing
  // that names the peer's process, and a pid alone could name another.
  if (!peer || !peer->pidfd) {
    LUM_LOG_ERROR << "AUXPCPeerAuthorizer - NSXPCConnection does not expose an audit token; refusing pid "
                  << pid;
    return std::nullopt;
  }
  const security::CodeRef code = copyCode(*peer, pid);
  if (!code) {
    return std::nullopt;
  }
  // A process that another one can take over is refused before its signature is read.
  if (const security::CodeStatus process = security::checkGuestProcess(*code); !process.ok()) {
    LUM_LOG_ERROR << "AUXPCPeerAuthorizer - refused connection from pid " << pid << ": "
                  << process.description;
    return std::nullopt;
  }
  for (const std::string& identifier : allowedBundleIdentifiers()) {
    const std::string text = requirementText(identifier);
    const auto requirement = makeRequirement(text);
    if (!requirement) {
      // A requirement that does not compile rules out its own identifier only; the remaining ones
      // are still tried.
      continue;
    }
    const security::CodeStatus status = security::checkValidity(*code, *requirement);
    if (status.ok()) {
      LUM_LOG_INFO << "AUXPCPeerAuthorizer - accepted " << identifier << " (pid " << pid << ")";
      // The identifier comes from the permitted list, and AUXPCService later compares it with each
      // method's own list.
      return AUXPCPeer{identifier, pid, code};
    }
    // Logged as information because a mismatch is expected on the way: Kiv_Helper fails the first
    // two requirements before the third accepts it.
    LUM_LOG_INFO << "AUXPCPeerAuthorizer - pid " << pid << " does not satisfy " << text << ": "
                 << status.description;
  }
  LUM_LOG_ERROR << "AUXPCPeerAuthorizer - refused connection from pid " << pid
                << ": no allowed identity matched";
  return std::nullopt;
}

}  // namespace kiv::au
