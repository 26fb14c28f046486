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

// A package is a folder kept as one document: its placeholder an empty folder marked dataless, its
// fetched contents a folder taken whole into that place, its copy (for an upload) the whole tree.
TEST(ReplicaPackage, APackageIsPlacedFetchedCopiedAndEvictedWhole) {
  kiv::test::TempDir dir;
  const host::Replica replica(dir.path() / "replica");
  fs::create_directories(replica.root());
  replica.makePlaceholder("Docs/Deck.key", true);
  EXPECT_TRUE(fs::is_directory(replica.root() / "Docs/Deck.key"));
  EXPECT_TRUE(fs::is_empty(replica.root() / "Docs/Deck.key"));
  EXPECT_TRUE(replica.isDataless("Docs/Deck.key"));

  const fs::path fetched = dir.path() / "fetched";
  fs::create_directories(fetched / "Data");
  std::ofstream(fetched / "index.xml") << "<deck/>";
  std::ofstream(fetched / "Data" / "slide.bin") << "slide";
  fs::create_symlink("/etc/passwd", fetched / "Data" / "link");
  EXPECT_THROW(replica.adopt(fetched, "Docs/Deck.key"), std::system_error)
      << "a file's contents are no folder";
  replica.adopt(fetched, "Docs/Deck.key", true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(fetched)));
  EXPECT_FALSE(replica.isDataless("Docs/Deck.key"));
  EXPECT_EQ(replica.readFile("Docs/Deck.key/Data/slide.bin").value_or(""), "slide");
  EXPECT_FALSE(fs::exists(fs::symlink_status(replica.root() / "Docs/Deck.key/Data/link")))
      << "a link came into the replica with the package";

  // The upload's copy: folders and files, never a link.
  replica.copyFile("Docs/Deck.key", dir.path() / "staged");
  EXPECT_EQ(kiv::test::readFile(dir.path() / "staged" / "index.xml"), "<deck/>");
  EXPECT_EQ(kiv::test::readFile(dir.path() / "staged" / "Data" / "slide.bin"), "slide");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "staged" / "Data" / "link")));
  EXPECT_THROW(replica.copyFile("Docs/Deck.key", dir.path() / "staged"), std::system_error)
      << "a copy replaced what was there";

  // Evicted: the placeholder again, what it held gone.
  replica.makePlaceholder("Docs/Deck.key");
  EXPECT_TRUE(fs::is_empty(replica.root() / "Docs/Deck.key"));
  EXPECT_TRUE(replica.isDataless("Docs/Deck.key"));

  // A link is never taken for contents, and a file never takes a folder's place.
  fs::create_directory_symlink(dir.path() / "staged", dir.path() / "link");
  EXPECT_THROW(replica.adopt(dir.path() / "link", "Docs/Deck.key", true), std::system_error);
  std::ofstream(dir.path() / "file") << "bytes";
  EXPECT_THROW(replica.adopt(dir.path() / "file", "Docs/Deck.key", true), std::system_error);
  EXPECT_THROW(replica.adopt(dir.path() / "file", "Docs/Deck.key"), std::system_error);
}

}  // namespace
