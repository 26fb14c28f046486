// The item manager against the real engine: fpetarnel started by the cloud stand-in
// (`kiv-syncpeer cloud`) as processes, kivfpd holding the engine's domain, the engine's own
// database. Creations reach the cloud's folder; refusals come back once, converted.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FileProviderExt/itemmanager.h"

#include "FileProviderExt/enginehosttestsupport.h"
#include "FileProviderExt/itemmanagertestsupport.h"
#include "platform/foundation/uti.h"

namespace kiv::extension {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
using test::Answers;
using test::newItem;

std::optional<std::string> fileContents(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
    return std::nullopt;
  }
  return kiv::test::readFile(path);
}

class ItemManagerWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<test::EngineWithCloud>("itemtest");
    ASSERT_TRUE(engine_->domain()) << engine_->transcript();
    host_ = std::make_unique<test::ItemManagerHost>(*engine_->domain());
    ASSERT_FALSE(host_->staging.empty());
    host_->connect();
  }
  void TearDown() override {
    host_.reset();
    engine_.reset();
  }

  fs::path cloud() const { return engine_->cloud(); }
  fs::path contentsFile(const std::string& name, const std::string& bytes) {
    const auto path = host_->outside / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::unique_ptr<test::EngineWithCloud> engine_;
  std::unique_ptr<test::ItemManagerHost> host_;
};

