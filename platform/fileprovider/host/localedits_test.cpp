// The user's local edits in the domain model and their queue to the extension: order, retries,
// refusals, changes side by side, and the times files carry.
#include "platform/fileprovider/host/domainmodel.h"

#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/host/domainmodeltestsupport.h"
#include "platform/fileprovider/host/hosttestsupport.h"
#include "platform/fileprovider/host/localitems.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;

namespace kiv::test {
namespace {

using ::testing::ElementsAre;

TEST_F(DomainModelTest, LocalEditsBecomeCreationsChangesAndDeletionsInOrder) {
  // Each edit answered by the extension before the next: one call each.
  const auto settled = [&](std::optional<fp::Error> error) {
    return !error && kiv::test::waitUntil([&] { return idle(); });
  };
  ASSERT_TRUE(settled(edit([&](auto done) { model_->makeFolder("Docs", done); })));
  ASSERT_TRUE(settled(edit([&](auto done) { model_->writeFile("Docs/a.txt", "hello", done); })));
  ASSERT_TRUE(settled(edit([&](auto done) { model_->writeFile("Docs/a.txt", "hello again", done); })));
  ASSERT_TRUE(settled(edit([&](auto done) { model_->move("Docs/a.txt", "b.txt", done); })));
  EXPECT_EQ(kiv::test::readFile(folder() / "b.txt"), "hello again");
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));

