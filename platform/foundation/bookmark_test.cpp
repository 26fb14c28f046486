/*
 * Takes a bookmark through a round trip over a real temporary folder, with a map answering the
 * volume lookup, then changes the place and resolves the same data again. Data of the wrong form
 * and a bookmark without a UUID are tested apart.
 */
#include "platform/foundation/bookmark.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "testing/support/testsupport.h"

namespace {

namespace url = kp::url;

TEST(Bookmark, ResolvesToItsPathAndTellsWhenThePlaceChanged) {
  kiv::test::TempDir dir;
  const auto folder = dir.path() / "Drive";
  std::filesystem::create_directories(folder);
  std::map<std::filesystem::path, std::string> volumeAt = {{folder, "aaaaaaaa-0000-0000-0000-000000000001"}};
  // Captures the map by reference, so later edits to it act as a change of volume.
  const url::VolumeUUIDLookup lookup = [&](const std::filesystem::path& p) -> std::optional<std::string> {
    const auto it = volumeAt.find(p);
    return it != volumeAt.end() ? std::optional<std::string>(it->second) : std::nullopt;
  };

  // sub is never created, so the path must be tidied as text; the UUID differs from the map's only
  // in letter case.
  const std::string data = url::bookmark(folder / "sub" / ".." / "", "AAAAAAAA-0000-0000-0000-000000000001");
  auto resolved = url::resolve(data, lookup);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->path, folder);
  EXPECT_FALSE(resolved->stale);
  EXPECT_TRUE(url::startAccessing(resolved->path));

  // Another volume now mounted at the same place.
  volumeAt[folder] = "BBBBBBBB-0000-0000-0000-000000000002";
  EXPECT_TRUE(url::resolve(data, lookup)->stale);
  // The folder gone.
  std::filesystem::remove(folder);
  // The map still holds the folder, so here staleness comes from the existence check.
  EXPECT_TRUE(url::resolve(data, lookup)->stale);
  EXPECT_FALSE(url::startAccessing(folder));
}

TEST(Bookmark, DataThatIsNoBookmarkIsRefused) {
  std::string error;
  EXPECT_FALSE(url::resolve("not a property list", nullptr, &error));
  EXPECT_FALSE(error.empty());
  const std::string rootOnly = url::bookmark("/", std::nullopt);
  // A bookmark without a volume resolves while its path exists.
  auto root = url::resolve(rootOnly, nullptr);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->stale);
}

}  // namespace
