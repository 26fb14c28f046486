// kivfpext: runs one domain's File Provider extension for kivfpd. Loads the extension module,
// checks its ABI, creates the extension object and serves kivfpd's requests on the link it was
// given, while the main thread runs the main run loop. The end of the link ends the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/runloop.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/host/extensionserver.h"
#include "platform/fileprovider/host/hostofferings.h"
#include "platform/fileprovider/protocol.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/socket.h"

namespace fp = kiv::platform::fileprovider;
namespace fs = std::filesystem;
namespace exitcode = fp::host::exitcode;

namespace {

constexpr const char* kUsage = "usage: kivfpext --bundle PATH --domain-json JSON --fd N\n";

[[noreturn]] void fail(int status, const std::string& message) {
  std::fprintf(stderr, "kivfpext: %s\n", message.c_str());
  // Every stream, so that the log records the extension wrote last are kept too.
  std::fflush(nullptr);
  std::_Exit(status);
}

class HostImpl final : public fp::Host {
 public:
  HostImpl(fp::Domain domain, std::string identifier, fs::path path)
      : domain_(std::move(domain)),
        identifier_(std::move(identifier)),
        path_(std::move(path)),
        transfers_(std::make_shared<fp::host::GlobalTransfers>()) {}

  std::shared_ptr<fp::Manager> manager() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!manager_) {
      manager_ = fp::Manager::forDomain(domain_);
    }
    return manager_;
  }
  std::string bundleIdentifier() const override { return identifier_; }
  fs::path bundlePath() const override { return path_; }
  std::shared_ptr<fp::Enumerator> enumeratorForMaterializedItems() override {
    return fp::host::makeMaterializedItemsEnumerator(domain_.identifier);
  }
  std::shared_ptr<kp::Progress> globalProgress(fp::FileOperationKind kind) override {
    return transfers_->progress(kind);
  }
  // What the extension server counts into the global progress.
  const std::shared_ptr<fp::host::GlobalTransfers>& transfers() const { return transfers_; }

 private:
  const fp::Domain domain_;
  const std::string identifier_;
  const fs::path path_;
  const std::shared_ptr<fp::host::GlobalTransfers> transfers_;
  // Guards manager_.
  std::mutex mutex_;
  std::shared_ptr<fp::Manager> manager_;
};

struct Module {
  fs::path library;
  fs::path bundle;
  std::string identifier;
  bool isBundle = false;
};

// A bundle folder (Contents/Info.plist names the library in Contents/MacOS), or the library itself.
Module findModule(const fs::path& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    return Module{path, path.parent_path(), std::string(), false};
  }
  const auto bundle = kp::Bundle::at(path);
  if (!bundle) {
    fail(exitcode::kModuleNotLoaded, "no extension module at " + path.string());
  }
  Module module{{}, path, bundle->identifier(), true};
  const fs::path binaries = path / "Contents" / "MacOS";
  if (const auto executable = bundle->info("CFBundleExecutable")) {
    if (const std::string* name = executable->get<std::string>(); name && fp::wire::isPathComponent(*name)) {
      module.library = binaries / *name;
    }
  }
  if (module.library.empty()) {
    for (const auto& entry : fs::directory_iterator(binaries, ec)) {
      if (entry.path().extension() == ".so") {
        module.library = entry.path();
        break;
      }
    }
  }
  if (module.library.empty() || !fs::is_regular_file(module.library, ec)) {
    fail(exitcode::kModuleNotLoaded, "the bundle " + path.string() + " holds no extension module");
  }
  return module;
}

int linkFd(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0 || value > 1 << 20) {
    fail(exitcode::kUsage, "not a descriptor: " + text);
  }
  const int fd = static_cast<int>(value);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    fail(exitcode::kLinkRefused, "descriptor " + text + " is not a socket");
  }
  try {
    kp::requireSameUid(fd);
  } catch (const std::exception& e) {
    fail(exitcode::kLinkRefused, std::string("the link is refused: ") + e.what());
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bundleArg;
  std::string domainArg;
  std::string fdArg;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      fail(exitcode::kUsage, std::string("missing value of ") + arg + "\n" + kUsage);
    }
    if (arg == "--bundle") {
      bundleArg = argv[++i];
    } else if (arg == "--domain-json") {
      domainArg = argv[++i];
    } else if (arg == "--fd") {
      fdArg = argv[++i];
    } else {
      fail(exitcode::kUsage, "unknown argument " + arg + "\n" + kUsage);
    }
  }
  if (bundleArg.empty() || domainArg.empty() || fdArg.empty()) {
    fail(exitcode::kUsage, kUsage);
  }
  const int fd = linkFd(fdArg);
  fp::Domain domain;
  try {
    const auto json = fp::wire::parseMessage(domainArg);
    if (!json) {
      throw std::invalid_argument("not JSON");
    }
    domain = fp::wire::domainFromJson(*json);
  } catch (const std::exception& e) {
    fail(exitcode::kUsage, std::string("not a domain: ") + e.what());
  }

  const Module module = findModule(bundleArg);
  if (module.isBundle) {
    // The extension's own bundle is its main bundle, as in the system's extension host.
    ::setenv("KIV_MAIN_BUNDLE", module.bundle.c_str(), 1);
  } else {
    // Not the daemon's: a bare module has no bundle of its own.
    ::unsetenv("KIV_MAIN_BUNDLE");
  }
  void* handle = ::dlopen(module.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    fail(exitcode::kModuleNotLoaded, "cannot load the extension module " + module.library.string() + ": " +
                                         (why ? why : "unknown error"));
  }
  using EntryFunction = const fp::ExtensionEntry* (*)();
  auto* entryFunction = reinterpret_cast<EntryFunction>(::dlsym(handle, "kiv_fp_extension_entry"));
  if (!entryFunction) {
    fail(exitcode::kNoEntry,
         "the extension module " + module.library.string() + " does not export kiv_fp_extension_entry");
  }
  const fp::ExtensionEntry* entry = entryFunction();
  if (!entry || entry->abiVersion != fp::kExtensionAbiVersion || !entry->factory) {
    fail(exitcode::kAbiMismatch,
         "the extension module " + module.library.string() + " speaks extension ABI version " +
             (entry ? std::to_string(entry->abiVersion) : std::string("(none)")) +
             "; this host speaks version " + std::to_string(fp::kExtensionAbiVersion));
  }

  // The main thread's loop is the main run loop; made before the extension may ask for it.
  const auto mainLoop = kp::dispatch::RunLoop::current();
  HostImpl host(domain, module.identifier, module.bundle);
  std::shared_ptr<fp::ReplicatedExtension> extension;
  try {
    extension = entry->factory(domain, host);
  } catch (const std::exception& e) {
    fail(exitcode::kNoExtension, std::string("the extension could not be created: ") + e.what());
  }
  if (!extension) {
    fail(exitcode::kNoExtension,
         "the extension module made no extension for the domain " + domain.identifier);
  }

  std::thread link([&] {
    {
      fp::host::ExtensionServer server(fd, std::move(extension), host.transfers());
      server.serve();
    }
    mainLoop->stop();
  });
  mainLoop->run();
  link.join();
  std::fflush(nullptr);
  // Work the extension still runs on other threads is not waited for: the link, and with it the
  // extension's life, has ended.
  std::_Exit(0);
}