  EXPECT_THAT(extension_->ops(), ElementsAre("createItem", "createItem", "modifyItem", "modifyItem"));
  EXPECT_THAT(extension_->uploaded(), ElementsAre("hello", "hello again"));
  const auto calls = extension_->calls();
  EXPECT_EQ(calls[1].second["template"]["parent"], "c1");  // the folder's identifier from its creation
  EXPECT_EQ(calls[3].second["changedFields"], fp::field::kFilename | fp::field::kParentItemIdentifier);
  EXPECT_EQ(calls[3].second["item"]["filename"], "b.txt");
  const auto row = rowAt("b.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->identifier, "c2");
  EXPECT_FALSE(row->dirty);
  EXPECT_EQ(extension_->item("c2").value()["parent"], kRoot);

  ASSERT_EQ(edit([&](auto done) { model_->remove("Docs", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_EQ(extension_->calls().back().first, "deleteItem");
  EXPECT_EQ(extension_->calls().back().second["identifier"], "c1");
  EXPECT_FALSE(rowAt("Docs"));
  EXPECT_FALSE(fs::exists(folder() / "Docs"));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// The domain's folder moved (its display name changed): an edit made after the move goes into the
// new folder, whatever the model's queue still had to do when the move came.
TEST_F(DomainModelTest, AnEditAfterTheFolderMovedGoesIntoTheNewFolderWhileTheQueueIsBusy) {
  std::promise<void> entered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tableEntered_ = [&] { entered.set_value(); };
  }
  std::unique_lock<std::mutex> busy(tableMutex_);
  // A fetch uses the table on the queue, and waits there until the test lets it.
  model_->fetch(DomainModel::ItemReference::path("nothing"), "test", nullptr,
                [](std::optional<fp::Error>) {});
  ASSERT_EQ(entered.get_future().wait_for(kiv::test::kWaitTimeout), std::future_status::ready);
  const fs::path moved = dir_ / "Renamed";
  fs::rename(folder(), moved);
  model_->moveFolder(moved);
  std::promise<std::optional<fp::Error>> written;
  model_->writeFile("a.txt", "x", [&](std::optional<fp::Error> error) { written.set_value(error); });
  busy.unlock();
  EXPECT_EQ(waitFor(written), std::nullopt);
  EXPECT_EQ(kiv::test::readFile(moved / "a.txt"), "x");
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_THAT(extension_->uploaded(), ElementsAre("x"));
}

TEST_F(DomainModelTest, AnAdoptedFolderGoesToTheExtensionParentsFirst) {
  fs::create_directories(folder() / "Desktop-host" / "notes");
  std::ofstream(folder() / "Desktop-host" / "notes" / "todo.txt") << "call back";
  fs::create_symlink("/etc", folder() / "Desktop-host" / "elsewhere");
  ASSERT_EQ(edit([&](auto done) { model_->adoptFolder("Desktop-host", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));

  EXPECT_THAT(extension_->ops(), ElementsAre("createItem", "createItem", "createItem"));
  EXPECT_THAT(extension_->uploaded(), ElementsAre("call back"));
  const auto calls = extension_->calls();
  EXPECT_EQ(calls[0].second["template"]["parent"], kRoot);
  EXPECT_EQ(calls[1].second["template"]["parent"], "c1");
  EXPECT_EQ(calls[2].second["template"]["parent"], "c2");
  EXPECT_FALSE(rowAt("Desktop-host/elsewhere"));
  // Adopted once: the folder is the domain's now.
  EXPECT_EQ(edit([&](auto done) { model_->adoptFolder("Desktop-host", done); })->code,
            fp::code::kFileWriteFileExists);
}

TEST_F(DomainModelTest, BadLocalEditsAreRefusedAtOnce) {
  ASSERT_EQ(edit([&](auto done) { model_->makeFolder("Docs", done); }), std::nullopt);
  fs::create_symlink(dir_.path(), folder() / "link");
  struct Case {
    std::function<void(DomainModel::Done)> start;
    std::int64_t code;
  };
  const Case cases[] = {
      {[&](auto done) { model_->makeFolder("Docs", done); }, fp::code::kFileWriteFileExists},
      {[&](auto done) { model_->makeFolder("../out", done); }, fp::code::kFileWriteInvalidFileName},
      {[&](auto done) { model_->writeFile("/abs", "x", done); }, fp::code::kFileWriteInvalidFileName},
      {[&](auto done) { model_->writeFile("missing/a", "x", done); }, fp::code::kNoSuchFile},
      {[&](auto done) { model_->writeFile("link/a", "x", done); }, fp::code::kNoSuchFile},
      {[&](auto done) { model_->writeFile("link", "x", done); }, fp::code::kFileWriteFileExists},
      {[&](auto done) { model_->move("Docs", "Docs/inside", done); }, fp::code::kFileWriteInvalidFileName},
      {[&](auto done) { model_->move("nothing", "else", done); }, fp::code::kNoSuchFile},
      {[&](auto done) { model_->remove("nothing", done); }, fp::code::kNoSuchFile},
  };
  for (const auto& c : cases) {
    const auto error = edit(c.start);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code) << error->description;
  }
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
}

TEST_F(DomainModelTest, UnreachableExtensionIsRetriedWithGrowingBoundedBackOff) {
  extension_->put(modelItem("12", kRoot, "b.txt"));
  ASSERT_EQ(sync(), std::nullopt);
  extension_->clearCalls();
  const fp::Error unreachable{fp::kFileProviderErrorDomain, fp::code::kServerUnreachable, "later"};
  extension_->refuseNext("deleteItem", unreachable, 9);

  ASSERT_EQ(edit([&](auto done) { model_->remove("b.txt", done); }), std::nullopt);
  std::vector<std::chrono::milliseconds> seen;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    ASSERT_TRUE(kiv::test::waitUntil([&] { return delays().size() == 1; }));
    seen.push_back(delays()[0]);
    // Nothing goes out again before the back-off passes.
    EXPECT_EQ(extension_->ops().size(), static_cast<std::size_t>(attempt));
    fireScheduled();
  }
  using ms = std::chrono::milliseconds;
  EXPECT_THAT(
      seen, ElementsAre(ms(1000), ms(2000), ms(4000), ms(8000), ms(16000), ms(32000), ms(60000), ms(60000)));
  // A resolved error retries at once; the back-off of the last answer is then void.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return delays().size() == 1; }));
  EXPECT_FALSE(idle());
  model_->errorResolved();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  fireScheduled();
  EXPECT_EQ(extension_->ops().size(), 10u);
  EXPECT_FALSE(rowAt("b.txt"));
  EXPECT_FALSE(extension_->item("12"));
}

// A file a program writes through the mount goes out once, with what it holds when the program is
// done with it; until then its record stays pending (the daemon's next run sends it, should this one
// end first), whatever the extension answers of it meanwhile.
TEST_F(DomainModelTest, AFileBeingWrittenGoesOutOnceClosedAndStaysPendingUntilThen) {
  std::uint64_t created = 0;
  ASSERT_EQ(edit([&](auto done) { created = model_->writing("new.txt", true, done); }), std::nullopt);
  std::ofstream(folder() / "new.txt") << "first";
  // The answer to a change that was out as the program began to write leaves the record pending.
  extension_->holdAnswers();
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("old.txt", "old", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return extension_->calls().size() == 1; }));
  std::uint64_t existing = 0;
  ASSERT_EQ(edit([&](auto done) { existing = model_->writing("old.txt", false, done); }), std::nullopt);
  extension_->releaseAnswers();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !fp::host::isLocal(rowAt("old.txt")->identifier); }));
  // Only the change that was out went: the file being made waits for its close.
  EXPECT_THAT(extension_->uploaded(), ElementsAre("old"));
  for (const char* path : {"new.txt", "old.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(rowAt(path)->pending);
    EXPECT_TRUE(rowAt(path)->dirty);
  }

  std::ofstream(folder() / "new.txt", std::ios::app) << " second";
  std::ofstream(folder() / "old.txt") << "new";
  model_->closedAfterWriting(created);
  model_->closedAfterWriting(existing);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_THAT(extension_->ops(), ElementsAre("createItem", "createItem", "modifyItem"));
  EXPECT_THAT(extension_->uploaded(), ElementsAre("old", "first second", "new"));
  EXPECT_FALSE(rowAt("new.txt")->dirty);
  EXPECT_FALSE(rowAt("old.txt")->dirty);
}

// An editor's save: the new file, still open for writing, replaces the old one. What the program
// writes after the rename goes out with the file once it is closed.
TEST_F(DomainModelTest, AFileStillWrittenAfterItReplacedAnotherGoesOutWhole) {
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("saved.txt", "first", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  std::uint64_t hold = 0;
  ASSERT_EQ(edit([&](auto done) { hold = model_->writing("saved.txt.tmp", true, done); }), std::nullopt);
  std::ofstream(folder() / "saved.txt.tmp") << "one";
  ASSERT_EQ(edit([&](auto done) { model_->replace("saved.txt.tmp", "saved.txt", done); }), std::nullopt);
  // Whatever went out meanwhile, the record stays a change to send while the program writes.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return extension_->calls().size() >= 1; }));
  std::ofstream(folder() / "saved.txt", std::ios::app) << " two";
  model_->closedAfterWriting(hold);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  ASSERT_FALSE(extension_->uploaded().empty());
  EXPECT_EQ(extension_->uploaded().back(), "one two");
  EXPECT_FALSE(rowAt("saved.txt")->dirty);
}

TEST_F(DomainModelTest, ARetriedWriteStagesItsContentsAgain) {
  // The extension takes the staged copy with the call it then answers -1004; the retry must not
  // send a path that is gone.
  extension_->refuseNext("createItem",
                         fp::Error{fp::kFileProviderErrorDomain, fp::code::kServerUnreachable, "later"});
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("again.txt", "hello", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return delays().size() == 1; }));
  fireScheduled();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_THAT(extension_->uploaded(), ElementsAre("hello"));
  EXPECT_EQ(rowAt("again.txt")->refusal, "");
}

