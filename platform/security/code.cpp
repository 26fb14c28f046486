#include "platform/security/code.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform/foundation/executable.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/uniquefd.h"
#include "platform/security/securityfiles.h"

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace kiv::platform::security {

namespace {

constexpr std::size_t kMaxEnvironmentBytes = 1u << 20;
constexpr std::size_t kMaxMapsBytes = 16u << 20;
// No program of ours comes near this; a larger file would only hold up whoever checks it.
constexpr off_t kMaxCodeBytes = off_t{1} << 30;
constexpr char kUnsignedText[] = "code object is not signed at all";
constexpr char kModifiedText[] = "invalid signature (code or signature have been modified)";

bool isPlainName(const std::string& text) {
  return !text.empty() && text.size() <= 255 &&
         text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_") ==
             std::string::npos;
}

CodeStatus failure(int status, std::string description) {
  return CodeStatus{status, std::move(description)};
}

void report(CodeStatus* out, CodeStatus status) {
  if (out != nullptr) {
    *out = std::move(status);
  }
}

// The SHA-256 digest of everything in the open file, read from its start; none when it cannot be
// read.
std::optional<std::string> digestOf(int fd) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::string buffer(1 << 20, '\0');
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// What the signer's key signs: the identifier, the team and the digest, one per line.
std::string signedMessage(const std::string& identifier, const std::string& team, const std::string& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xf];
  }
  return "kivsig/1\n" + identifier + "\n" + team + "\n" + hex + "\n";
}

std::string dataText(const Value* value) {
  const Data* data = value ? value->get<Data>() : nullptr;
  return data ? std::string(data->bytes.begin(), data->bytes.end()) : std::string();
}