TEST_F(ItemManagerWithEngine, CreationsReachTheCloudAndARefusedContentPathIsAnsweredOnce) {
  Answers answers;
  auto& items = *host_->items;
  // Lookups: the engine's root; an identifier that names no inode never reaches it.
  int lookups = 0;
  items.item(fp::kRootContainerItemIdentifier, [&](ItemHandle item, std::optional<FpeError> error) {
    ++lookups;
    ASSERT_FALSE(error) << error->what();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->itemIdentifier(), fp::kRootContainerItemIdentifier);
    EXPECT_EQ(item->capabilities(), 47u);
  });
  items.item("not-an-inode", [&](ItemHandle item, std::optional<FpeError> error) {
    ++lookups;
    EXPECT_FALSE(item);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), fp::code::kNoSuchItem);
  });
  EXPECT_EQ(lookups, 2);

  const std::string bytes = "bytes for the cloud\n";
  items.createItem(newItem("tmp-report", "report.txt", fp::kRootContainerItemIdentifier),
                   test::kNewItemFields, contentsFile("report.txt", bytes), 0, answers.completion());
  auto answer = answers.await(0, std::chrono::seconds(60));
  ASSERT_TRUE(answer) << engine_->transcript();
  ASSERT_FALSE(answer->error) << answer->error->what();
  ASSERT_TRUE(answer->item);
  const std::string fileId = answer->item->itemIdentifier();
  EXPECT_GT(std::stoll(fileId), 2);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return fileContents(cloud() / "report.txt") == bytes; }))
      << engine_->transcript();

  items.createItem(newItem("tmp-folder", "Folder", fp::kRootContainerItemIdentifier, kp::uti::kFolder),
                   test::kNewItemFields, std::nullopt, 0, answers.completion());
  answer = answers.await(1, std::chrono::seconds(60));
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->error) << answer->error->what();
  EXPECT_TRUE(kiv::test::waitUntil([&] { return fs::is_directory(cloud() / "Folder"); }))
      << engine_->transcript();

  // A symbolic link needs no contents.
  items.createItem(newItem("tmp-link", "link", fp::kRootContainerItemIdentifier, kp::uti::kSymbolicLink),
                   test::kNewItemFields, std::nullopt, 0, answers.completion());
  answer = answers.await(2, std::chrono::seconds(60));
  ASSERT_TRUE(answer) << engine_->transcript();
  ASSERT_FALSE(answer->error) << answer->error->what();
  ASSERT_TRUE(answer->item);
  EXPECT_GT(std::stoll(answer->item->itemIdentifier()), 2);

  // A package: its folder zipped by the engine's sync application, then created from the archive.
  fs::create_directories(host_->outside / "Doc.pages" / "Data");
  std::ofstream(host_->outside / "Doc.pages" / "index.xml") << "<document/>\n";
  std::ofstream(host_->outside / "Doc.pages" / "Data" / "page1.bin") << std::string(70000, '\x7f');
  items.createItem(newItem("tmp-doc", "Doc.pages", fp::kRootContainerItemIdentifier, kp::uti::kPackage),
                   test::kNewItemFields, host_->outside / "Doc.pages", 0, answers.completion());
  answer = answers.await(3, std::chrono::seconds(60));
  ASSERT_TRUE(answer) << engine_->transcript();
  ASSERT_FALSE(answer->error) << answer->error->what();
  ASSERT_TRUE(answer->item);
  // The cloud keeps the folder the archive opens to.
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    std::error_code ec;
    return fileContents(cloud() / "Doc.pages" / "index.xml") == std::optional<std::string>("<document/>\n") &&
           fs::file_size(cloud() / "Doc.pages" / "Data" / "page1.bin", ec) == 70000;
  })) << engine_->transcript();

  // A content path outside the domain's temporary folder, and one through a link inside it: the
  // engine refuses both, and each request is answered once with the engine's converted answer.
  const auto outside = contentsFile("elsewhere.txt", "not staged\n");
  fs::create_directories(host_->outside / "real");
  fs::create_symlink(host_->outside / "real", host_->staging / "via-link");
  std::ofstream(host_->outside / "real" / "linked.txt") << "through a link\n";
  const std::vector<std::pair<std::string, fs::path>> refused = {
      {"tmp-outside", outside}, {"tmp-linked", host_->staging / "via-link" / "linked.txt"}};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    FpeNodeMetadata metadata;
    metadata.inodeId = -1;
    metadata.__set_systemId(refused[i].first);
    metadata.__set_type(ItemType::FILE);
    metadata.__set_name(refused[i].second.filename().string());
    metadata.__set_parentId(2);
    metadata.__set_size(static_cast<std::int64_t>(fs::file_size(refused[i].second)));
    metadata.__set_contentPath(refused[i].second.string());
    items.sendOperationIpcAndAddAsyncOperation(
        OperationType::CREATE, metadata,
        newItem(refused[i].first, metadata.name, fp::kRootContainerItemIdentifier), test::kNewItemFields,
        answers.completion(), std::make_shared<kp::Progress>(100), nullptr, false, false);
    answer = answers.await(4 + i, std::chrono::seconds(30));
    ASSERT_TRUE(answer) << refused[i].first;
    // A refused path is not missing content: the request fails (it is not answered as an item
    // gone, which would have the system delete the user's file).
    EXPECT_FALSE(answer->item) << refused[i].first;
    EXPECT_TRUE(answer->error) << refused[i].first;
  }
  EXPECT_TRUE(engine_->engineLogged("Refusing content path"));
  EXPECT_EQ(fileContents(outside), "not staged\n");
  EXPECT_FALSE(answers.await(6, std::chrono::milliseconds(200)));

  // A rename from the item's own version, then the deletion.
  const auto created = answers.await(0)->item;
  auto renamed = newItem(fileId, "renamed.txt", fp::kRootContainerItemIdentifier);
  items.modifyItem(renamed, *created->itemVersion(), fp::field::kFilename, std::nullopt,
                   answers.completion());
  answer = answers.await(6, std::chrono::seconds(60));
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->error) << answer->error->what();
  EXPECT_TRUE(kiv::test::waitUntil([&] { return fileContents(cloud() / "renamed.txt") == bytes; }))
      << engine_->transcript();

  std::optional<FpeError> deleted = FpeError::serverUnreachable();
  items.deleteItem(fileId, {}, 0, [&](std::optional<FpeError> error) { deleted = std::move(error); });
  EXPECT_FALSE(deleted) << deleted->what();
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !fs::exists(cloud() / "renamed.txt"); }))
      << engine_->transcript();
}

}  // namespace
}  // namespace kiv::extension