TEST_F(DomainModelTest, OtherRefusalsAreKeptPerItemAndTheQueueGoesOn) {
  extension_->refuseNext("createItem",
                         fp::Error{fp::kFileProviderErrorDomain, fp::code::kCannotSynchronize, "taken"});
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("refused.txt", "x", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("fine.txt", "y", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));

  const auto refused = rowAt("refused.txt");
  ASSERT_TRUE(refused);
  const auto kept = fp::wire::errorFromJson(Json::parse(refused->refusal));
  EXPECT_EQ(kept.code, fp::code::kCannotSynchronize);
  EXPECT_EQ(kept.description, "taken");
  EXPECT_TRUE(refused->dirty);
  EXPECT_EQ(rowAt("fine.txt")->refusal, "");
  EXPECT_TRUE(delays().empty());

  // The next change of the item clears what was kept and goes out again.
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("refused.txt", "z", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_EQ(rowAt("refused.txt")->refusal, "");
}

// The extension may still hold a name for an item whose deletion or move it has answered: a new
// file under that name is refused as a collision until the name is free. The file stays, and so do
// the changes made to it meanwhile; its creation goes again after a while, with them.
TEST_F(DomainModelTest, ACreationRefusedForACollisionGoesAgainWithTheFile) {
  extension_->put(modelItem("12", kRoot, "Other"));
  ASSERT_EQ(sync(), std::nullopt);
  extension_->clearCalls();
  const fp::Error collision{fp::kFileProviderErrorDomain, fp::code::kFilenameCollision, "taken"};
  extension_->refuseNext("createItem", collision, 2);
  extension_->holdAnswers();
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("BENCHS1.LWP", "first", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return extension_->ops().size() == 1; }));
  // Renamed and written again while its creation is out: both wait for it.
  ASSERT_EQ(edit([&](auto done) { model_->move("BENCHS1.LWP", "Other.LWP", done); }), std::nullopt);
  std::ofstream(folder() / "Other.LWP") << "second";
  ASSERT_EQ(edit([&](auto done) { model_->writtenInPlace("Other.LWP", done); }), std::nullopt);
  extension_->releaseAnswers();

  for (const auto delay : {std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)}) {
    ASSERT_TRUE(kiv::test::waitUntil([&] { return delays().size() == 1; }));
    EXPECT_EQ(delays()[0], delay);
    // Nothing else of the file went out, nor does a listing take it.
    EXPECT_THAT(extension_->ops(), ::testing::Each(::testing::Eq("createItem")));
    ASSERT_EQ(sync(), std::nullopt);
    ASSERT_EQ(sync(fp::kRootContainerItemIdentifier), std::nullopt);
    EXPECT_EQ(kiv::test::readFile(folder() / "Other.LWP"), "second");
    const auto row = rowAt("Other.LWP");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->pending);
    EXPECT_TRUE(row->dirty);
    EXPECT_FALSE(idle());
    extension_->clearCalls();
    fireScheduled();
  }
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_TRUE(delays().empty());
  const auto row = rowAt("Other.LWP");
  ASSERT_TRUE(row);
  const auto item = extension_->item(row->identifier);
  ASSERT_TRUE(item) << row->identifier;
  EXPECT_EQ((*item)["filename"], "Other.LWP");
  EXPECT_EQ(extension_->uploaded().back(), "second");
  EXPECT_EQ(row->refusal, "");
  EXPECT_FALSE(row->dirty);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "a staged copy was left";
}

