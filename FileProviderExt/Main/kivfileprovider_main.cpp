// The module's entry point: the one symbol the extension host looks up in kivfileprovider.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "FileProviderExt/Main/fileproviderextension.h"
#include "platform/fileprovider/extension.h"

namespace {

namespace fp = kiv::platform::fileprovider;

// The host's side of the framework for the extension's observers. The host outlives every
// extension object it makes.
class HostFramework final : public kiv::extension::FileProviderManagerProtocol {
 public:
  explicit HostFramework(fp::Host& host) : host_(host) {}
  std::shared_ptr<fp::Enumerator> enumeratorForMaterializedItems() override {
    return host_.enumeratorForMaterializedItems();
  }
  std::shared_ptr<kiv::platform::Progress> globalProgress(fp::FileOperationKind kind) override {
    return host_.globalProgress(kind);
  }

 private:
  fp::Host& host_;
};

// One principal class per domain. No exception leaves the module: a failure to build the
// instance ends the process with its report, as a fatal start-up condition does.
std::shared_ptr<fp::ReplicatedExtension> makeExtension(const fp::Domain& domain, fp::Host& host) {
  try {
    return kiv::extension::FileProviderExtension::make(domain, host.manager(),
                                                       std::make_shared<HostFramework>(host));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Fatal error: the extension could not be created: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Fatal error: the extension could not be created\n");
  }
  // Every stream, so that the log records written last are kept too.
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

const fp::ExtensionEntry kEntry{fp::kExtensionAbiVersion, &makeExtension};

}  // namespace

extern "C" __attribute__((visibility("default"))) const fp::ExtensionEntry* kiv_fp_extension_entry() {
  return &kEntry;
}
