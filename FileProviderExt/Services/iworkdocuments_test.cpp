// Which items are iWork documents, by the engine's records, and what their collaboration
// service is made from.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "FileProviderExt/IWorkUtils/iworkmanager.h"
#include "FileProviderExt/Services/servicestestsupport.h"
#include "FileProviderExt/itemtestsupport.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;

TEST(IWorkDocuments, ByTheEnginesRecordOfTheItem) {
  test::ServicesHost host;
  // The records differ in one respect at a time: 41 is a package instead of a plain file, 42 has
  // its extension in upper case, 43 is a folder with a matching extension, and 44 has another
  // extension.
  host.tarnel->items = {{40, test::tarnelRecord(40, 2, "Report.pages")},
                        {41, test::tarnelRecord(41, 2, "Budget.numbers", ItemType::MAC_PACKAGE)},
                        {42, test::tarnelRecord(42, 2, "Slides.KEY")},
                        {43, test::tarnelRecord(43, 2, "x.pages", ItemType::FOLDER)},
                        {44, test::tarnelRecord(44, 2, "notes.txt")}};
  IWorkManager manager(host.ipcManager);
  using Answer = std::optional<std::pair<bool, ItemType::type>>;
  // The pair holds whether the item counts as an iWork document and the type from its record, so a
  // known item that is no document still answers with its type. Only an item without a record
  // answers nullopt.
  const std::pair<std::string, Answer> cases[] = {
      {"40", std::make_pair(true, ItemType::FILE)},
      {"41", std::make_pair(true, ItemType::MAC_PACKAGE)},
      {"42", std::make_pair(false, ItemType::FILE)},
      {"43", std::make_pair(false, ItemType::FOLDER)},
      {"44", std::make_pair(false, ItemType::FILE)},
      {"99", std::nullopt},  // the engine does not know it
      {fp::kRootContainerItemIdentifier, std::nullopt},
      {fp::kTrashContainerItemIdentifier, std::nullopt},
      {"not-an-inode", std::nullopt},
  };
  for (const auto& [identifier, answer] : cases) {
    EXPECT_EQ(manager.isIWorkFile(identifier), answer) << identifier;
  }
  // Nine cases but six questions: 40 to 44 and the unknown 99. The count is taken before the
  // serviceFileInfo() calls, so it covers the loop alone.
  EXPECT_EQ(host.tarnel->seen("getItem").size(), 6u);  // the containers and the bad id never asked

  const auto service = manager.serviceFileInfo("41");
  // Ends the test here when there is no value, since the next lines dereference it.
  ASSERT_TRUE(service);
  EXPECT_EQ(service->inodeId, 41);
  EXPECT_EQ(service->type, ItemType::MAC_PACKAGE);
  EXPECT_FALSE(manager.serviceFileInfo("44"));
  EXPECT_FALSE(manager.serviceFileInfo(fp::kRootContainerItemIdentifier));
}

}  // namespace
}  // namespace kiv::extension
