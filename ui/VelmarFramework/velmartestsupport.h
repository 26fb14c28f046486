// For the web-application host's tests: a main bundle in a temporary folder holding a small web
// application, and a log handler that keeps the host's lines.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/support/testsupport.h"
#include "ui/VelmarFramework/xplatformlog.h"

namespace kiv::ui::velmar::test {

// The lines logged through XPlatformLog since the process started; installed on first use.
class RecordingLogHandler : public XPlatformLogHandler {
 public:
  struct Line {
    XPlatformLogLevel level;
    std::string message;
    std::string tag;
  };
  static RecordingLogHandler& installed() {
    static auto* handler = [] {
      auto made = std::make_shared<RecordingLogHandler>();
      XPlatformLog::configure(made);
      return new std::shared_ptr<RecordingLogHandler>(made);
    }();
    return **handler;
  }
  void log(XPlatformLogLevel level, std::string_view message, std::string_view tag, std::string_view,
           std::int32_t, std::string_view) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, std::string(message), std::string(tag)});
  }
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool has(XPlatformLogLevel level, const std::string& text) {
    for (const auto& line : lines()) {
      if (line.level == level && line.message == text) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// A main bundle (KIV_MAIN_BUNDLE) with the application "app" in its resources: index.html, app.js,
// style.css, logo.PNG, data.json, docs/index.html, docs/app.min.js; a sibling folder "app-old" and
// a file beside the application that only a link inside it reaches.
struct WebAppBundle {
  kiv::test::TempDir bundle;
  std::filesystem::path resources = bundle.path() / "Contents/Resources";
  std::filesystem::path app = resources / "app";
  kiv::test::ScopedEnv env{"KIV_MAIN_BUNDLE", bundle.path().string()};

  WebAppBundle() {
    std::filesystem::create_directories(app / "docs");
    std::filesystem::create_directories(resources / "app-old");
    write(app / "index.html", "<html>index</html>");
    write(app / "app.js", "console.log(1);");
    write(app / "style.css", "body{}");
    write(app / "logo.PNG", std::string("\x89PNG\r\n\x1a\n", 8));
    write(app / "data.json", "{}");
    write(app / "docs/index.html", "<html>docs</html>");
    write(app / "docs/app.min.js", "min");
    write(resources / "app-old/x.html", "old");
    write(resources / "secret.html", "secret");
    std::filesystem::create_symlink(resources / "secret.html", app / "linked.html");
  }
  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

}  // namespace kiv::ui::velmar::test