// A name taken at the extension for good (another item made there meanwhile): after the retries
// the file takes a free name of its own and goes under it, and the other item shows at the name.
TEST_F(DomainModelTest, AFileWhoseNameStaysTakenGoesUnderAFreeName) {
  ASSERT_EQ(sync(), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("x 2.txt", "also mine", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  extension_->refuseNext("createItem",
                         fp::Error{fp::kFileProviderErrorDomain, fp::code::kFilenameCollision, "taken"},
                         static_cast<int>(DomainModel::kCollisionsBeforeNewName));
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("x.txt", "mine", done); }), std::nullopt);
  extension_->put(modelItem("99", kRoot, "x.txt"));
  for (unsigned refused = 1; refused < DomainModel::kCollisionsBeforeNewName; ++refused) {
    ASSERT_TRUE(kiv::test::waitUntil([&] { return delays().size() == 1; })) << refused;
    fireScheduled();
  }
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_TRUE(delays().empty());
  const auto row = rowAt("x 3.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(kiv::test::readFile(folder() / "x 3.txt"), "mine");
  const auto item = extension_->item(row->identifier);
  ASSERT_TRUE(item) << row->identifier;
  EXPECT_EQ((*item)["filename"], "x 3.txt");
  EXPECT_EQ(kiv::test::readFile(folder() / "x 2.txt"), "also mine");

  ASSERT_EQ(sync(), std::nullopt);
  ASSERT_TRUE(rowAt("x.txt"));
  EXPECT_EQ(rowAt("x.txt")->identifier, "99");
  EXPECT_TRUE(dataless("x.txt"));
}

