// A coordinated read of a dataless file in a domain an extension serves: kivfpd fetches it through
// kivfpext and the fake extension, as an open through the mount would, for the reading program.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/defaults/userdefaults.h"
#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
using Json = nlohmann::json;

namespace {

class CoordinatedReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(state_)
        << Json{{"items", Json::array({{{"identifier", "r"}, {"filename", "remote.txt"}, {"size", 13}}})}}
               .dump();
    fp::control::registerProvider(fp::control::callerApplication(), kiv::test::builtProgram("kiv_fpfake.so"));
    domain_.identifier = "R";
    domain_.displayName = "Reads";
    domain_.userInfo["fpfakeState"] = state_.string();
    std::promise<std::optional<fp::Error>> added;
    fp::Manager::addDomain(domain_, [&](const std::optional<fp::Error>& error) { added.set_value(error); });
    ASSERT_EQ(added.get_future().get(), std::nullopt);
    const auto manager = fp::Manager::forDomain(domain_);
    ASSERT_TRUE(manager);
    std::promise<std::optional<fp::Error>> signalled;
    manager->signalEnumerator(fp::kWorkingSetContainerItemIdentifier,
                              [&](const std::optional<fp::Error>& error) { signalled.set_value(error); });
    ASSERT_EQ(signalled.get_future().get(), std::nullopt);
    ASSERT_TRUE(kiv::test::waitUntil([&] { return fs::exists(file()); }));
  }

  // What the extension keeps in its defaults (a bare module's are kivfpext's).
  static void denyList(const kp::Array& names) {
    kp::UserDefaults::suite("kivfpext")->set("NSFileProviderExtensionNonMaterializingProcessNames", names);
  }
  int fetches() const {
    std::ifstream in(state_.string() + ".calls");
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      count += line.find("\"op\":\"fetchContents\"") != std::string::npos ? 1 : 0;
    }
    return count;
  }
  std::optional<fp::Error> read(std::string& bytes) {
    return fp::coordinateReading(file(), [&](const fs::path& p) { bytes = kiv::test::readFile(p); });
  }
  fs::path file() const { return home_.home() / "Library/CloudStorage/Reads/remote.txt"; }

  kiv::test::ScopedHome home_;
  kiv::test::FileProviderDaemon daemon_;
  kiv::test::TempDir dir_;
  fs::path state_ = dir_ / "fpfake.json";
  fp::Domain domain_;
};

TEST_F(CoordinatedReadTest, FetchesThroughTheExtensionUnlessTheReaderIsDenied) {
  // Known by its executable's name, which the 15-character command name cuts short.
  const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  ASSERT_GT(self.size(), 15u);
  denyList({"quicklookd", self});
  std::string bytes;
  const auto refused = read(bytes);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->domain, fp::kCocoaErrorDomain);
  EXPECT_EQ(refused->code, fp::code::kFileReadNoPermission);
  EXPECT_EQ(fetches(), 0);

  // A new list applies at once.
  denyList({"quicklookd"});
  EXPECT_EQ(read(bytes), std::nullopt);
  EXPECT_EQ(bytes, "contents of r");
  EXPECT_EQ(fetches(), 1);
  std::optional<fp::Error> statusError;
  EXPECT_EQ(fp::downloadingStatus(file(), statusError), fp::DownloadingStatus::Current);

  // Materialized, it reads for everybody, without a download.
  denyList({self});
  bytes.clear();
  EXPECT_EQ(read(bytes), std::nullopt);
  EXPECT_EQ(bytes, "contents of r");
  EXPECT_EQ(fetches(), 1);
}

}  // namespace
