// kiv-notify: what the user sees of the delivered notifications, and the user's clicks.
//   kiv-notify list [--bundle ID]                 a JSON array of the delivered notifications
//   kiv-notify click IDENTIFIER [ACTION] [--bundle ID]
// list prints {"bundle", "identifier", "title", "body", "sound", "category", "attachments"} for each.
// click asks the program to hear of a click (the action: a button's identifier, else the click on
// the notification itself); without --bundle, the first program that shows the identifier.
// Exit status 0 on success, 1 when there is no such notification, 2 for a bad command line.
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/usernotify/usernotify.h"

namespace un = kiv::platform::usernotify;
using Json = nlohmann::json;

namespace {

int usage() {
  std::cerr << "usage: kiv-notify list [--bundle ID] | click IDENTIFIER [ACTION] [--bundle ID]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string bundle;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--bundle" && i + 1 < args.size()) {
      bundle = args[++i];
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.empty()) {
    return usage();
  }
  try {
    const std::vector<std::string> bundles =
        bundle.empty() ? un::Spool::bundles() : std::vector<std::string>{bundle};
    if (positional[0] == "list" && positional.size() == 1) {
      Json out = Json::array();
      for (const auto& b : bundles) {
        for (const auto& request : un::Spool(b).delivered()) {
          Json attachments = Json::array();
          for (const auto& a : request.content.attachments) {
            attachments.push_back({{"identifier", a.identifier}, {"file", a.path}, {"type", a.typeHint}});
          }
          out.push_back({{"bundle", b},
                         {"identifier", request.identifier},
                         {"title", request.content.title},
                         {"body", request.content.body},
                         {"sound", request.content.sound},
                         {"category", request.content.categoryIdentifier},
                         {"attachments", attachments}});
        }
      }
      std::cout << out.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
      return 0;
    }
    if (positional[0] == "click" && (positional.size() == 2 || positional.size() == 3)) {
      const std::string action =
          positional.size() == 3 ? positional[2] : std::string(un::kDefaultActionIdentifier);
      for (const auto& b : bundles) {
        un::Spool spool(b);
        if (spool.contains(positional[1])) {
          spool.respond({positional[1], action});
          return 0;
        }
      }
      std::cerr << "kiv-notify: no delivered notification " << positional[1] << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "kiv-notify: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