bool verifySignature(const std::string& leafDER, const std::string& message, const std::string& signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(leafDER.data());
  std::unique_ptr<X509, void (*)(X509*)> x509(d2i_X509(nullptr, &p, static_cast<long>(leafDER.size())),
                                              X509_free);
  if (!x509) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(X509_get_pubkey(x509.get()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The pid that a process descriptor names now; 0 when it cannot be read, -1 once the process
// has ended.
pid_t pidOfDescriptor(int pidfd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(pidfd));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pid:", 0) == 0) {
      try {
        return static_cast<pid_t>(std::stol(line.substr(4)));
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 0;
}

// Whether the descriptor's process still runs under the pid: a pid reused by another process
// since the connection was made fails here.
bool stillThePeer(const UniqueFd& pidfd, pid_t pid) {
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0 &&
         pidOfDescriptor(pidfd.get()) == pid;
}

bool startedWithPreload(pid_t pid, bool& readable) {
  const auto started = startingEnvironment(pid, kMaxEnvironmentBytes);
  readable = started.has_value();
  const std::string environment = started.value_or(std::string{});
  // A process in the middle of exec() shows no environment yet, nor the libraries it is about to
  // load: judged only once it does.
  if (environment.empty() || environment.size() >= kMaxEnvironmentBytes) {
    readable = false;
  }
  std::size_t at = 0;
  while (at < environment.size()) {
    const std::size_t end = environment.find('\0', at);
    const std::string_view entry(environment.data() + at,
                                 (end == std::string::npos ? environment.size() : end) - at);
    if (entry.rfind("LD_PRELOAD=", 0) == 0) {
      return true;
    }
    at = end == std::string::npos ? environment.size() : end + 1;
  }
  return false;
}

// The first file of code the process maps that is neither its executable nor a file only root
// may change: a library preloaded from elsewhere runs unsigned code in the program, whatever the
// environment says by now (the library can clear its own entry there). None when there is no such
// file; the maps themselves when they cannot be read.
std::optional<std::string> foreignCode(pid_t pid, const struct stat& executable) {
  const std::string maps = readProcessFile(pid, "maps", kMaxMapsBytes).value_or(std::string{});
  if (maps.empty() || maps.size() >= kMaxMapsBytes) {
    return "/proc/" + std::to_string(pid) + "/maps";
  }
  // start-end perms offset major:minor inode path
  std::istringstream lines(maps);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    if (!(fields >> range >> perms >> offset >> device >> inode) || perms.size() < 3 || perms[2] != 'x' ||
        inode == 0) {
      continue;  // not code, or not from a file
    }
    std::string path;
    std::getline(fields >> std::ws, path);
    const auto colon = device.find(':');
    unsigned long major = 0;
    unsigned long minor = 0;
    try {
      major = std::stoul(device.substr(0, colon), nullptr, 16);
      minor = std::stoul(device.substr(colon + 1), nullptr, 16);
    } catch (const std::exception&) {
      return path;
    }
    const dev_t mapped = makedev(major, minor);
    if (mapped == executable.st_dev && inode == executable.st_ino) {
      continue;
    }
    // The path names the mapped file only while it still leads to the same inode.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_dev != mapped || st.st_ino != inode || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return path;
    }
  }
  return std::nullopt;
}

// What lets a process other than root's take the guest over: a tracer attached to it, or, while
// it is dumpable, any process of its own user (the kernel gives the files of an undumpable process
// to root). None when neither holds.
std::optional<std::string> takeoverRisk(pid_t pid) {
  // The owner of the process's files says it: the kernel gives them to root while the process is
  // undumpable (the folder /proc/<pid> itself keeps its first owner).
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  std::string status(8192, '\0');
  const ssize_t n =
      fd.get() < 0 || ::fstat(fd.get(), &st) != 0 ? -1 : ::read(fd.get(), status.data(), status.size());
  if (n <= 0) {
    return "its process record cannot be read";
  }
  status.resize(static_cast<std::size_t>(n));
  const auto at = status.find("\nTracerPid:");
  if (at == std::string::npos) {
    return "its tracer cannot be read";
  }
  const auto tracer = std::strtol(status.c_str() + at + 11, nullptr, 10);
  if (tracer != 0) {
    return "the process is traced by pid " + std::to_string(tracer);
  }
  if (st.st_uid != 0) {
    return "the process is dumpable: a debugger of uid " + std::to_string(st.st_uid) + " may attach to it";
  }
  return std::nullopt;
}

// The digests of executables already read, by what identifies a file's content short of reading
// it: a file written since has another modification or change time (the change time cannot be set
// back by its owner), another inode or another size. Bounded; the oldest entry goes first.
class DigestCache {
 public:
  struct Key {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modified;
    std::int64_t changed;
    auto operator<=>(const Key&) const = default;
  };
  static Key keyOf(const struct stat& st) {
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    return Key{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  }
  std::optional<std::string> find(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = digests_.find(key);
    return it == digests_.end() ? std::nullopt : std::make_optional(it->second);
  }
  void insert(const Key& key, const std::string& digest) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (digests_.emplace(key, digest).second) {
      order_.push_back(key);
    }
    if (order_.size() > kMaxEntries) {
      digests_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  static constexpr std::size_t kMaxEntries = 256;
  std::mutex mutex_;
  std::map<Key, std::string> digests_;
  std::deque<Key> order_;
};

DigestCache& digestCache() {
  static DigestCache* cache = new DigestCache;  // never destroyed: checks may run until the exit
  return *cache;
}

// The executable's digest: from the cache when the file is one already read and unchanged, else
// read now (and kept when the file did not change while it was read).
std::optional<std::string> executableDigest(int fd) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    return std::nullopt;
  }
  const auto key = DigestCache::keyOf(before);
  if (auto known = digestCache().find(key)) {
    return known;
  }
  auto digest = digestOf(fd);
  struct stat after {};
  if (digest && ::fstat(fd, &after) == 0 && DigestCache::keyOf(after) == key) {
    digestCache().insert(key, *digest);
  }
  return digest;
}

}  // namespace

class Code {
 public:
  // The executable, open; the folder that holds it and its signature; the executable's name.
  UniqueFd executable;
  UniqueFd folder;
  std::string name;
  std::string path;
  // A guest's process.
  bool guest = false;
  pid_t pid = 0;
  std::shared_ptr<const UniqueFd> pidfd;
  bool preload = false;
  std::optional<std::string> foreign;  // foreignCode()

