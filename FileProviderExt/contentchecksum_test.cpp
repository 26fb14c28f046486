// Content checksums: known digests across the read-piece boundary, and the files it refuses.
#include "FileProviderExt/contentchecksum.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "FileProviderExt/fperror.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

TEST(ContentChecksumTest, KnownDigestsInLowerCaseHex) {
  kiv::test::TempDir dir;
  // The empty file checks that a first read of 0 still yields a digest. The 1000000 bytes, read
  // 65536 at a time, take 15 full pieces and one of 16960.
  const struct {
    std::string bytes;
    const char* sha1;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // Many read pieces, the last one partial.
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    const auto path = dir / "file";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // checksum opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(calculateSha1(path), c.sha1) << c.bytes.size() << " bytes";
  }
}

TEST(ContentChecksumTest, AMissingFileOrALinkIsAnError) {
  kiv::test::TempDir dir;
  std::ofstream(dir / "target") << "abc";
  std::filesystem::create_symlink(dir / "target", dir / "link");
  try {
    calculateSha1(dir / "missing");
    ADD_FAILURE() << "no error";
  } catch (const FpeError& e) {
    EXPECT_EQ(e.domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(e.code(), 260);
  }
  // The link's target exists and is readable, so the error can only come from refusing the link
  // itself.
  EXPECT_THROW(calculateSha1(dir / "link"), FpeError);
}

}  // namespace
}  // namespace kiv::extension
