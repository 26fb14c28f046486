/*
 * Runs zipFolder, unzipArchive and archiveOfPackage on real files in a temporary folder. Good
 * packages are zipped and opened again, then compared as trees of names, modes and bytes or by the
 * checksum of their archives. Refused input is checked twice, for the error code and for what is
 * left on disk. Archives that zipFolder would not produce are built entry by entry through libzip.
 */
#include "testing/syncpeer/cloudpackages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/support/testsupport.h"
#include "testing/syncpeer/cloudmodel.h"

namespace kiv::peers::cloud {
namespace {

namespace fs = std::filesystem;
using Reason = ::ZipUnzipErrorReason;

// Makes the missing parent folders and replaces a file that exists, which the test of an edited
// package relies on.
void writeBytes(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Every item below `root` by relative path: "dir", "link" or the file's mode and bytes.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status describes the entry itself, so a link shows as "link" and not as whatever it
    // points to.
    const auto status = it->symlink_status();
    std::string what = "dir";
    if (status.type() == fs::file_type::symlink) {
      what = "link";
    } else if (status.type() == fs::file_type::regular) {
      // The mode is printed in decimal: a 0644 file holding "a" becomes "420 a". Times are not
      // part of the comparison, and neither are the modes of folders.
      what = std::to_string(static_cast<int>(status.permissions() & fs::perms::mask)) + " " +
             kiv::test::readFile(it->path());
    }
    tree[it->path().lexically_relative(root).generic_string()] = what;
  }
  return tree;
}

// An archive written entry by entry, for archives no honest zipper makes.
void writeArchive(const fs::path& file, const std::vector<std::pair<std::string, bool>>& entries) {
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // In a helper, a failed ASSERT returns from the helper alone; the calling test is marked as
  // failed but goes on.
  ASSERT_NE(archive, nullptr);
  static const char kBytes[] = "escaped";
  for (const auto& [name, link] : entries) {
    // The final 0 tells libzip not to free the bytes. They are static because they are read as
    // late as zip_close. Subtracting 1 drops the terminating zero and leaves 7 bytes.
    zip_source_t* source = zip_source_buffer(archive, kBytes, sizeof kBytes - 1, 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << name;
    // The entry becomes a link through its Unix mode alone, in the upper half of the attributes
    // where isLinkEntry looks.
    if (link) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  ASSERT_EQ(zip_close(archive), 0);
}

TEST(CloudPackages, APackageZipsIntoARealArchiveAndUnzipsToTheSameTree) {
  kiv::test::TempDir dir;
  const fs::path package = dir / "Report.pages";
  writeBytes(package / "index.xml", "<doc/>");
  // The explicit length 4 keeps the leading zero byte, which would otherwise end the string. The
  // 100004 bytes exceed the 64 KiB buffers, so the read and write loops have to go round more than
  // once.
  writeBytes(package / "Data" / "image.bin", std::string("\0\1\2\xff", 4) + std::string(100000, 'x'));
  writeBytes(package / "Data" / "run.sh", "#!/bin/sh\n");
  // A mode that differs from the other files' shows that permissions travel through the archive.
  fs::permissions(package / "Data" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_directories(package / "Empty");

  const PackageOutcome zipped = zipFolder(package, dir / "report.zip");
  ASSERT_EQ(zipped.code, Reason::NONE) << zipped.error;
  EXPECT_EQ(kiv::test::readFile(dir / "report.zip").substr(0, 4), std::string("PK\3\4"));

  const PackageOutcome unzipped = unzipArchive(dir / "report.zip", dir / "out");
  ASSERT_EQ(unzipped.code, Reason::NONE) << unzipped.error;
  EXPECT_EQ(treeOf(dir / "out"), treeOf(package));
  // The five are index.xml, Data, its two files and Empty. The count keeps the comparison above
  // from passing on two empty trees.
  EXPECT_EQ(treeOf(dir / "out").size(), 5u);

  // An empty package is an empty archive, and back.
  fs::create_directories(dir / "Empty.key");
  ASSERT_EQ(zipFolder(dir / "Empty.key", dir / "empty.zip").code, Reason::NONE);
  ASSERT_EQ(unzipArchive(dir / "empty.zip", dir / "empty-out").code, Reason::NONE);
  EXPECT_TRUE(fs::is_empty(dir / "empty-out"));
}

TEST(CloudPackages, APackageArchivesToTheSameBytesBeforeAndAfterItTravelled) {
  // The archive's checksum is the package's: the cloud's copy, opened from an upload and archived
  // again, must be the archive that came, or every rescan would see an edit.
  kiv::test::TempDir dir;
  const fs::path package = dir / "Deck.key";
  writeBytes(package / "b.xml", "<b/>");
  writeBytes(package / "a" / "slide.bin", std::string(70000, '\x7f'));
  fs::create_directories(package / "Metadata");
  const PackageArchive first = archiveOfPackage(package);
  // The package is unchanged, so a different checksum would mean that something besides its
  // contents, such as the listing order, got into the archive.
  EXPECT_EQ(archiveOfPackage(package).checksum, first.checksum);

  ASSERT_EQ(zipFolder(package, dir / "deck.zip").code, Reason::NONE);
  EXPECT_EQ(checksumOfFile(dir / "deck.zip"), first.checksum);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(dir / "deck.zip")), first.size);
  ASSERT_EQ(unzipArchive(dir / "deck.zip", dir / "opened.key").code, Reason::NONE);
  // The opened copy has folders with new times, but its files got their old times back. Equal
  // checksums therefore rest on both the fixed folder time and the restored file times.
  const PackageArchive again = archiveOfPackage(dir / "opened.key");
  EXPECT_EQ(again.checksum, first.checksum);
  EXPECT_EQ(again.size, first.size);
  // Its bytes are there to send, though its file is gone.
  std::string head(4, '\0');
  // pread names its own offset, so the check does not depend on where the descriptor's position
  // stands.
  ASSERT_EQ(::pread(again.fd, head.data(), head.size(), 0), 4);
  EXPECT_EQ(head, std::string("PK\3\4"));

  // A change inside is a change of the package.
  writeBytes(package / "b.xml", "<b>edited</b>");
  // The file grows from 4 to 13 bytes, so the difference does not rest on its modification time,
  // which could fall in the same second.
  EXPECT_NE(archiveOfPackage(package).checksum, first.checksum);
  // zipFolder reports the missing folder as an outcome; archiveOfPackage turns that into the
  // exception.
  EXPECT_THROW(archiveOfPackage(dir / "Gone.key"), std::runtime_error);
}

TEST(CloudPackages, WhatCannotBeZippedLeavesNoArchive) {
  kiv::test::TempDir dir;
  writeBytes(dir / "outside" / "secret.txt", "secret");
  writeBytes(dir / "WithLink.app" / "a.txt", "a");
  fs::create_symlink(dir / "outside" / "secret.txt", dir / "WithLink.app" / "secret.txt");
  // The target is a good folder, so the refusal can come only from the path being a link.
  fs::create_directory_symlink(dir / "outside", dir / "Linked.app");
  writeBytes(dir / "Plain.app" / "a.txt", "a");
  writeBytes(dir / "taken.zip", "keep me");
  const struct {
    const char* what;
    fs::path folder;
    fs::path zip;
    Reason::type code;
  } cases[] = {
      {"no folder", dir / "Missing.app", dir / "missing.zip", Reason::NOT_FOUND},
      {"a link to a folder", dir / "Linked.app", dir / "linked.zip", Reason::NOT_FOUND},
      {"a link inside", dir / "WithLink.app", dir / "withlink.zip", Reason::INVALID_RESOURCE},
      {"the archive's place taken", dir / "Plain.app", dir / "taken.zip", Reason::UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zipFolder(c.folder, c.zip).code, c.code) << c.what;
  }
  EXPECT_FALSE(fs::exists(dir / "missing.zip"));
  EXPECT_FALSE(fs::exists(dir / "linked.zip"));
  // This case gets furthest: the archive is already open when the link is found, so the missing
  // file shows that it was discarded and not written.
  EXPECT_FALSE(fs::exists(dir / "withlink.zip"));
  // The code alone would not show whether the file in the way had been replaced, so its contents
  // are checked as well.
  EXPECT_EQ(kiv::test::readFile(dir / "taken.zip"), "keep me");
}

TEST(CloudPackages, AnEntryThatWouldLandOutsideIsRefusedAndNothingIsLeft) {
  kiv::test::TempDir dir;
  fs::create_directories(dir / "deep" / "er");
  const struct {
    const char* what;
    std::vector<std::pair<std::string, bool>> entries;
  } cases[] = {
      {"out by ..", {{"ok.txt", false}, {"../escaped.txt", false}}},
      {"out by .. further in", {{"a/../../escaped.txt", false}}},
      {"absolute", {{(dir / "escaped.txt").string(), false}}},
      {"a dot component", {{"./a.txt", false}}},
      {"a symbolic link", {{"link", true}}},
      {"a file where a folder would go", {{"a", false}, {"a/b.txt", false}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own archive and target, so the leftovers of one case cannot
    // make the next one fail.
    const fs::path archive = dir / ("bad" + std::to_string(++n) + ".zip");
    writeArchive(archive, c.entries);
    const fs::path target = dir / "deep" / "er" / ("out" + std::to_string(n));
    const PackageOutcome outcome = unzipArchive(archive, target);
    EXPECT_EQ(outcome.code, Reason::INVALID_RESOURCE) << c.what << ": " << outcome.error;
    // In the first case ok.txt is written before the bad entry is reached, so this also tests the
    // removal of a half-opened package. symlink_status makes even a dangling link count as
    // something left.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << c.what;
  }
  EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir / "deep" / "escaped.txt"));

  // Neither a file that is not an archive, nor an archive reached through a link, is opened; an
  // existing folder is not written into.
  writeBytes(dir / "not.zip", "not an archive");
  writeArchive(dir / "good.zip", {{"a.txt", false}});
  fs::create_symlink(dir / "good.zip", dir / "link.zip");
  fs::create_directories(dir / "existing");
  EXPECT_EQ(unzipArchive(dir / "not.zip", dir / "o1").code, Reason::INVALID_RESOURCE);
  EXPECT_EQ(unzipArchive(dir / "link.zip", dir / "o2").code, Reason::INVALID_RESOURCE);
  EXPECT_EQ(unzipArchive(dir / "missing.zip", dir / "o3").code, Reason::NOT_FOUND);
  // The archive itself is good here, so the failure comes from the folder that is already there.
  EXPECT_EQ(unzipArchive(dir / "good.zip", dir / "existing").code, Reason::UNKNOWN);
  EXPECT_TRUE(fs::is_empty(dir / "existing"));
  // These three fail while the archive is being opened, before the destination would be made.
  for (const char* out : {"o1", "o2", "o3"}) {
    EXPECT_FALSE(fs::exists(dir / out)) << out;
  }
}

}  // namespace
}  // namespace kiv::peers::cloud
