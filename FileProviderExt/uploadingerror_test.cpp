/*
 * Exercises the three public functions: the reason's name, the English sentence and the complete
 * nested error. The first two tests walk tables of inputs and expected strings. The third inspects
 * the error's structure without setting up a bundle of its own, and the last builds a small bundle
 * on disk with German strings and points the process at it. The comparisons are exact, so
 * rewording a covered text in the code must be matched here.
 */
#include "FileProviderExt/uploadingerror.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FileProviderExt/fpeutils.h"
#include "platform/foundation/plist.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;

TEST(UploadingErrorReasonText, NameAfterADotWithTwoExceptions) {
  // 99 and -4 have no name in the table and check the miss, while UNKNOWN yields the same string
  // through a hit.
  const std::pair<int, std::string> cases[] = {
      {UploadingErrorReason::IGNORED_ITEM, ".IGNORED_ITEM"},
      {UploadingErrorReason::COPY_FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY,
       ".COPY_FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY"},
      {UploadingErrorReason::QUOTA_EXCEEDED, ".QUOTA_EXCEEDED"},
      {UploadingErrorReason::RETRY_AFTER, ".RETRY_ACKED"},
      {UploadingErrorReason::UNKNOWN, ".UNKNOWN"},
      {UploadingErrorReason::USER_CANCELLED, ".USER_CANCELLED"},
      {99, ".UNKNOWN"},
      {-4, ".UNKNOWN"},
  };
  for (const auto& [reason, text] : cases) {
    // The streamed reason tells which table row failed, as the rows all share this line.
    EXPECT_EQ(uploadingFailureReasonText(reason), text) << reason;
  }
}

TEST(UploadingErrorUserText, ByReasonAndKind) {
  struct Case {
    int reason;
    // Typed as the enum although the function takes an int, so the unlisted type 7 below needs a
    // cast.
    ItemType::type type;
    bool symlink;
    const char* text;
  };
  // The rows cover the choice by kind: both package types, a folder with its own text, a folder
  // falling back to the item text (malicious, locked), a file, and the unlisted type 7.
  // NETWORK_ERROR on a package shows a text that ignores the kind; UNKNOWN and 99 both end at the
  // generic text.
  const Case cases[] = {
      {UploadingErrorReason::IGNORED_ITEM, ItemType::MAC_PACKAGE, false,
       "Cannot sync ignored package file type."},
      {UploadingErrorReason::IGNORED_ITEM, ItemType::LEGACY_FUSE_PACKAGE, false,
       "Cannot sync ignored package file type."},
      {UploadingErrorReason::IGNORED_ITEM, ItemType::FOLDER, false, "Cannot sync ignored folder type."},
      {UploadingErrorReason::IGNORED_ITEM, ItemType::FILE, false, "Cannot sync ignored file type."},
      {UploadingErrorReason::IGNORED_ITEM, static_cast<ItemType::type>(7), false,
       "Cannot sync ignored item type."},
      // A link the engine typed as a folder is still a link.
      {UploadingErrorReason::IGNORED_ITEM, ItemType::FOLDER, true, "Cannot sync ignored symbolic link type."},
      {UploadingErrorReason::COPY_FORBIDDEN_BY_SHIELD_MALICIOUS_POLICY, ItemType::FOLDER, false,
       "Cannot sync malicious item."},
      {UploadingErrorReason::ITEM_LOCKED, ItemType::MAC_PACKAGE, false,
       "Cannot sync update as the package file is locked on %@. Unlock the package file on %@."},
      {UploadingErrorReason::VERSION_MISMATCH_AFTER_LOCAL_EDIT_OF_LOCKED_FILE, ItemType::FOLDER, false,
       "Cannot sync update as the item is locked on %@. Unlock the item on %@."},
      {UploadingErrorReason::PERMISSION_ERROR_CANNOT_UPLOAD_ITEM, ItemType::FOLDER, false,
       "Insufficient permissions to upload. Move folder to your own folder or contact owner for upload "
       "access."},
      {UploadingErrorReason::TOO_LARGE, ItemType::FILE, false,
       "File too large to upload. Contact your administrator or customer support about size limits."},
      {UploadingErrorReason::UNSUPPORTED_NAME, ItemType::FOLDER, false,
       "Unsupported name. Rename your folder using only characters supported by %@."},
      {UploadingErrorReason::NETWORK_ERROR, ItemType::MAC_PACKAGE, false,
       "Cannot sync due to network error. Check your network."},
      {UploadingErrorReason::RETRY_AFTER, ItemType::FILE, false,
       "Cannot sync as server is busy. Please wait for retry."},
      {UploadingErrorReason::USER_CANCELLED, ItemType::FILE, false, "Upload stopped by user."},
      {UploadingErrorReason::UNKNOWN, ItemType::FILE, false,
       "Unexpected error. Restart %1$@. If the problem persists, send your logs to %2$@ and contact "
       "support."},
      {99, ItemType::FILE, false,
       "Unexpected error. Restart %1$@. If the problem persists, send your logs to %2$@ and contact "
       "support."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uploadingErrorUserText(c.reason, c.type, c.symlink), c.text) << c.reason << " " << c.type;
  }
}

