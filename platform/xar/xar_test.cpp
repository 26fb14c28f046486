/*
 * Tests reading, checking and extraction with three kinds of input: packages made by Writer,
 * copies of them with bytes changed, and hand-written tables wrapped by rawArchive. The fixture
 * builds packages in its own temporary folder from fixed contents, signed with certificate chains
 * that all tests share. Most tests open an archive and then ask each check separately, because a
 * given damage should fail its own check and leave unrelated ones passing. The last test runs the
 * packaging program and reads back what it made.
 */
#include "platform/xar/xar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/xar/writer.h"
#include "platform/xar/xarformat.h"
#include "platform/xar/xartestsupport.h"
#include "testing/fixtures/testca.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::xar {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  return kiv::test::readFile(path);
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// a test opens it.
void writeAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using kiv::test::rawArchive;
using kiv::test::tocWith;

// Describes a stored file: without an encoding element, length and size are equal and one digest
// serves as both checksums. The default offset of 32 skips the table's sha256 checksum at the
// start of the heap.
std::string fileElement(const std::string& name, const std::string& data, std::uint64_t offset = 32) {
  const auto sum = *hexDigest("sha256", data);
  return "<file><name>" + name + "</name><type>file</type><data><offset>" + std::to_string(offset) +
         "</offset><length>" + std::to_string(data.size()) + "</length><size>" + std::to_string(data.size()) +
         "</size><archived-checksum style=\"sha256\">" + sum +
         "</archived-checksum><extracted-checksum style=\"sha256\">" + sum +
         "</extracted-checksum></data></file>";
}

// Each test gets a fresh fixture with its own folder, while the chains are static and made once
// per run.
class XarTest : public ::testing::Test {
 protected:
  static const kiv::test::TestChain& chain() {
    static const auto made = kiv::test::makeTestChain();
    return made;
  }
  static const kiv::test::TestChain& otherChain() {
    static const auto made = kiv::test::makeTestChain(kiv::test::kTestLeafCommonName, 3);
    return made;
  }

  // A package with a stored file, a compressed file, an empty file and scripts.
  fs::path package(const kiv::test::TestChain* signer = &chain(),
                   const kiv::test::TestChain* certs = nullptr) {
    // `signer` supplies the key and `certs`, when given, the certificates, so a test can pair a
    // key with certificates that do not belong to it. A null signer leaves the package unsigned.
    Writer writer;
    writer.addDirectory("payload");
    writer.addDirectory("payload/Applications/Kiv.app", 0755);
    writer.addBytes("payload/Applications/Kiv.app/kiv", random_, 0755);
    writer.addBytes("payload/Applications/Kiv.app/Info.plist", std::string(5000, 'a'), 0644);
    writer.addBytes("payload/empty", "", 0600);
    writer.addBytes("scripts/postinstall", "#!/bin/sh\nexit 0\n", 0755);
    if (signer != nullptr) {
      writer.setSigner({signer->leaf.privateKeyPem, (certs != nullptr ? certs : signer)->derLeafFirst()});
    }
    // The counter gives each call a new file, so a test can hold several packages at once.
    const auto path = dir_ / ("p" + std::to_string(++count_) + ".pkg");
    writer.write(path);
    return path;
  }

  // A failed open is reported with its reason but does not stop the test; callers assert on the
  // result before using it.
  std::unique_ptr<Archive> open(const fs::path& path) {
    std::string error;
    auto archive = Archive::open(path, error);
    EXPECT_TRUE(archive) << error;
    return archive;
  }

  // Returns a reference into the archive's own list, so the archive must outlive it. A missing
  // path throws, which fails the test.
  const Entry& entry(const Archive& archive, const std::string& path) {
    for (const auto& e : archive.entries()) {
      if (e.path == path) {
        return e;
      }
    }
    throw std::runtime_error("no entry " + path);
  }

  kiv::test::TempDir dir_;
  int count_ = 0;
  // Bytes from a linear congruential generator with a fixed seed, the same in every run. The top
  // byte of each state is used because the low bits repeat after short cycles. The result hardly
  // compresses, so the writer stores it as is, which gives the tests a stored file beside a
  // compressed one.
  std::string random_ = [] {
    std::string bytes(100000, '\0');
    std::uint32_t x = 12345;
    for (auto& c : bytes) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 24);
    }
    return bytes;
  }();
};

