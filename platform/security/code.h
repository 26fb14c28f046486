// The code-signing identity of programs. A program's signature is a detached file beside its
// executable, "<executable>.kivsig" (kiv-codesign writes it): a property list {identifier, team,
// sha256, signature, chain} in which the leaf certificate's key signs the identifier, the team and
// the executable's SHA-256 digest. The code is anchored when the chain leads to the pinned anchors
// (trust.h); its team is the leaf's organisational unit. A running program (a guest) is judged by
// the executable its process runs, not by the file now at that path, and only while the process
// that connected still runs.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/socket.h"
#include "platform/security/trust.h"

namespace kiv::platform::security {

inline constexpr char kSignatureSuffix[] = ".kivsig";

// Statuses as the code-signing calls report them.
inline constexpr int kCodeSuccess = 0;
inline constexpr int errSecCSReqFailed = -67050;
inline constexpr int errSecCSReqInvalid = -67052;
inline constexpr int errSecCSBadResource = -67054;
inline constexpr int errSecCSSignatureFailed = -67061;
inline constexpr int errSecCSUnsigned = -67062;
inline constexpr int errSecCSGuestInvalid = -67063;
inline constexpr int errSecCSNoSuchCode = -67065;
inline constexpr int errSecCSStaticCodeNotFound = -67068;

struct CodeStatus {
  int status = kCodeSuccess;
  std::string description;
  bool ok() const { return status == kCodeSuccess; }
};

// Who signed a program, as its signature says once it has been verified.
struct CodeIdentity {
  std::string identifier;
  std::string teamIdentifier;
  // Leaf first.
  std::vector<std::shared_ptr<Certificate>> chain;
  // Whether the chain leads to the pinned anchors.
  bool anchored = false;
};

// A program, running or on disk. Immutable once made; thread-safe. Its signature is verified the
// first time it is checked, once.
class Code;
using CodeRef = std::shared_ptr<const Code>;

// The running program behind a connection's peer: the process its descriptor names, which must
// still run with the recorded pid. None, with errSecCSNoSuchCode, when it has ended, when the
// descriptor is missing or when the pid names another process now.
CodeRef guestCode(const PeerInfo& peer, CodeStatus* status = nullptr);

// The program on disk at `path`: an application bundle (its Contents/MacOS/<CFBundleExecutable>)
// or an executable file. No link is followed at or below `path`. None, with
// errSecCSStaticCodeNotFound, when there is no such program.
CodeRef staticCode(const std::string& path, CodeStatus* status = nullptr);

// A compiled requirement. One form is understood: an optional `identifier "ID" and ` followed by
// `anchor apple generic and certificate leaf[subject.OU] = "TEAM"`; any other text fails to
// compile with errSecCSReqInvalid.
struct Requirement {
  std::optional<std::string> identifier;
  std::string team;
  std::string text;
};
std::optional<Requirement> compileRequirement(const std::string& text, CodeStatus* status = nullptr);

// Whether the code is validly signed and satisfies the requirement: anchored, of the team, with
// the identifier when one is required. A guest must also pass checkGuestProcess() and must not
// have been started with LD_PRELOAD or run code others than root may change
// (errSecCSGuestInvalid); that is checked before the signature and again after it. The cheap
// checks come first: the whole executable is read only for a signature file that verifies over
// its own claims and an identity that satisfies the requirement, and not again for an executable
// already read and unchanged since (same device, inode, size, modification and change time).
CodeStatus checkValidity(const Code& code, const Requirement& requirement);

// Whether a guest's process is still the one that connected and nobody but root can take it over:
// no tracer is attached to it (TracerPid), and it is not dumpable, which would let any process of
// its user attach (see process::hardenRuntime()). Read afresh at each call, so that a service may
// ask again before each privileged request; errSecCSGuestInvalid with the reason otherwise. A
// program on disk passes.
CodeStatus checkGuestProcess(const Code& code);

// The verified identity of the code; none when it is not validly signed.
std::optional<CodeIdentity> signingIdentity(const Code& code);

// What kiv-codesign signs with: a PEM private key and the chain (DER, leaf first) that vouches for
// it.
struct SigningKey {
  std::string privateKeyPem;
  std::vector<std::string> chainDER;
};

// Writes the signature of the program at `path` (a bundle or an executable) beside its executable.
// Throws std::runtime_error when the program cannot be read, the identifier or team is not plain
// text of letters, digits and ".-_", or the key does not sign.
void signCode(const std::string& path, const std::string& identifier, const std::string& team,
              const SigningKey& key);

}  // namespace kiv::platform::security

namespace kp = kiv::platform;
