// For kiv-syncpeer's tests with the real Kiv_UI: the stand-in started as a process in a temporary
// HOME, its control command, and Kiv_UI's log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ui/headless/driver.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::peers {

struct UiPeer : ::testing::Test {
  kiv::test::ScopedHome home;
  std::filesystem::path base = home.home() / "peer";

  std::unique_ptr<thriftjson::PeerProcess> start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"cloud",
                                  "--product",
                                  "Kiv",
                                  "--cloud",
                                  base.string(),
                                  "--ui",
                                  kiv::test::builtProgram("Kiv_UI").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<thriftjson::PeerProcess>(kiv::test::builtProgram("kiv-syncpeer"), args);
  }

  // Starts the stand-in with Kiv_UI serving its test driver (`uiDriver`) and waits until the
  // application watches the sync application (its prompt manager and windows are then in place);
  // null, with the failure recorded, when it does not get there.
  std::unique_ptr<thriftjson::PeerProcess> startDriven(const std::vector<std::string>& extra = {}) {
    const std::filesystem::path folder = home.platformRoot() / "driver";
    std::filesystem::create_directories(folder);
    const std::string socket = (folder / "ui").string();
    kiv::test::ScopedEnv env{"KIV_UI_DRIVER", socket};
    std::optional<kiv::test::ScopedEnv> clock;
    if (manualClock) {
      clock.emplace("KIV_DISPATCH_CLOCK", "manual");
    }
    auto peer = start(extra);
    if (!kiv::test::waitUntil([&] { return inLogNow("Started watching Engine process"); })) {
      ADD_FAILURE() << "Kiv_UI did not start watching the sync application\n" << peer->transcript();
      return nullptr;
    }
    uiDriver.emplace(socket);
    return peer;
  }
  std::optional<kiv::platform::ui::uitest::Driver> uiDriver;
  // Whether startDriven() runs Kiv_UI on a manual clock, which only uiDriver->advanceClock() moves.
  bool manualClock = false;

  // Runs `kiv-syncpeer ctl`; its exit status and its answer.
  std::pair<int, nlohmann::json> control(const std::vector<std::string>& operands) {
    std::vector<std::string> args{"ctl", "--cloud", base.string()};
    args.insert(args.end(), operands.begin(), operands.end());
    thriftjson::PeerProcess ctl(kiv::test::builtProgram("kiv-syncpeer"), args);
    ctl.closeStdin();
    std::string out;
    while (auto line = ctl.waitFor([](const nlohmann::json&) { return true; })) {
      out += (line->contains("text") ? (*line)["text"].get<std::string>() : line->dump()) + "\n";
    }
    const int status = ctl.wait().value_or(-1);
    return {status, nlohmann::json::parse(out, nullptr, false)};
  }

  // Whether Kiv_UI's log comes to hold `text`. Its logger writes records in batches, some time
  // after they are made, so this waits for the line up to the usual time-out.
  bool logged(const std::string& text) {
    return kiv::test::waitUntil([&] { return inLogNow(text); });
  }

  // Whether Kiv_UI's log still lacks `text` once the records made so far have had time to reach
  // the file (a batch is written within 100 ms; this gives it ten times as long).
  bool neverLogged(const std::string& text) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return !inLogNow(text);
  }

  bool inLogNow(const std::string& text) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home.home() / "Library/Logs/Kiv/Kiv", ec)) {
      std::ifstream in(entry.path());
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  static nlohmann::json received(const std::string& method) {
    return {{"event", "in"}, {"service", "UIToSync"}, {"method", method}};
  }

  // Sends a SyncToUI call through the stand-in. Kiv_UI answers a two-way call on that connection
  // only after the calls before it: one follows a one-way call, so that what the test does next
  // finds the call taken.
  void ui(const std::string& method, const nlohmann::json& args = nlohmann::json::object()) {
    const auto [status, answer] = control({"ui", method, args.dump()});
    EXPECT_EQ(status, 0) << method;
    if (status == 0 && answer.is_object() && answer.contains("reply") && answer["reply"].is_null()) {
      EXPECT_EQ(control({"ui", "lastUsedLoginFlow"}).first, 0) << "after " << method;
    }
  }
  // Each UIToSync call of `method` the stand-in received, in order, as recorded: "method",
  // "args", ...
  std::vector<nlohmann::json> receivedCalls(const std::string& method) {
    std::vector<nlohmann::json> out;
    const nlohmann::json calls = control({"dump"}).second["ui"]["calls"];
    for (const auto& call : calls) {
      if (call.value("method", "") == method) {
        out.push_back(call);
      }
    }
    return out;
  }
  // The arguments of each UIToSync call of `method` the stand-in received, in order.
  std::vector<nlohmann::json> receivedArgs(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (const auto& call : receivedCalls(method)) {
      out.push_back(call.value("args", nlohmann::json::object()));
    }
    return out;
  }
  int receivedCount(const std::string& method) { return static_cast<int>(receivedCalls(method).size()); }
  // The window with the identifier shown by the driven Kiv_UI, once `ready` holds for it; null
  // (with the failure recorded) otherwise.
  template <class Ready>
  nlohmann::json windowWhen(const std::string& identifier, Ready ready);
  nlohmann::json windowShown(const std::string& identifier) {
    return windowWhen(identifier, [](const nlohmann::json&) { return true; });
  }
  // The shown alert with the identifier; null (with the failure recorded) when none shows.
  nlohmann::json alertShown(const std::string& identifier) {
    nlohmann::json found;
    EXPECT_TRUE(kiv::test::waitUntil([&] {
      const nlohmann::json tree = uiDriver->tree();
      for (const auto& alert : tree["alerts"]) {
        if (alert.value("identifier", "") == identifier) {
          found = alert;
        }
      }
      return !found.is_null();
    })) << identifier
        << "\n"
        << uiDriver->tree()["alerts"].dump(1);
    return found;
  }
  bool gone(const std::string& identifier);
};