TEST_F(XarTest, ASignedPackagePassesEveryCheckAndExtracts) {
  const auto archive = open(package());
  ASSERT_TRUE(archive);
  std::string error;
  EXPECT_TRUE(archive->verifyTocChecksum(error)) << error;
  EXPECT_TRUE(archive->verifySignature(error)) << error;
  EXPECT_TRUE(archive->verifyFiles(error)) << error;
  // Leaf, intermediate and root: index 0 is the leaf, 2 the root, and 3 is already out of range.
  ASSERT_EQ(archive->certificateCount(), 3u);
  EXPECT_EQ(archive->certificateDER(0), chain().leaf.der);
  EXPECT_EQ(archive->certificateDER(2), chain().root.der);
  EXPECT_TRUE(archive->certificateDER(3).empty());
  // Shows that the writer decides for each file: the random bytes stay stored, while 5000 equal
  // letters are compressed.
  EXPECT_FALSE(entry(*archive, "payload/Applications/Kiv.app/kiv").compressed);
  EXPECT_TRUE(entry(*archive, "payload/Applications/Kiv.app/Info.plist").compressed);

  kiv::test::TempDir target;
  ASSERT_TRUE(archive->extract("payload", target.path(), error)) << error;
  // Compared inside EXPECT_TRUE so that a mismatch does not print 100000 bytes of binary data.
  EXPECT_TRUE(readAll(target / "Applications/Kiv.app/kiv") == random_);
  EXPECT_EQ(readAll(target / "Applications/Kiv.app/Info.plist"), std::string(5000, 'a'));
  EXPECT_EQ(fs::file_size(target / "empty"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((target / "empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((target / "Applications/Kiv.app/kiv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // postinstall lies under "scripts", outside the requested prefix, so it must not appear in the
  // target.
  EXPECT_FALSE(fs::exists(target / "postinstall"));
  EXPECT_EQ(archive->readFile("scripts/postinstall", 1024, error), "#!/bin/sh\nexit 0\n");
  // The file has 100000 bytes, over the limit of 1024, so it is refused rather than cut short.
  EXPECT_FALSE(archive->readFile("payload/Applications/Kiv.app/kiv", 1024, error));

  // Extracting again replaces the files in place.
  writeAll(target / "empty", "stale");
  ASSERT_TRUE(archive->extract("payload", target.path(), error)) << error;
  EXPECT_EQ(fs::file_size(target / "empty"), 0u);
}

TEST_F(XarTest, EachDamageFailsItsCheck) {
  // Names the check that each damage should fail. The underscore in open_ keeps it apart from the
  // fixture's open().
  enum Check { open_, toc, signature, files };
  struct Case {
    std::string name;
    std::function<void(std::string& bytes, const Archive& archive, std::uint64_t heapStart)> damage;
    Check fails;
  };
  // The heap follows the 36-byte header and the compressed table, whose length is the big-endian
  // number at byte 8.
  const auto heapOffset = [](const std::string& bytes) {
    return 36 + format::readBig(reinterpret_cast<const unsigned char*>(bytes.data()) + 8, 8);
  };
  // The offsets pick the part to damage. Byte 60 lies in the compressed table, just past the
  // header. In the heap, byte 3 is within the 32-byte table checksum and byte 40 is past it, in
  // the signature. Cutting 10 bytes off the end leaves an item that the table places beyond the
  // file, which open() refuses.
  const std::vector<Case> cases = {
      {"stored file data",
       [&](std::string& bytes, const Archive& a, std::uint64_t heap) {
         bytes[heap + entry(a, "payload/Applications/Kiv.app/kiv").offset + 500] ^= 1;
       },
       files},
      {"compressed file data",
       [&](std::string& bytes, const Archive& a, std::uint64_t heap) {
         bytes[heap + entry(a, "payload/Applications/Kiv.app/Info.plist").offset + 5] ^= 1;
       },
       files},
      {"table checksum", [](std::string& bytes, const Archive&, std::uint64_t heap) { bytes[heap + 3] ^= 1; },
       toc},
      {"signature", [](std::string& bytes, const Archive&, std::uint64_t heap) { bytes[heap + 40] ^= 1; },
       signature},
      {"table of contents", [](std::string& bytes, const Archive&, std::uint64_t) { bytes[60] ^= 1; }, open_},
      {"truncated heap",
       [](std::string& bytes, const Archive&, std::uint64_t) { bytes.resize(bytes.size() - 10); }, open_},
      {"a 404 page",
       [](std::string& bytes, const Archive&, std::uint64_t) { bytes = "<html>Not Found</html>"; }, open_},
  };
  // The bytes come from one package and the entry offsets from a second with the same contents, so
  // the test relies on both having the same heap layout.
  const auto original = readAll(package());
  std::string error;
  const auto pristine = Archive::open(package(), error);
  ASSERT_TRUE(pristine) << error;
  for (const auto& c : cases) {
    std::string bytes = original;
    c.damage(bytes, *pristine, heapOffset(original));
    const auto path = dir_ / "damaged.pkg";
    writeAll(path, bytes);
    error.clear();
    const auto archive = Archive::open(path, error);
    if (c.fails == open_) {
      // A damaged table is refused at open or, where zlib cannot tell, by its checksum.
      EXPECT_TRUE(!archive || !archive->verifyTocChecksum(error)) << c.name;
      continue;
    }
    ASSERT_TRUE(archive) << c.name << ": " << error;
    EXPECT_EQ(archive->verifyTocChecksum(error), c.fails != toc) << c.name;
    // Damage to the stored checksum fails this check as well, because the signature is verified
    // over those very bytes. Damaged file data leaves it passing, as neither the table nor its
    // checksum changed.
    EXPECT_EQ(archive->verifySignature(error), c.fails != signature && c.fails != toc) << c.name;
    EXPECT_EQ(archive->verifyFiles(error), c.fails != files) << c.name;
    if (c.fails == files) {
      kiv::test::TempDir target;
      EXPECT_FALSE(archive->extract("payload", target.path(), error)) << c.name;
      // Only one of the two files is damaged in each case, and the other may have been extracted
      // before the failure. So the test asks only that they are not both there.
      EXPECT_FALSE(fs::exists(target / "Applications/Kiv.app/kiv") &&
                   fs::exists(target / "Applications/Kiv.app/Info.plist"))
          << c.name;
    }
  }
}

TEST_F(XarTest, TheSignatureBindsTheTableToTheLeafKey) {
  std::string error;
  // Another signer's key with this chain's certificates copied in.
  const auto copied = open(package(&otherChain(), &chain()));
  ASSERT_TRUE(copied);
  EXPECT_TRUE(copied->verifyTocChecksum(error));
  EXPECT_FALSE(copied->verifySignature(error));
  EXPECT_EQ(copied->certificateDER(0), chain().leaf.der);

  const auto unsigned_ = open(package(nullptr));
  ASSERT_TRUE(unsigned_);
  EXPECT_FALSE(unsigned_->firstSignature());
  EXPECT_EQ(unsigned_->certificateCount(), 0u);
  // A missing signature is a failure, not a check with nothing to do. The file checks do not
  // depend on it and still pass.
  EXPECT_FALSE(unsigned_->verifySignature(error));
  EXPECT_TRUE(unsigned_->verifyFiles(error)) << error;
}

TEST_F(XarTest, TablesOutsideTheRulesAreRefusedAtOpen) {
  const std::string data = "hello";
  const auto good = fileElement("a", data);
  struct Case {
    std::string name;
    std::string files;
    bool opens;
  };
  // Only the first table opens. The byte ff can start no UTF-8 sequence, c0 af is an overlong "/",
  // and 256 letters are one over kMaxNameBytes. The largest 64-bit offset plus 5 bytes of data
  // would wrap to 4, so a range check that added them would let it through. The mode "9z" does not
  // begin with an octal digit.
  const std::vector<Case> cases = {
      {"plain", "<file><name>d</name><type>directory</type>" + good + "</file>", true},
      {"dot dot", fileElement("..", data), false},
      {"dot", fileElement(".", data), false},
      {"slash", fileElement("a/b", data), false},
      {"empty name", fileElement("", data), false},
      {"not UTF-8", fileElement("a\xff", data), false},
      {"overlong UTF-8", fileElement("\xc0\xaf", data), false},
      {"too long", fileElement(std::string(256, 'n'), data), false},
      {"twice", good + good, false},
      {"past the heap", fileElement("a", data, 1000), false},
      {"offset overflows", fileElement("a", data, 18446744073709551615ull), false},
      {"a link", "<file><name>l</name><type>symlink</type><link>/etc</link></file>", false},
      {"inside a file", "<file><name>f</name><type>file</type>" + good + "</file>", false},
      {"deep",
       [] {
         std::string nested;
         // 200 levels exceed both kMaxDepth, which is 64, and the limit of 72 that open() gives
         // the XML parser.
         for (int i = 0; i < 200; ++i) {
           nested += "<file><name>d</name><type>directory</type>";
         }
         for (int i = 0; i < 200; ++i) {
           nested += "</file>";
         }
         return nested;
       }(),
       false},
      {"bad mode", "<file><name>m</name><type>directory</type><mode>9z</mode></file>", false},
      // Megabytes of tags that all end at one '>': the depth count must not search for it anew
      // after each of them.
      {"unclosed tags",
       "<file><name>" +
           [] {
             std::string opens;
             // 2097152 repeats of two characters make about 4 MB, well below kMaxTocBytes, so the
             // refusal has to come from parsing and not from the size limit.
             for (int i = 0; i < (2 << 20); ++i) {
               opens += "<a";
             }
             return opens;
           }() +
           "></name></file>",
       false},
      // A few kilobytes compressed, gigabytes once parsed into nodes.
      {"more elements than any table of entries holds",
       [] {
         std::string empty;
         // The loop makes one element more than kMaxTocNodes, 2400001 in all. At four bytes each
         // they are 9.6 MB of text, which the 64 MB limit on the table would accept, so the node
         // count has to stop them.
         for (std::size_t i = 0; i <= kMaxTocNodes; ++i) {
           empty += "<a/>";
         }
         return empty;
       }(),
       false},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / "raw.pkg";
    writeAll(path, rawArchive(tocWith(c.files), data));
    std::string error;
    const auto archive = Archive::open(path, error);
    EXPECT_EQ(static_cast<bool>(archive), c.opens) << c.name << ": " << error;
    if (archive) {
      // A table that opens must pass the content checks too, which shows that the hand-made
      // archive is sound and the others are refused for their tables alone.
      EXPECT_TRUE(archive->verifyTocChecksum(error)) << c.name;
      EXPECT_TRUE(archive->verifyFiles(error)) << c.name << ": " << error;
    }
  }
  // A quoted "/>" makes each tag look closed to a scan of the text.
  writeAll(dir_ / "raw.pkg", kiv::test::hiddenNestingPackage());
  {
    std::string error;
    EXPECT_FALSE(Archive::open(dir_ / "raw.pkg", error));
    // Checking the message ensures that the nesting limit caused the refusal and not some other
    // fault in the table.
    EXPECT_NE(error.find("nests elements more than"), std::string::npos) << error;
  }
  // Nothing beyond the table's own text is read or expanded.
  for (const std::string doctype : {
           "<!DOCTYPE xar [<!ENTITY n \"a\">]>",
           "<!DOCTYPE xar [<!ENTITY n SYSTEM \"/etc/hostname\">]>",
           "<!DOCTYPE xar SYSTEM \"http://127.0.0.1:9/toc.dtd\">",
       }) {
    // The entity stands where the name belongs. If the first declaration were expanded, the name
    // would be "a" and the archive would open, so a refusal shows that it was not.
    std::string toc = tocWith("<file><name>&n;</name><type>directory</type></file>");
    // A document type has to stand before the root element.
    toc.insert(toc.find("<xar>"), doctype);
    writeAll(dir_ / "raw.pkg", rawArchive(toc, data));
    std::string error;
    EXPECT_FALSE(Archive::open(dir_ / "raw.pkg", error)) << doctype;
  }
  // Set-id bits never survive.
  writeAll(dir_ / "raw.pkg",
           rawArchive(tocWith("<file><name>s</name><type>directory</type><mode>4755</mode></file>"), ""));
  std::string error;
  const auto archive = Archive::open(dir_ / "raw.pkg", error);
  ASSERT_TRUE(archive) << error;
  // Octal 4755 masked with 0777 leaves 0755.
  EXPECT_EQ(archive->entries().at(0).mode, 0755u);
  // A link is not opened.
  fs::create_symlink(dir_ / "raw.pkg", dir_ / "link.pkg");
  EXPECT_FALSE(Archive::open(dir_ / "link.pkg", error));
}

// Changes random bytes of a signed package for 300 rounds. Each round must end in a refusal with a
// reason or in a failed check, and extraction must cope with whatever still opens.
TEST_F(XarTest, RandomDamageIsRefusedWithoutHarm) {
  const auto original = readAll(package());
  // A fixed seed makes every run use the same damage, so a failing round can be repeated.
  std::uint32_t x = 7;
  const auto next = [&] {
    x = x * 1664525u + 1013904223u;
    return x;
  };
  int accepted = 0;
  for (int round = 0; round < 300; ++round) {
    std::string bytes = original;
    // Mostly the header and the table, where the parser looks.
    const std::size_t span = round % 3 == 0 ? bytes.size() : std::min<std::size_t>(bytes.size(), 2000);
    // Between one and four bytes are overwritten. A new value may equal the old one, so a round
    // can leave the package unchanged.
    for (int flips = 1 + static_cast<int>(next() % 4); flips > 0; --flips) {
      bytes[next() % span] = static_cast<char>(next());
    }
    // Every fifth round also cuts the file to a random shorter length, which may be 0.
    if (round % 5 == 0) {
      bytes.resize(next() % bytes.size());
    }
    writeAll(dir_ / "random.pkg", bytes);
    std::string error;
    const auto archive = Archive::open(dir_ / "random.pkg", error);
    if (!archive) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    kiv::test::TempDir target;
    const bool sound =
        archive->verifyTocChecksum(error) && archive->verifySignature(error) && archive->verifyFiles(error);
    // The result is ignored on purpose: extraction runs even when the checks failed, to see that
    // it copes with damaged archives.
    archive->extract("payload", target.path(), error);
    // Unchanged bytes are left out of the count, since such a package rightly passes.
    accepted += sound && bytes != original ? 1 : 0;
  }
  EXPECT_EQ(accepted, 0);
}

TEST_F(XarTest, ExtractionNeverFollowsALink) {
  const auto archive = open(package());
  ASSERT_TRUE(archive);
  kiv::test::TempDir target;
  kiv::test::TempDir elsewhere;
  // The package holds files below payload/Applications, so extraction would have to pass through
  // this link to place them.
  fs::create_symlink(elsewhere.path(), target / "Applications");
  std::string error;
  EXPECT_FALSE(archive->extract("payload", target.path(), error));
  // Failing is not enough: nothing may have been written through the link before the failure.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // A link in place of a file is replaced, not written through.
  fs::remove(target / "Applications");
  writeAll(elsewhere / "victim", "keep");
  fs::create_symlink(elsewhere / "victim", target / "empty");
  ASSERT_TRUE(archive->extract("payload", target.path(), error)) << error;
  // The entry put in the link's place is empty, so writing through the link would have wiped this
  // text.
  EXPECT_EQ(readAll(elsewhere / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(target / "empty"));
}

// Runs the built packaging program on a folder with payload and scripts, then reads the result
// with Archive, so that the two are tested together.
TEST_F(XarTest, PkgbuildMakesASignedPackageFromAFolder) {
  kiv::test::TempDir source;
  fs::create_directories(source / "payload/Applications/Kiv.app");
  writeAll(source / "payload/Applications/Kiv.app/kiv", random_);
  fs::permissions(source / "payload/Applications/Kiv.app/kiv", fs::perms(0755));
  fs::create_directories(source / "scripts");
  writeAll(source / "scripts/postinstall", "#!/bin/sh\n");
  writeAll(dir_ / "key.pem", chain().leaf.privateKeyPem);
  // Two certificates in one PEM file, while the leaf goes in as DER, so the run covers both
  // formats and a file with several certificates.
  writeAll(dir_ / "chain.pem",
           kiv::test::derToPem(chain().intermediate.der) + kiv::test::derToPem(chain().root.der));
  writeAll(dir_ / "leaf.der", chain().leaf.der);
  const auto tool = kiv::test::builtProgram("kiv-pkgbuild").string();
  const auto output = dir_ / "Kiv-2.10.0.pkg";
  const auto command = tool + " --sign " + (dir_ / "key.pem").string() + " --cert " +
                       (dir_ / "leaf.der").string() + " --cert " + (dir_ / "chain.pem").string() + " " +
                       source.path().string() + " " + output.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const auto archive = open(output);
  ASSERT_TRUE(archive);
  std::string error;
  EXPECT_TRUE(archive->verifySignature(error)) << error;
  EXPECT_TRUE(archive->verifyFiles(error)) << error;
  // One certificate from the DER file and two from the PEM file.
  EXPECT_EQ(archive->certificateCount(), 3u);
  // The mode comes from the permissions set on the source file above.
  EXPECT_EQ(entry(*archive, "payload/Applications/Kiv.app/kiv").mode, 0755u);
  EXPECT_EQ(archive->readFile("scripts/postinstall", 100, error), "#!/bin/sh\n");

  // Anything beside payload and scripts, or a link inside, is refused.
  fs::create_symlink("/etc", source / "payload/etc");
  // Only a non-zero exit status is expected here; the program's error output is discarded because
  // the failure is intended.
  EXPECT_NE(
      std::system(
          (tool + " " + source.path().string() + " " + (dir_ / "x.pkg").string() + " 2>/dev/null").c_str()),
      0);
}

}  // namespace
}  // namespace kiv::platform::xar
