// Which services an item is offered: the collaboration service for iWork documents, else the
// co-authoring service for documents the sync application declares fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileProviderExt/IWorkUtils/iworkmanager.h"
#include "FileProviderExt/IWorkUtils/iworktestsupport.h"
#include "FileProviderExt/Services/servicesmanager.h"
#include "FileProviderExt/itemtestsupport.h"

namespace kiv::extension {
namespace {

// Returns the offered service names in order, or nullopt when the completion gets no list. An
// empty list would come back as an engaged but empty vector, so the two outcomes stay distinct in
// the comparisons below.
std::optional<std::vector<std::string>> offered(ServicesManager& services, const std::string& item) {
  std::optional<std::vector<std::string>> names;
  int calls = 0;
  services.supportedServiceSources(item, [&](auto sources, std::optional<FpeError> error) {
    ++calls;
    EXPECT_FALSE(error);
    if (sources) {
      names.emplace();
      for (const auto& source : *sources) {
        names->push_back(source->serviceName());
      }
    }
  });
  // The callback captures locals by reference and must have run by now; a count of 1 rules out
  // both a late call and a second one.
  EXPECT_EQ(calls, 1);
  return names;
}

TEST(ServiceSources, IWorkDocumentsFirstThenOfficeDocuments) {
  test::CollabHost host;
  {
    std::lock_guard<std::mutex> lock(host.engine->mutex);
    host.engine->items = {{40, test::tarnelRecord(40, 2, "Report.pages")},
                          {41, test::tarnelRecord(41, 2, "Budget.numbers", ItemType::MAC_PACKAGE)},
                          {44, test::tarnelRecord(44, 2, "Plan.docx")}};
  }
  ServicesManager services(std::make_shared<IWorkManager>(host.ipcManager, host.clock()),
                           std::make_shared<OfficeManager>(host.ipcManager), nullptr);
  {
    std::lock_guard<std::mutex> lock(host.sync->mutex);
    // Fit for co-authoring from the start, so the checks on 40 and 41 show that iWork takes
    // precedence, not merely that the office service was refused.
    host.sync->ajaxCheckCode = 0;
  }
  using Names = std::optional<std::vector<std::string>>;
  EXPECT_EQ(offered(services, "40"), Names({"com.apple.iWorkCollaboration"}));
  EXPECT_EQ(offered(services, "41"), Names({"com.apple.iWorkCollaboration"}));
  EXPECT_TRUE(host.sync->seen("ajaxCheckFile").empty());  // never asked for iWork documents
  EXPECT_EQ(offered(services, "44"), Names({"com.microsoft.office.CoauthoringService.v1"}));
  {
    std::lock_guard<std::mutex> lock(host.sync->mutex);
    // Only the scripted answer changes: item 44 goes from one service to none, which also shows
    // that the earlier verdict is not remembered.
    host.sync->ajaxCheckCode = 2;
  }
  EXPECT_EQ(offered(services, "44"), std::nullopt);  // no sources at all, not an empty list
}

}  // namespace
}  // namespace kiv::extension