// The first node of a driver tree (a window's "content") with the accessibility identifier;
// null when there is none.
inline nlohmann::json findNode(const nlohmann::json& node, const std::string& id) {
  if (!node.is_object()) {
    return nullptr;
  }
  if (node.value("id", "") == id) {
    return node;
  }
  for (const auto& child : node.value("children", nlohmann::json::array())) {
    if (auto found = findNode(child, id); !found.is_null()) {
      return found;
    }
  }
  return nullptr;
}

// The same, an empty object when there is none (so that its fields read as absent).
inline nlohmann::json nodeIn(const nlohmann::json& node, const std::string& id) {
  auto found = findNode(node, id);
  return found.is_null() ? nlohmann::json::object() : found;
}

// A node's property; empty when it has none.
inline std::string nodeProp(const nlohmann::json& node, const std::string& name) {
  if (!node.is_object()) {
    return {};
  }
  return node.value("props", nlohmann::json::object()).value(name, "");
}

// The shown window with the identifier in a driver tree; null when it is not shown.
inline nlohmann::json shownWindow(const nlohmann::json& tree, const std::string& identifier) {
  for (const auto& window : tree.value("windows", nlohmann::json::array())) {
    if (window.value("identifier", "") == identifier) {
      return window;
    }
  }
  return nullptr;
}

// The last alert with the identifier in a driver tree; null when none is up.
inline nlohmann::json shownAlert(const nlohmann::json& tree, const std::string& identifier) {
  nlohmann::json found;
  for (const auto& alert : tree.value("alerts", nlohmann::json::array())) {
    if (alert.value("identifier", "") == identifier) {
      found = alert;
    }
  }
  return found;
}

// That alert once the driver shows it; null when it does not come.
inline nlohmann::json alertWhenShown(kiv::platform::ui::uitest::Driver& driver,
                                     const std::string& identifier) {
  nlohmann::json found;
  kiv::test::waitUntil([&] {
    found = shownAlert(driver.tree(), identifier);
    return !found.is_null();
  });
  return found;
}

template <class Ready>
nlohmann::json UiPeer::windowWhen(const std::string& identifier, Ready ready) {
  nlohmann::json window;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    window = shownWindow(uiDriver->tree(), identifier);
    return !window.is_null() && ready(window);
  })) << identifier
      << "\n"
      << uiDriver->tree().dump(1);
  return window;
}

inline bool UiPeer::gone(const std::string& identifier) {
  return kiv::test::waitUntil([&] { return shownWindow(uiDriver->tree(), identifier).is_null(); });
}

}  // namespace kiv::peers
