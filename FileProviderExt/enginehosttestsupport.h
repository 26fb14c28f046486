// The real engine for the extension's tests: fpetarnel started by the cloud stand-in
// (`kiv-syncpeer cloud`) as processes, kivfpd holding the engine's domain, a private HOME and
// group container. What lies in the cloud folder when it starts is what the engine knows.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::extension::test {

class EngineWithCloud {
 public:
  static constexpr const char* kProduct = "Kiv";
  static constexpr const char* kEngineApplication = "fpetarnel";

  // `fillCloud` writes the cloud's first contents into the folder it is given.
  explicit EngineWithCloud(const std::string& user,
                           const std::function<void(const std::filesystem::path&)>& fillCloud = nullptr) {
    namespace fpctl = kiv::platform::fileprovider::control;
    std::filesystem::create_directories(cloud());
    if (fillCloud) {
      fillCloud(cloud());
    }
    fpctl::registerProvider(kEngineApplication);
    sync_ = std::make_unique<kiv::thriftjson::PeerProcess>(
        kiv::test::builtProgram("kiv-syncpeer"),
        std::vector<std::string>{"cloud", "--product", kProduct, "--cloud", cloudRoot_.path().string(),
                                 "--user", user, "--engine", kiv::test::builtProgram("fpetarnel").string(),
                                 "--", "--product-name", kProduct, "--user-name", user, "--database-id", user,
                                 "--log-level", "debug"});
    const std::filesystem::path socket = container_.path() / (std::string(".") + kProduct + "_FpeToTarnel");
    kiv::test::waitUntil(
        [&] {
          if (!std::filesystem::exists(socket)) {
            return false;
          }
          for (const auto& state : fpctl::domains()) {
            if (state.owner == kEngineApplication) {
              domain_ = state.domain;
            }
          }
          return domain_.has_value();
        },
        std::chrono::seconds(60));
  }
  ~EngineWithCloud() {
    sync_->signal(SIGTERM);
    sync_->wait(std::chrono::seconds(20));
  }
  EngineWithCloud(const EngineWithCloud&) = delete;
  EngineWithCloud& operator=(const EngineWithCloud&) = delete;

  // The engine's domain; none when it did not come up (see transcript()).
  const std::optional<kiv::platform::fileprovider::Domain>& domain() const { return domain_; }
  std::filesystem::path cloud() const { return cloudRoot_.path() / "cloud"; }
  // The application group's container: the sockets and config.plist.
  const std::filesystem::path& container() const { return container_.path(); }
  std::string transcript() const { return sync_->transcript(); }
  // The engine's log files, one after the other, for failure messages.
  std::string engineLog() const {
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_.home() / "Library/Logs/Kiv", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) {
        all += kiv::test::readFile(it->path());
      }
    }
    return all;
  }
  // Whether any of the engine's log files holds `text`.
  bool engineLogged(const std::string& text) const {
    const auto logs = home_.home() / "Library/Logs/Kiv";
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(logs, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && kiv::test::readFile(it->path()).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  kiv::test::FileProviderDaemon daemon_;
  kiv::test::TempDir cloudRoot_;
  std::unique_ptr<kiv::thriftjson::PeerProcess> sync_;
  std::optional<kiv::platform::fileprovider::Domain> domain_;
};

}  // namespace kiv::extension::test
