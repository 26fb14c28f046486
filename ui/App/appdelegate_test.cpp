#include "ui/App/appdelegate.h"

#include <gtest/gtest.h>

namespace {

struct RootCase {
  std::string root;
  std::optional<std::string> shown;
};

}  // namespace

TEST(AppDelegateHelpers, RootFolderNameLosesItsDomainPrefixOnlyWhenItHasOne) {
  const RootCase cases[] = {
      {"/Users/me/Library/CloudStorage/Kiv-Work", "Work"},
      {"/Users/me/Library/CloudStorage/Kiv-Work/", "Work"},
      {"/Users/me/Library/CloudStorage/Kiv", std::nullopt},
      {"/Users/me/Library/CloudStorage/Other-Work", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto delegate = kiv::ui::AppDelegate::create();
    delegate->kivFolderPath = c.root;
    EXPECT_EQ(delegate->getRootFolderWithoutDomainPrefix(), c.shown) << c.root;
    // Cached once found, whatever the root becomes.
    delegate->kivFolderPath = "/elsewhere/Kiv-Other";
    EXPECT_EQ(delegate->getRootFolderWithoutDomainPrefix(),
              c.shown ? c.shown : std::optional<std::string>("Other"))
        << c.root;
  }
}

TEST(AppDelegateHelpers, IconPathJoinsRootAndRelativePathWithOneSeparator) {
  auto delegate = kiv::ui::AppDelegate::create();
  const struct {
    std::string root, relative, path;
  } cases[] = {
      {"/r/Kiv-W", "a/b.pdf", "/r/Kiv-W/a/b.pdf"},
      {"/r/Kiv-W/", "a/b.pdf", "/r/Kiv-W/a/b.pdf"},
      {"/r/Kiv-W", "/a/b.pdf", "/r/Kiv-W/a/b.pdf"},
      {"/r/Kiv-W/", "/a", "/r/Kiv-W/a"},
  };
  for (const auto& c : cases) {
    delegate->kivFolderPath = c.root;
    EXPECT_EQ(delegate->getIconForFile(c.relative).path, c.path);
  }
  delegate->kivFolderPath = "/r";
  EXPECT_EQ(delegate->getIconForFile("x.pdf").contentType, "com.adobe.pdf");
  EXPECT_EQ(delegate->getIconForFile("folder").contentType, std::nullopt);
}
