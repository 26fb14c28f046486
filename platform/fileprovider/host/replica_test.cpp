#include "platform/fileprovider/host/replica.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
namespace host = kiv::platform::fileprovider::host;

namespace {

// A look-up keeps a folder open between items: it answers as exists() does, for a path through a
// link and for a path that is no item's alike, and after the changes it is told of.
TEST(ReplicaLookup, AnswersAsExistsThroughTheChangesItIsToldOf) {
  kiv::test::TempDir dir;
  const host::Replica replica(dir.path());
  replica.makePlaceholder("a/x");
  replica.makePlaceholder("a/b/y");
  replica.makePlaceholder("top");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");

  host::Replica::Lookup lookup(replica);
  for (const char* path : {"a/x", "a/b/y", "top", "a/b", "a/x", "a/nothing", "nothing/x", "top"}) {
    EXPECT_EQ(lookup.exists(path), replica.exists(path)) << path;
  }
  for (const char* path : {"link/x", "top/x", "/a/x", "a/../a/x", "a/./x", "a/", ""}) {
    EXPECT_THROW(replica.exists(path), std::system_error) << path;
    EXPECT_THROW(lookup.exists(path), std::system_error) << path;
  }

  EXPECT_TRUE(lookup.exists("a/x"));
  replica.move("a", "c");
  lookup.foldersMoved();
  EXPECT_FALSE(lookup.exists("a/x"));
  EXPECT_TRUE(lookup.exists("c/x"));

  EXPECT_FALSE(lookup.exists("made/x"));
  replica.makePlaceholder("made/x");
  lookup.foldersMade();
  EXPECT_TRUE(lookup.exists("made/x"));
}

}  // namespace