// Changes of a file queued behind its creation name it by an identifier the extension never gave
// when that creation is refused: they must not go out so, and a removal must not bring the file
// back from the extension's refusal of a deletion of what it never had.
TEST_F(DomainModelTest, AFileRemovedAfterItsCreationWasRefusedStaysGone) {
  const fp::Error noSuchItem{fp::kFileProviderErrorDomain, fp::code::kNoSuchItem, "no such item"};
  const fp::Error cannot{fp::kFileProviderErrorDomain, fp::code::kCannotSynchronize, "cannot"};
  // A deletion the extension answers with "no such item" is done all the same.
  extension_->put(modelItem("12", kRoot, "gone.txt"));
  ASSERT_EQ(sync(), std::nullopt);
  extension_->refuseNext("deleteItem", noSuchItem);
  ASSERT_EQ(edit([&](auto done) { model_->remove("gone.txt", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_FALSE(fs::exists(folder() / "gone.txt"));
  EXPECT_FALSE(rowAt("gone.txt"));
  extension_->clearCalls();

  extension_->refuseNext("createItem", cannot);
  extension_->refuseNext("modifyItem", noSuchItem);
  extension_->refuseNext("deleteItem", noSuchItem);
  extension_->holdAnswers();
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("LWPSAV0.TMP", "saved", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return extension_->ops().size() == 1; }));
  ASSERT_EQ(edit([&](auto done) { model_->move("LWPSAV0.TMP", "BENCHS1.LWP", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->remove("BENCHS1.LWP", done); }), std::nullopt);
  extension_->releaseAnswers();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_THAT(extension_->ops(), ElementsAre("createItem"));
  for (const char* path : {"LWPSAV0.TMP", "BENCHS1.LWP"}) {
    EXPECT_FALSE(fs::exists(folder() / path)) << path;
    EXPECT_FALSE(rowAt(path)) << path;
  }
  EXPECT_TRUE(rows().empty());

  // Renamed only: the rename goes out as its creation again, under the new name.
  extension_->refuseNext("createItem", cannot);
  extension_->holdAnswers();
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("LWPSAV0.TMP", "saved again", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return extension_->ops().size() == 2; }));
  ASSERT_EQ(edit([&](auto done) { model_->move("LWPSAV0.TMP", "BENCHS1.LWP", done); }), std::nullopt);
  extension_->releaseAnswers();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_THAT(extension_->ops(), ElementsAre("createItem", "createItem", "createItem"));
  const auto row = rowAt("BENCHS1.LWP");
  ASSERT_TRUE(row);
  const auto item = extension_->item(row->identifier);
  ASSERT_TRUE(item) << row->identifier;
  EXPECT_EQ((*item)["filename"], "BENCHS1.LWP");
  EXPECT_EQ(extension_->uploaded().back(), "saved again");
  EXPECT_EQ(kiv::test::readFile(folder() / "BENCHS1.LWP"), "saved again");
}

TEST_F(DomainModelTest, OtherItemsChangesGoOutSideBySideAnItemsOwnOneAtATime) {
  extension_->holdAnswers();
  ASSERT_EQ(edit([&](auto done) { model_->makeFolder("Docs", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("a.txt", "1", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("b.txt", "2", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("Docs/c.txt", "3", done); }), std::nullopt);
  // The folder's, a's and b's creations are out together; c waits for its folder.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return extension_->calls().size() == 3; }));
  // a's second change waits for its first; c's second contents join its waiting creation.
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("a.txt", "1 again", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("Docs/c.txt", "3 again", done); }), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(extension_->calls().size(), 3u);

  extension_->releaseAnswers();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_THAT(extension_->ops(), ::testing::UnorderedElementsAre("createItem", "createItem", "createItem",
                                                                 "createItem", "modifyItem"));
  EXPECT_THAT(extension_->uploaded(), ::testing::UnorderedElementsAre("1", "2", "3 again", "1 again"));
  for (const auto& [op, args] : extension_->calls()) {
    if (op == "createItem" && args["template"]["filename"] == "c.txt") {
      EXPECT_EQ(args["template"]["parent"], "c1");  // the folder's, from its creation
    }
    if (op == "modifyItem") {
      EXPECT_EQ(args["item"]["identifier"], "c2");  // a's, from its creation
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "a staged copy was left";
}

// A program writing a file through the mount again and again is answered without an edit of the
// model while the file's change waits to go out, which copies the file as it goes; once that copy
// may have been taken, the next write needs a change of its own.
TEST_F(DomainModelTest, AWriteInPlaceIsKeptWithoutAnEditOnlyWhileItsChangeWaitsToCopyTheFile) {
  extension_->holdAnswers();
  ASSERT_EQ(edit([&](auto done) { model_->makeFolder("Docs", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("a.txt", "1", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return extension_->calls().size() == 2; }));
  std::ofstream(folder() / "a.txt") << "2";
  EXPECT_FALSE(model_->writtenInPlaceKept("a.txt")) << "the creation out took its copy before this write";
  ASSERT_EQ(edit([&](auto done) { model_->writtenInPlace("a.txt", done); }), std::nullopt);
  // Its change waits for the creation's answer, and copies the file as it goes.
  EXPECT_TRUE(model_->writtenInPlaceKept("a.txt"));
  std::ofstream(folder() / "a.txt") << "3";
  EXPECT_TRUE(model_->writtenInPlaceKept("a.txt"));
  for (const char* other : {"Docs", "missing.txt", "../a.txt", ""}) {
    EXPECT_FALSE(model_->writtenInPlaceKept(other)) << other;
  }
  extension_->releaseAnswers();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_THAT(extension_->uploaded(), ElementsAre("1", "3"));
  EXPECT_FALSE(model_->writtenInPlaceKept("a.txt")) << "nothing waits to go out";

  // A change dropped with its file keeps nothing for a file made there again.
  extension_->holdAnswers();
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("b.txt", "x", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("b.txt", "y", done); }), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->remove("b.txt", done); }), std::nullopt);
  std::ofstream(folder() / "b.txt") << "z";
  EXPECT_FALSE(model_->writtenInPlaceKept("b.txt"));
  extension_->releaseAnswers();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
}

TEST_F(DomainModelTest, AtMostSoManyChangesAreOutAtOnceAndAFreedNameIsTakenAfterwards) {
  extension_->put(modelItem("12", kRoot, "f"));
  ASSERT_EQ(sync(), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->makeFolder("Many", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  extension_->clearCalls();
  extension_->holdAnswers();
  ASSERT_EQ(edit([&](auto done) { model_->remove("f", done); }), std::nullopt);
  // A new f must not reach the extension before the old one's deletion: their names would collide.
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("f", "new", done); }), std::nullopt);
  const std::size_t many = kOperationsOut + 8;
  for (std::size_t i = 0; i < many; ++i) {
    ASSERT_EQ(edit([&](auto done) { model_->writeFile("Many/" + std::to_string(i), "x", done); }),
              std::nullopt);
  }
  ASSERT_TRUE(kiv::test::waitUntil([&] { return extension_->calls().size() == kOperationsOut; }));
  EXPECT_EQ(extension_->calls()[0].first, "deleteItem");
  for (const auto& [op, args] : extension_->calls()) {
    EXPECT_FALSE(op == "createItem" && args["template"]["filename"] == "f");
  }
  extension_->releaseAnswers();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_EQ(extension_->ops().size(), many + 2);
  EXPECT_EQ(kiv::test::readFile(folder() / "f"), "new");
  EXPECT_NE(rowAt("f")->identifier, "12");
}

// The extension may list a file it created before its answer to the creation reaches the model: the
// listing must not bring the file back under the name the user gave it first, when the user has
// renamed or removed it since, nor take the place of a file made there again meanwhile.
TEST_F(DomainModelTest, AListingAheadOfTheAnswerToACreationBringsNoFileBack) {
  ASSERT_EQ(sync(), std::nullopt);
  const auto syncWithOnlyCreationsHeld = [&] {
    std::promise<std::optional<fp::Error>> synced;
    model_->synchronize(fp::kWorkingSetContainerItemIdentifier,
                        [&](std::optional<fp::Error> error) { synced.set_value(error); });
    auto future = synced.get_future();
    const bool ended = kiv::test::waitUntil([&] {
      for (const char* op : {"enumerator", "currentSyncAnchor", "enumerateItems", "enumerateChanges"}) {
        extension_->releaseAnswersTo(op);
      }
      return future.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
    });
    return ended ? future.get() : std::optional<fp::Error>(fp::wire::makeError("test", 1, "no answer"));
  };
  struct Case {
    const char* what;
    std::function<void()> after;  // the edits after the creation went out
    // What x holds in the end: none when nothing is there, "" for the extension's other item.
    const char* bytes;
    bool madeAfterTheListing = false;  // x is made again once the listing is in
  };
  const std::vector<Case> cases = {
      {"renamed", [&] { ASSERT_EQ(edit([&](auto done) { model_->move("x", "y", done); }), std::nullopt); },
       nullptr},
      {"removed",
       [&] {
         ASSERT_EQ(edit([&](auto done) { model_->move("x", "y", done); }), std::nullopt);
         ASSERT_EQ(edit([&](auto done) { model_->remove("y", done); }), std::nullopt);
       },
       nullptr},
      {"made again",
       [&] {
         ASSERT_EQ(edit([&](auto done) { model_->remove("x", done); }), std::nullopt);
         ASSERT_EQ(edit([&](auto done) { model_->writeFile("x", "second", done); }), std::nullopt);
       },
       "second"},
      {"renamed, and the name taken at the extension by another item",
       [&] {
         ASSERT_EQ(edit([&](auto done) { model_->move("x", "y", done); }), std::nullopt);
         extension_->put(modelItem("99", kRoot, "x"));
       },
       ""},
      {"renamed and made again",
       [&] { ASSERT_EQ(edit([&](auto done) { model_->move("x", "y", done); }), std::nullopt); }, "second",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    extension_->holdAnswers();
    ASSERT_EQ(edit([&](auto done) { model_->writeFile("x", "first", done); }), std::nullopt);
    ASSERT_TRUE(kiv::test::waitUntil([&] { return extension_->ops().back() == "createItem"; }));
    c.after();
    ASSERT_EQ(syncWithOnlyCreationsHeld(), std::nullopt);
    // Until the answer, x is only what the user made there.
    EXPECT_EQ(fs::exists(folder() / "x"), c.bytes != nullptr && *c.bytes != '\0' && !c.madeAfterTheListing);
    if (c.madeAfterTheListing) {
      ASSERT_EQ(edit([&](auto done) { model_->writeFile("x", "second", done); }), std::nullopt);
    }
    extension_->releaseAnswers();
    ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
    ASSERT_EQ(sync(), std::nullopt);
    if (c.bytes && *c.bytes == '\0') {
      EXPECT_TRUE(dataless("x"));  // the other item, not fetched
      EXPECT_EQ(rowAt("x")->identifier, "99");
    } else if (c.bytes) {
      EXPECT_EQ(kiv::test::readFile(folder() / "x"), c.bytes);
      EXPECT_FALSE(dataless("x"));
    } else {
      EXPECT_FALSE(fs::exists(folder() / "x"));
    }
    // The renamed file is the extension's item, under its new name.
    if (const auto renamed = rowAt("y")) {
      EXPECT_EQ(kiv::test::readFile(folder() / "y"), "first");
      const auto item = extension_->item(renamed->identifier);
      ASSERT_TRUE(item);
      EXPECT_EQ((*item)["filename"], "y");
    }
    // What is left goes before the next case.
    for (const char* path : {"x", "y"}) {
      if (fs::exists(folder() / path)) {
        ASSERT_EQ(edit([&](auto done) { model_->remove(path, done); }), std::nullopt);
      }
    }
    ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  }
}

TEST_F(DomainModelTest, AFileRenamedOverAnotherGivesItItsContentsAndGoes) {
  extension_->put(modelItem("12", kRoot, "report.txt"));
  ASSERT_EQ(sync(), std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->writeFile(".report.txt.swp", "saved once", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  extension_->clearCalls();

  ASSERT_EQ(edit([&](auto done) { model_->replace(".report.txt.swp", "report.txt", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_THAT(extension_->ops(), ::testing::UnorderedElementsAre("modifyItem", "deleteItem"));
  EXPECT_THAT(extension_->uploaded(), ::testing::Contains("saved once"));
  for (const auto& [op, args] : extension_->calls()) {
    if (op == "modifyItem") {
      EXPECT_EQ(args["item"]["identifier"], "12");
      EXPECT_TRUE((args["changedFields"].get<std::uint64_t>() & fp::field::kContents) != 0);
    } else {
      EXPECT_EQ(args["identifier"], "c1");  // the saved file's own item
    }
  }
  EXPECT_EQ(kiv::test::readFile(folder() / "report.txt"), "saved once");
  EXPECT_FALSE(fs::exists(folder() / ".report.txt.swp"));
  EXPECT_FALSE(rowAt(".report.txt.swp"));
  EXPECT_EQ(rowAt("report.txt")->identifier, "12");

  // A saved file the extension never heard of goes without a word to it.
  model_->setConnected(false, "away");
  ASSERT_EQ(edit([&](auto done) { model_->writeFile(".report.txt.swp", "saved twice", done); }),
            std::nullopt);
  ASSERT_EQ(edit([&](auto done) { model_->replace(".report.txt.swp", "report.txt", done); }), std::nullopt);
  extension_->clearCalls();
  model_->setConnected(true);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  EXPECT_THAT(extension_->ops(), ElementsAre("modifyItem"));
  EXPECT_EQ(extension_->item("12").value()["filename"], "report.txt");

  const auto error = edit([&](auto done) { model_->replace("missing", "report.txt", done); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, fp::code::kNoSuchFile);
}

TEST_F(DomainModelTest, FilesCarryTheirModificationTimes) {
  const auto setModified = [&](const std::string& path, time_t seconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder() / path).c_str(), times, 0), 0);
  };
  const auto modifiedOf = [&](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat((folder() / path).c_str(), &st), 0);
    return st.st_mtime;
  };
  ASSERT_EQ(edit([&](auto done) { model_->writeFile("a.txt", "one", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  const auto created = extension_->calls().back().second;
  EXPECT_EQ(std::floor(created["template"]["modified"].get<double>()),
            static_cast<double>(modifiedOf("a.txt")));
  EXPECT_TRUE((created["fields"].get<std::uint64_t>() & fp::field::kContentModificationDate) != 0);

  // Written in place, then only touched: each change carries the file's time.
  std::ofstream(folder() / "a.txt") << "two";
  setModified("a.txt", 1500000000);
  ASSERT_EQ(edit([&](auto done) { model_->writtenInPlace("a.txt", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  auto changed = extension_->calls().back().second;
  EXPECT_EQ(changed["item"]["modified"], 1500000000.0);
  EXPECT_EQ(changed["changedFields"], fp::field::kContents | fp::field::kContentModificationDate);
  setModified("a.txt", 1600000000);
  ASSERT_EQ(edit([&](auto done) { model_->timesChanged("a.txt", done); }), std::nullopt);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return idle(); }));
  changed = extension_->calls().back().second;
  EXPECT_EQ(changed["item"]["modified"], 1600000000.0);
  EXPECT_EQ(changed["changedFields"], fp::field::kContentModificationDate);
  EXPECT_TRUE(changed["contents"].is_null());

  // A file not fetched shows the time the extension reports of it, and so does its fetched copy.
  auto remote = modelItem("12", kRoot, "remote.txt");
  remote["modified"] = 1400000000.0;
  extension_->put(remote);
  ASSERT_EQ(sync(), std::nullopt);
  EXPECT_TRUE(dataless("remote.txt"));
  EXPECT_EQ(modifiedOf("remote.txt"), 1400000000);
}

}  // namespace
}  // namespace kiv::test