TEST(UploadingError, OuterCannotSynchronizeOverTheReason) {
  EXPECT_FALSE(makeUploadingError(UploadingErrorReason::NONE, ItemType::FILE, false));

  // Follows one reason through both layers. The package text has two plain %@, and both must come
  // out as the service name.
  const auto locked = makeUploadingError(UploadingErrorReason::ITEM_LOCKED, ItemType::MAC_PACKAGE, false);
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->domain(), fp::kFileProviderErrorDomain);
  EXPECT_EQ(locked->code(), -2005);
  EXPECT_EQ(locked->userInfo().at(fp::kLocalizedDescriptionKey),
            "Cannot sync update as the package file is locked on Kiv. Unlock the package file on Kiv.");
  ASSERT_TRUE(locked->underlying());
  const std::string bundle = FpeUtils::mainBundleIdentifier();
  // The domain depends on how the test binary is run: with a bundle identifier it is that
  // identifier, without one the fallback.
  EXPECT_EQ(locked->underlying()->domain(), bundle.empty() ? kUploadingErrorFallbackDomain : bundle);
  EXPECT_EQ(locked->underlying()->code(), UploadingErrorReason::ITEM_LOCKED);
  EXPECT_EQ(locked->underlying()->userInfo().at(kFailureReasonErrorKey), ".ITEM_LOCKED");

  // A number outside the enum keeps its value as the inner code, 99, even though its name falls
  // back to ".UNKNOWN". The description also shows the generic text taking the product first, then
  // the service.
  const auto out = makeUploadingError(99, ItemType::FILE, false);
  EXPECT_EQ(out->userInfo().at(fp::kLocalizedDescriptionKey),
            "Unexpected error. Restart Kiv Drive. If the problem persists, send your logs to Kiv and contact "
            "support.");
  EXPECT_EQ(out->underlying()->code(), 99);
  EXPECT_EQ(out->underlying()->userInfo().at(kFailureReasonErrorKey), ".UNKNOWN");

  const auto retry = makeUploadingError(UploadingErrorReason::RETRY_AFTER, ItemType::FILE, false);
  EXPECT_EQ(retry->underlying()->userInfo().at(kFailureReasonErrorKey), ".RETRY_ACKED");

  // Equal, but never one object shared between reads.
  const auto again = makeUploadingError(UploadingErrorReason::RETRY_AFTER, ItemType::FILE, false);
  // This compares the errors by content, whereas the check after it compares the addresses of the
  // inner errors.
  EXPECT_EQ(*retry, *again);
  EXPECT_NE(retry->underlying().get(), again->underlying().get());
}

// Translations come from the main bundle's default table, keyed by the English text, and may
// reorder the placeholders; the inner error takes the bundle's identifier as its domain.
TEST(UploadingError, LocalizedFromTheMainBundle) {
  kiv::test::TempDir dir;
  const std::filesystem::path bundle = dir.path() / "Kiv.appex";
  // Creates Contents as well, which the Info.plist written next needs as its parent.
  std::filesystem::create_directories(bundle / "Contents/Resources/de.lproj");
  kp::writePlistAtomic(bundle / "Contents/Info.plist",
                       {{"CFBundleIdentifier", kp::Value("com.kiv.desktop.kivfileprovider.test")}});
  // The stream is a temporary, so it is closed and its text written out at the end of this
  // statement, before a lookup reads the file. The German generic text puts %2$@ ahead of %1$@.
  std::ofstream(bundle / "Contents/Resources/de.lproj/Localizable.strings")
      << "\"Upload stopped by user.\" = \"Hochladen vom Benutzer gestoppt.\";\n"
      << "\"Unexpected error. Restart %1$@. If the problem persists, send your logs to %2$@ and contact "
         "support.\" = \"Fehler: %2$@ meldet, starten Sie %1$@ neu.\";\n";
  kiv::test::ScopedEnv main("KIV_MAIN_BUNDLE", bundle.string());
  kiv::test::ScopedEnv lang("LANG", "de_DE.UTF-8");
  // By POSIX convention LC_ALL outranks LANG, so an inherited value must not stay in place for a
  // test that counts on German.
  kiv::test::ScopedEnv all("LC_ALL", "");

  const auto stopped = makeUploadingError(UploadingErrorReason::USER_CANCELLED, ItemType::FILE, false);
  EXPECT_EQ(stopped->userInfo().at(fp::kLocalizedDescriptionKey), "Hochladen vom Benutzer gestoppt.");
  EXPECT_EQ(stopped->underlying()->domain(), "com.kiv.desktop.kivfileprovider.test");
  // By number, %2$@ becomes Kiv and %1$@ becomes Kiv Drive; filling in order of appearance would
  // swap the two names.
  EXPECT_EQ(makeUploadingError(UploadingErrorReason::UNKNOWN, ItemType::FILE, false)
                ->userInfo()
                .at(fp::kLocalizedDescriptionKey),
            "Fehler: Kiv meldet, starten Sie Kiv Drive neu.");
  // A text without a translation stays English.
  EXPECT_EQ(makeUploadingError(UploadingErrorReason::NETWORK_ERROR, ItemType::FILE, false)
                ->userInfo()
                .at(fp::kLocalizedDescriptionKey),
            "Cannot sync due to network error. Check your network.");
}

}  // namespace
}  // namespace kiv::extension
