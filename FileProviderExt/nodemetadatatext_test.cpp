/*
 * Compares describeNodeMetadata with the Thrift-generated operator<< character by character, so
 * the generated printer serves as the expected value and no text is spelled out here. Each case is
 * a function that fills a default record. Together they cover unset fields, set fields with
 * extreme numbers, and enumeration values without a name. A field that is added to the records is
 * checked in its set state only once a case fills it.
 */
#include "FileProviderExt/nodemetadatatext.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>

namespace kiv::extension {
namespace {

std::string generatedText(const TarnelToFpeNodeMetadata& metadata) {
  std::ostringstream out;
  out << metadata;
  return out.str();
}

TEST(NodeMetadataText, MatchesTheGeneratedPrinter) {
  // The first case changes nothing, so the optional fields stay unset and their "<null>" form is
  // compared.
  const std::function<void(TarnelToFpeNodeMetadata&)> cases[] = {
      [](TarnelToFpeNodeMetadata&) {},
      [](TarnelToFpeNodeMetadata& m) {
        auto& node = m.tarnelNodeMetadata;
        // The name contains ", ", the same characters that separate fields; it has to come through
        // unescaped.
        node.name = "Report, final.txt";
        node.vpath = "/Docs/Report, final.txt";
        node.type = ItemType::MAC_PACKAGE;
        node.inodeId = std::numeric_limits<std::int64_t>::max();
        // The longest decimal text an int64_t can have, 20 characters with its sign.
        node.parentId = std::numeric_limits<std::int64_t>::min();
        node.size = -1;
        node.createdAtTimestamp = 1700000000;
        node.modifiedAtTimestamp = 0;
        node.isLocked = true;
        node.__set_packageRoot(7);
        node.__set_syncAnchor(-3);
        // Set but false must print 0 and not "<null>", which shows that the __isset flag decides,
        // not the value.
        node.__set_isSymlink(false);
        node.__set_ancestorIds({2, 40, 41});
        m.contentVersion = 12;
        m.metadataVersion = -12;
        m.flags = std::numeric_limits<std::int32_t>::min();
        m.__set_iconOverlay(SyncIconOverlay::Problem);
        m.__set_allowEvicting(true);
        m.__set_systemId("sys-\xc3\xa9");
        m.fpeContextMenuItems = {CloudProviderContextMenuItem::VIEW_ON_KIV,
                                 CloudProviderContextMenuItem::EMAIL_SHARED_LINK};
        m.fileSystemFlags.isUserReadable = true;
        m.fileSystemFlags.isExtensionHidden = true;
        m.uploadingErrorReason = UploadingErrorReason::IGNORED_ITEM;
        m.__set_contentPolicyMFO(ContentPolicy::DownloadEagerlyAndKeepDownloaded);
      },
      // Values a newer peer may send print as numbers, and an empty set list stays "[]".
      [](TarnelToFpeNodeMetadata& m) {
        m.tarnelNodeMetadata.type = static_cast<ItemType::type>(99);
        m.tarnelNodeMetadata.__set_ancestorIds({});
        m.__set_iconOverlay(static_cast<SyncIconOverlay::type>(-5));
        m.fpeContextMenuItems = {static_cast<CloudProviderContextMenuItem::type>(1000)};
        m.uploadingErrorReason = static_cast<UploadingErrorReason::type>(77);
        m.__set_contentPolicyMFO(static_cast<ContentPolicy::type>(12));
        m.__set_systemId("");
      },
  };
  for (const auto& fill : cases) {
    // A fresh record for each case keeps __isset flags from leaking into the next one.
    TarnelToFpeNodeMetadata metadata;
    fill(metadata);
    EXPECT_EQ(describeNodeMetadata(metadata), generatedText(metadata));
  }
}

}  // namespace
}  // namespace kiv::extension
