// The built module as the extension host loads it: one exported symbol, the ABI version, the
// bundle's identifier, a principal class whose roles the host finds across the module's boundary,
// and the fatal stop of a domain without a manager.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/thriftservice.h"
#include "FileProviderExtensionToTarnel.h"
#include "platform/fileprovider/extension.h"
#include "platform/foundation/bundle.h"
#include "shared/IPC/groupsocketpath.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;

// Nothing calls dlclose, so the entry and the code behind it stay mapped until the process ends,
// and a second call finds the module already loaded. A failed load records a test failure and
// gives null; a missing symbol gives null without one, so the result needs a check before use.
const fp::ExtensionEntry* loadEntry() {
  // RTLD_NOW resolves the module's undefined symbols at load time, so a missing function shows up
  // here with a dlerror text instead of at its first call. RTLD_LOCAL keeps the module's symbols
  // out of the lookup of libraries loaded later.
  void* module = ::dlopen(KIV_FILEPROVIDER_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    ADD_FAILURE() << ::dlerror();
    return nullptr;
  }
  using EntryPoint = const fp::ExtensionEntry* (*)();
  auto entry = reinterpret_cast<EntryPoint>(::dlsym(module, "kiv_fp_extension_entry"));
  return entry ? entry() : nullptr;
}

// The host's side: the domain's manager, or none.
class ModuleTestHost : public fp::Host {
 public:
  explicit ModuleTestHost(std::shared_ptr<fp::Manager> manager) : manager_(std::move(manager)) {}
  std::shared_ptr<fp::Manager> manager() override { return manager_; }
  std::string bundleIdentifier() const override { return "com.kiv.desktop.kivfileprovider"; }
  std::filesystem::path bundlePath() const override { return KIV_FILEPROVIDER_BUNDLE; }

 private:
  // Null stands for a domain without a manager, which is the case the fatal-stop test builds.
  std::shared_ptr<fp::Manager> manager_;
};

// Plays the sync application's end of the "FpeToTarnel" service. The generated null handler
// answers the other calls by doing nothing, and the mutex is there because fpeReady can arrive on
// a thread other than the test's.
class ModuleEngine : public FileProviderExtensionToTarnelNull {
 public:
  void fpeReady(const FpeReadyParams& params) override {
    std::lock_guard<std::mutex> lock(mutex);
    identifiers.push_back(params.identifier);
  }
  std::mutex mutex;
  std::vector<std::string> identifiers;
};

TEST(KivFileProviderModule, ExportsOnlyItsEntryAtTheHostsAbiVersion) {
  const auto entry = loadEntry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->abiVersion, fp::kExtensionAbiVersion);
  EXPECT_TRUE(entry->factory);

  std::set<std::string> exported;
  const std::string command = std::string("nm -D --defined-only '") + KIV_FILEPROVIDER_MODULE + "'";
  // pclose as the deleter also reaps the child when an assertion leaves the test early. popen
  // succeeds even where nm cannot be run; the set then stays empty and the comparison below fails.
  std::unique_ptr<FILE, int (*)(FILE*)> nm(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(nm);
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), nm.get())) {
    std::istringstream fields(line.data());
    std::string address, kind, name;
    // A defined symbol has three fields, such as "0000000000001139 T kiv_fp_extension_entry"; a
    // line with fewer is passed over.
    if (fields >> address >> kind >> name) {
      exported.insert(name);
    }
  }
  // Comparing the whole set catches an additional exported symbol as well as a missing entry.
  EXPECT_EQ(exported, std::set<std::string>{"kiv_fp_extension_entry"});

  const auto bundle = kp::Bundle::at(KIV_FILEPROVIDER_BUNDLE);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->identifier(), "com.kiv.desktop.kivfileprovider");
  EXPECT_TRUE(fs::is_regular_file(fs::path(KIV_FILEPROVIDER_BUNDLE) / "Contents/MacOS/kivfileprovider.so"));
}

class KivFileProviderModuleRun : public ::testing::Test {
 protected:
  KivFileProviderModuleRun() {
    domain_.identifier = "kiv";
    domain_.displayName = "Kiv Drive";
  }
  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  // Must be declared after container_, whose path its initialiser reads. Members are destroyed in
  // reverse order, so the variable's guard goes before the directory it names.
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  kiv::test::TempDir folders_;
  fp::Domain domain_;
};

TEST_F(KivFileProviderModuleRun, BuildsAConnectedExtensionWhoseRolesTheHostFinds) {
  auto engine = std::make_shared<ModuleEngine>();
  // The server has to be up before the factory runs: the test looks for the fpeReady call right
  // after the factory has returned and does not wait for it.
  auto server = ThriftService::start("FpeToTarnel", domain_.displayName,
                                     std::make_shared<FileProviderExtensionToTarnelProcessor>(engine));
  ASSERT_TRUE(server);
  const auto entry = loadEntry();
  ASSERT_TRUE(entry);
  ModuleTestHost host(std::make_shared<test::FolderManager>(domain_, folders_.path(), folders_.path()));
  auto extension = entry->factory(domain_, host);
  ASSERT_TRUE(extension);
  // The object's class lives in the module while the role types named here are compiled into the
  // test, so the casts show that both sides agree on those types at run time.
  EXPECT_TRUE(dynamic_cast<fp::CustomAction*>(extension.get()));
  EXPECT_TRUE(dynamic_cast<fp::UserInteractionSuppressing*>(extension.get()));
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    ASSERT_EQ(engine->identifiers.size(), 1u);
    EXPECT_EQ(engine->identifiers[0].size(), 36u);
  }
  // The extension is shut down and released while the server still runs, so its connection does
  // not lose the other end first.
  extension->invalidate();
  extension.reset();
  server->stop();
}

TEST_F(KivFileProviderModuleRun, ADomainWithoutAManagerStopsTheProcessBeforeAnyServer) {
  // The child is a fork of this process, so that it shares this test's home and container.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child must end with EXIT_FAILURE and have the text on its standard error. If the factory
  // returned, exit(0) would end the child with the wrong status and the expectation would fail.
  EXPECT_EXIT(
      {
        const auto entry = loadEntry();
        ModuleTestHost host(nullptr);
        entry->factory(domain_, host);
        std::exit(0);
      },
      ::testing::ExitedWithCode(EXIT_FAILURE),
      "Fatal error: Enumerator object for materialized set could not be created");
  // Socket files outlast a process that ends without removing them, so their absence from the
  // shared container shows that the stop came before either server was made.
  EXPECT_FALSE(fs::exists(ipc::groupSocketPath("TarnelToFpe", domain_.displayName, true)));
  EXPECT_FALSE(fs::exists(ipc::groupSocketPath("EngineToFpe", domain_.displayName, true)));
  // The cause is in the extension's log.
  std::string logged;
  // The iterator throws if the directory does not exist, so a child that logged nothing there
  // fails the test as well.
  for (const auto& file : fs::directory_iterator(home_.home() / "Library/Logs/Kiv/Kiv")) {
    logged += kiv::test::readFile(file.path());
  }
  EXPECT_NE(logged.find("Could not create an instance of the NSFileProviderManager"), std::string::npos)
      << logged;
}

}  // namespace
}  // namespace kiv::extension
