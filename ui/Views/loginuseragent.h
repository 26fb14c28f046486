// The user agent of the application's web views: the web engine's own, followed by the product's
// token and version, determined once by asking a web view.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kiv::ui {

// Main thread only.
struct LoginUserAgent {
  // Once determined.
  static std::optional<std::string> defaultUserAgent;
  // The cached agent, given to the handler at once; else asks a new web view for its user agent:
  // the handler gets the agent with " KivDrive/<appVersion>" appended (then kept in
  // defaultUserAgent), or nothing; once, later, on the main thread.
  static void determineDefaultUserAgent(const std::string& appVersion,
                                        std::function<void(std::optional<std::string>)> handler);
};

}  // namespace kiv::ui