  // What the signature claims, checked without reading the executable beyond its size: its
  // file, its signer's key over the identifier, the team and the claimed digest, and the chain.
  // Made once.
  const CodeStatus& claimed(std::optional<CodeIdentity>& identity) const {
    std::call_once(claimOnce_, [this] { claimStatus_ = claim(); });
    identity = identity_;
    return claimStatus_;
  }
  // Whether the executable holds what the signature claims; read once, and for an executable
  // already read and unchanged since, not at all.
  const CodeStatus& contentMatches() const {
    std::call_once(contentOnce_, [this] {
      const auto actual = executableDigest(executable.get());
      contentStatus_ = actual && *actual == claimedDigest_ ? CodeStatus{}
                                                           : failure(errSecCSSignatureFailed, kModifiedText);
    });
    return contentStatus_;
  }
  // The signature's verdict: its claims and the content.
  const CodeStatus& verified(std::optional<CodeIdentity>& identity) const {
    const CodeStatus& claims = claimed(identity);
    return claims.ok() ? contentMatches() : claims;
  }

 private:
  // Cheapest first: a missing or malformed signature file, a program too large to check and a
  // signature that does not verify over its own claims are refused before any hashing.
  CodeStatus claim() const {
    if (folder.get() < 0) {
      return failure(errSecCSUnsigned, kUnsignedText);
    }
    const auto file = readSmallFile(folder.get(), (name + kSignatureSuffix).c_str(), kMaxSecurityFileBytes);
    if (!file) {
      return failure(errSecCSUnsigned, kUnsignedText);
    }
    const auto plist = parsePlist(*file);
    const Value* identifier = nullptr;
    const Value* team = nullptr;
    const Value* digest = nullptr;
    const Value* signature = nullptr;
    const Array* chain = nullptr;
    if (plist) {
      const auto at = [&](const char* key) -> const Value* {
        const auto it = plist->find(key);
        return it == plist->end() ? nullptr : &it->second;
      };
      identifier = at("identifier");
      team = at("team");
      digest = at("sha256");
      signature = at("signature");
      chain = at("chain") ? at("chain")->get<Array>() : nullptr;
    }
    if (!identifier || !identifier->get<std::string>() || !isPlainName(*identifier->get<std::string>()) ||
        !team || !team->get<std::string>() || !isPlainName(*team->get<std::string>()) || !chain ||
        chain->empty() || chain->size() > 16 || dataText(digest).size() != 32 ||
        dataText(signature).empty()) {
      return failure(errSecCSBadResource, "the signature of " + path + " is malformed");
    }
    struct stat st {};
    if (::fstat(executable.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCodeBytes) {
      return failure(errSecCSBadResource, path + " is no program of a size that can be checked");
    }
    CodeIdentity identity;
    identity.identifier = *identifier->get<std::string>();
    identity.teamIdentifier = *team->get<std::string>();
    for (const Value& der : *chain) {
      auto certificate = Certificate::fromDER(dataText(&der));
      if (!certificate) {
        return failure(errSecCSBadResource, "the signature of " + path + " holds a malformed certificate");
      }
      identity.chain.push_back(std::move(certificate));
    }
    claimedDigest_ = dataText(digest);
    if (!verifySignature(identity.chain.front()->der(),
                         signedMessage(identity.identifier, identity.teamIdentifier, claimedDigest_),
                         dataText(signature)) ||
        identity.chain.front()->organizationalUnit() != identity.teamIdentifier) {
      return failure(errSecCSSignatureFailed, kModifiedText);
    }
    identity.anchored =
        evaluateTrust(identity.chain, {TrustPolicy::basicX509, TrustPolicy::revocation}).trusted;
    identity_ = std::move(identity);
    return CodeStatus{};
  }

  mutable std::once_flag claimOnce_;
  mutable CodeStatus claimStatus_;
  mutable std::optional<CodeIdentity> identity_;
  mutable std::string claimedDigest_;
  mutable std::once_flag contentOnce_;
  mutable CodeStatus contentStatus_;
};

CodeRef guestCode(const PeerInfo& peer, CodeStatus* status) {
  const auto gone = [&](const std::string& why) {
    report(status, failure(errSecCSNoSuchCode, "no process " + std::to_string(peer.pid) + ": " + why));
    return nullptr;
  };
  if (!peer.pidfd || peer.pidfd->get() < 0) {
    return gone("no process descriptor");
  }
  if (!stillThePeer(*peer.pidfd, peer.pid)) {
    return gone("the process that connected has ended");
  }
  auto code = std::make_shared<Code>();
  code->guest = true;
  code->pid = peer.pid;
  code->pidfd = peer.pidfd;
  const std::string proc = "/proc/" + std::to_string(peer.pid);
  // The executable the process runs, whatever lies at its path now.
  code->executable.reset(::open((proc + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  char target[4096];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  if (code->executable.get() < 0 || n <= 0) {
    return gone("its executable cannot be read");
  }
  code->path.assign(target, static_cast<std::size_t>(n));
  bool readable = false;
  code->preload = startedWithPreload(peer.pid, readable);
  if (!readable) {
    return gone("its environment cannot be read");
  }
  struct stat executable {};
  if (::fstat(code->executable.get(), &executable) != 0) {
    return gone("its executable cannot be read");
  }
  code->foreign = foreignCode(peer.pid, executable);
  // Everything above was read from the process that connected only if it still runs now.
  if (!stillThePeer(*peer.pidfd, peer.pid)) {
    return gone("the process that connected has ended");
  }
  constexpr std::string_view kDeleted = " (deleted)";
  const bool deleted =
      code->path.size() > kDeleted.size() &&
      code->path.compare(code->path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
  const auto slash = code->path.rfind('/');
  if (!deleted && slash != std::string::npos) {
    code->name = code->path.substr(slash + 1);
    code->folder.reset(
        ::open(slash == 0 ? "/" : code->path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  report(status, CodeStatus{});
  return code;
}

CodeRef staticCode(const std::string& path, CodeStatus* status) {
  const auto missing = [&](const std::string& why) {
    report(status, failure(errSecCSStaticCodeNotFound, path + ": " + why));
    return nullptr;
  };
  UniqueFd top(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (top.get() < 0 || ::fstat(top.get(), &st) != 0) {
    return missing(std::strerror(errno));
  }
  auto code = std::make_shared<Code>();
  code->path = path;
  if (S_ISREG(st.st_mode)) {
    const auto slash = path.rfind('/');
    code->name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    code->folder.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    code->executable = std::move(top);
  } else if (S_ISDIR(st.st_mode)) {
    UniqueFd contents(::openat(top.get(), "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto info = contents.get() < 0 ? std::nullopt
                                         : readSmallFile(contents.get(), "Info.plist", kMaxSecurityFileBytes);
    const auto plist = info ? parsePlist(*info) : std::nullopt;
    const auto it = plist ? plist->find("CFBundleExecutable") : Dict::const_iterator{};
    const std::string* executable = plist && it != plist->end() ? it->second.get<std::string>() : nullptr;
    if (!executable || executable->empty() || executable->find('/') != std::string::npos ||
        *executable == "." || *executable == "..") {
      return missing("not a bundle with an executable");
    }
    code->name = *executable;
    code->folder.reset(::openat(contents.get(), "MacOS", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (code->folder.get() >= 0) {
      code->executable.reset(
          ::openat(code->folder.get(), executable->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    }
    struct stat exe {};
    if (code->executable.get() < 0 || ::fstat(code->executable.get(), &exe) != 0 || !S_ISREG(exe.st_mode)) {
      return missing("its executable cannot be opened");
    }
    code->path = path + "/Contents/MacOS/" + *executable;
  } else {
    return missing("neither a bundle nor an executable");
  }
  report(status, CodeStatus{});
  return code;
}

std::optional<Requirement> compileRequirement(const std::string& text, CodeStatus* status) {
  static const std::regex form(
      R"re(^(?:identifier "([A-Za-z0-9._-]+)" and )?anchor apple generic and certificate leaf\[subject\.OU\] = "([A-Za-z0-9._-]+)"$)re");
  std::smatch match;
  if (!std::regex_match(text, match, form)) {
    report(status, failure(errSecCSReqInvalid, "invalid or corrupted code requirement(s)"));
    return std::nullopt;
  }
  Requirement requirement;
  if (match[1].matched) {
    requirement.identifier = match[1].str();
  }
  requirement.team = match[2].str();
  requirement.text = text;
  report(status, CodeStatus{});
  return requirement;
}

CodeStatus checkGuestProcess(const Code& code) {
  if (!code.guest) {
    return CodeStatus{};
  }
  if (!stillThePeer(*code.pidfd, code.pid)) {
    return failure(errSecCSGuestInvalid, "the process that connected has ended");
  }
  if (auto risk = takeoverRisk(code.pid)) {
    return failure(errSecCSGuestInvalid, *risk);
  }
  // What was read above was the connected process's only if it still runs now.
  if (!stillThePeer(*code.pidfd, code.pid)) {
    return failure(errSecCSGuestInvalid, "the process that connected has ended");
  }
  return CodeStatus{};
}

CodeStatus checkValidity(const Code& code, const Requirement& requirement) {
  const auto guestValid = [&]() -> std::optional<CodeStatus> {
    if (!code.guest) {
      return std::nullopt;
    }
    if (code.preload) {
      return failure(errSecCSGuestInvalid, "the process was started with LD_PRELOAD");
    }
    if (code.foreign) {
      return failure(errSecCSGuestInvalid,
                     "the process runs code from " + *code.foreign + ", which others than root may change");
    }
    if (CodeStatus process = checkGuestProcess(code); !process.ok()) {
      return process;
    }
    return std::nullopt;
  };
  if (auto invalid = guestValid()) {
    return *invalid;
  }
  // The claims, then the requirement on the identity they claim, and only then the reading of the
  // whole executable.
  std::optional<CodeIdentity> identity;
  if (const CodeStatus& claims = code.claimed(identity); !claims.ok()) {
    return claims;
  }
  if (!identity->anchored || identity->teamIdentifier != requirement.team ||
      (requirement.identifier && identity->identifier != *requirement.identifier)) {
    return failure(errSecCSReqFailed, "failed to satisfy code requirement(s)");
  }
  if (const CodeStatus& content = code.contentMatches(); !content.ok()) {
    return content;
  }
  if (auto invalid = guestValid()) {
    return *invalid;
  }
  return CodeStatus{};
}

std::optional<CodeIdentity> signingIdentity(const Code& code) {
  std::optional<CodeIdentity> identity;
  return code.verified(identity).ok() ? identity : std::nullopt;
}

void signCode(const std::string& path, const std::string& identifier, const std::string& team,
              const SigningKey& key) {
  if (!isPlainName(identifier) || !isPlainName(team)) {
    throw std::runtime_error("the identifier and the team must be letters, digits and \".-_\"");
  }
  if (key.chainDER.empty()) {
    throw std::runtime_error("no certificate to sign with");
  }
  CodeStatus status;
  const CodeRef code = staticCode(path, &status);
  if (!code) {
    throw std::runtime_error(status.description);
  }
  const auto digest = digestOf(code->executable.get());
  if (!digest) {
    throw std::runtime_error("cannot read " + code->path);
  }
  std::unique_ptr<BIO, int (*)(BIO*)> bio(
      BIO_new_mem_buf(key.privateKeyPem.data(), static_cast<int>(key.privateKeyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const std::string message = signedMessage(identifier, team, *digest);
  std::size_t length = 0;
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("the key cannot sign");
  }
  std::vector<std::uint8_t> signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("the key cannot sign");
  }
  signature.resize(length);
  Array chain;
  for (const auto& der : key.chainDER) {
    chain.emplace_back(Data{std::vector<std::uint8_t>(der.begin(), der.end())});
  }
  writePlistAtomic(code->path + kSignatureSuffix,
                   {{"identifier", Value(identifier)},
                    {"team", Value(team)},
                    {"sha256", Value(Data{std::vector<std::uint8_t>(digest->begin(), digest->end())})},
                    {"signature", Value(Data{std::move(signature)})},
                    {"chain", Value(std::move(chain))}});
}

}  // namespace kiv::platform::security
