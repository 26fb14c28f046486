// The Marmo channel between a client center and the handler's center on real sockets in a
// temporary folder, with a scripted delegate.
#include "FileProviderExt/marmoipchandler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/fileprovideritem.h"
#include "FileProviderExt/itemtestsupport.h"
#include "testing/support/testsupport.h"

#if KIV_MARMO_IPC
#include "platform/distnotify/distnotify.h"

namespace kiv::extension {
namespace {

namespace dn = kp::distnotify;
using H = MarmoIPCHandler;
using kiv::test::waitUntil;

// Two centers share one folder: client_ plays Marmo and handlerCenter_ serves the handler. The
// client observes the nine answer names before the handler starts, so that no reply is missed, and
// gathers them in replies_ under mutex_. ask then takes the first reply that comes after its own
// request.
class MarmoIPCHandlerTest : public ::testing::Test {
 protected:
  MarmoIPCHandlerTest() {
    for (const char* name :
         {H::kThumbnailsMatched, H::kThumbnailsDidNotMatch, H::kThumbnailFailed, H::kUploadingStatusMatched,
          H::kUploadingStatusDidNotMatch, H::kUploadingStatusFailed, H::kProblemOverlayMatched,
          H::kProblemOverlayDidNotMatch, H::kProblemOverlayFailed}) {
      client_.addObserver(name, nullptr, [this](const dn::Notification& n) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.push_back(n.name);
      });
    }
    handler_->startListening();
  }
  // The registered blocks own the handler, so without this it would outlive the fixture's own
  // pointer to it and stay tied to a center being destroyed.
  ~MarmoIPCHandlerTest() override { handler_->stopListening(); }

  // Posts the request and returns the first reply.
  std::string ask(const char* request, std::optional<kp::Dict> userInfo) {
    // The count from before the request is the index of the first new reply: with 2 replies so
    // far, the answer is replies_[2]. A late reply to an earlier request would be taken for this
    // one.
    const std::size_t before = replyCount();
    client_.post(request, std::move(userInfo));
    EXPECT_TRUE(waitUntil([&] { return replyCount() > before; })) << "no reply to " << request;
    std::lock_guard<std::mutex> lock(mutex_);
    // Empty after a timeout, so that the caller's comparison fails instead of reading past the
    // end.
    return replies_.size() > before ? replies_[before] : std::string();
  }
  std::size_t replyCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.size();
  }
  std::vector<std::string> replies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_;
  }

  // Declared before the centers, so that it is in place when they ask for the default folder and
  // outlives them.
  kiv::test::ScopedHome home_;
  test::LogLines log_;
  dn::Center handlerCenter_{dn::Center::defaultFolder()};
  dn::Center client_{dn::Center::defaultFolder()};
  std::shared_ptr<test::FakeMarmoDelegate> delegate_ = std::make_shared<test::FakeMarmoDelegate>();
  std::shared_ptr<MarmoIPCHandler> handler_ = std::make_shared<MarmoIPCHandler>(delegate_, &handlerCenter_);
  std::mutex mutex_;
  std::vector<std::string> replies_;
};

// Without bytes the optional thumbnail field stays unset, which the handler treats differently
// from an empty one.
ThumbnailResponse thumbnail(std::int32_t status, std::optional<std::string> bytes) {
  ThumbnailResponse response;
  response.__set_status(status);
  if (bytes) {
    response.__set_thumbnail(*bytes);
  }
  return response;
}

// Wraps the text as bytes, because the handler reads a map holding plain texts as an empty one.
kp::Value data(const std::string& bytes) {
  return kp::Data{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

TEST_F(MarmoIPCHandlerTest, ThumbnailsAreFetchedForEveryTextAndComparedForInodeNumbersOnly) {
  delegate_->thumbnails[12] = thumbnail(ThumbnailStatusCode::SUCCESS, "png-12");
  const kp::Dict request{{"inodeIDs", kp::Array{kp::Value("12"), kp::Value("12a"), kp::Value("")}},
                         {"kivThumbnails", kp::Dict{{"12", data("png-12")}}}};
  EXPECT_EQ(ask(H::kFetchThumbnail, request), H::kThumbnailsMatched);
  {
    std::lock_guard<std::mutex> lock(delegate_->mutex);
    ASSERT_EQ(delegate_->fetched.size(), 1u);
    EXPECT_EQ(delegate_->fetched[0], (std::vector<std::string>{"12", "12a", ""}));
  }
  // The comparison line is logged after the reply is posted: by then the other texts were passed.
  ASSERT_TRUE(waitUntil(
      [&] { return log_.count("Sending result of thumbnail comparison: true, for inodeID: 12") == 1; }));
  // Both centers are flushed before the count, which must still be 1: "12a" and "" are no numbers
  // and get no answer.
  client_.flush();
  handlerCenter_.flush();
  EXPECT_EQ(replyCount(), 1u);
}

TEST_F(MarmoIPCHandlerTest, EachComparedInodeGetsItsVerdict) {
  delegate_->thumbnails[1] = thumbnail(ThumbnailStatusCode::SUCCESS, std::nullopt);
  delegate_->thumbnails[2] = thumbnail(ThumbnailStatusCode::NOT_AVAILABLE, "same");
  delegate_->thumbnails[3] = thumbnail(ThumbnailStatusCode::SUCCESS, "actual");
  delegate_->thumbnails[4] = thumbnail(ThumbnailStatusCode::SUCCESS, "actual");
  delegate_->thumbnails[-5] = thumbnail(ThumbnailStatusCode::SUCCESS, "neg");
  const struct {
    const char* inode;
    std::optional<std::string> expected;
    const char* reply;
  } cases[] = {
      {"1", std::nullopt, H::kThumbnailsMatched},       // no bytes on either side
      {"2", "same", H::kThumbnailFailed},               // not SUCCESS, whatever the bytes
      {"3", "expected", H::kThumbnailsDidNotMatch},     // other bytes
      {"+4", std::nullopt, H::kThumbnailsDidNotMatch},  // bytes where none were expected
      {"-5", "neg", H::kThumbnailsMatched},             // a signed number, looked up as sent
  };
  for (const auto& c : cases) {
    kp::Dict expected;
    // Without an expectation kivThumbnails is an empty map, not a missing one, as a missing one
    // would leave the request unanswered. The key is the inode text as sent, such as "-5".
    if (c.expected) {
      expected.emplace(c.inode, data(*c.expected));
    }
    EXPECT_EQ(ask(H::kFetchThumbnail,
                  kp::Dict{{"inodeIDs", kp::Array{kp::Value(c.inode)}}, {"kivThumbnails", expected}}),
              c.reply)
        << c.inode;
  }
}

TEST_F(MarmoIPCHandlerTest, ThumbnailRequestsWithoutTheirListsOrAnswerGetNoReply) {
  // Nothing stored for inode 99: a warning and no reply.
  client_.post(H::kFetchThumbnail,
               kp::Dict{{"inodeIDs", kp::Array{kp::Value("99")}}, {"kivThumbnails", kp::Dict{}}});
  ASSERT_TRUE(waitUntil(
      [&] { return log_.count("response inode ID 99 was not found in thumbnail response map") == 1; }));
  // Without either list: not even a fetch.
  client_.post(H::kFetchThumbnail);
  // An empty inodeIDs list is present but kivThumbnails is not, which is enough to stop the
  // request before the fetch.
  client_.post(H::kFetchThumbnail, kp::Dict{{"inodeIDs", kp::Array{}}});
  ASSERT_TRUE(waitUntil([&] { return log_.count("Received request to fetch FPE Thumbnail") == 3; }));
  // Every request is checked on the receiving thread before the next one: this reply comes after.
  EXPECT_EQ(ask(H::kGetItemHasProblemIconOverlay, std::nullopt), H::kProblemOverlayFailed);
  // The one reply is the overlay refusal; none of the three thumbnail requests was answered.
  EXPECT_EQ(replyCount(), 1u);
  std::lock_guard<std::mutex> lock(delegate_->mutex);
  EXPECT_EQ(delegate_->fetched.size(), 1u) << "only the request with both lists fetched";
}

// An item of the engine's records with the given uploading error reason.
kp::fileprovider::ItemPtr item(std::int64_t inode, UploadingErrorReason::type reason) {
  auto record = test::tarnelRecord(inode, 2, "f.txt");
  record.__set_uploadingErrorReason(reason);
  return FileProviderItem::make(record, std::nullopt);
}

TEST_F(MarmoIPCHandlerTest, UploadingStatusIsComparedWithTheItems) {
  // Inode 7 has no error and is uploaded, 8 has an error and is not uploaded, and 9 is looked up
  // without error but yields no item. 404 is not in the map, so its lookup fails.
  delegate_->items["7"] = item(7, UploadingErrorReason::NONE);
  delegate_->items["8"] = item(8, UploadingErrorReason::ITEM_LOCKED);
  delegate_->items["9"] = nullptr;
  // The text comes from the item itself, so the test does not depend on its wording.
  const std::string lockedText = std::dynamic_pointer_cast<const FileProviderItem>(delegate_->items["8"])
                                     ->uploadingError()
                                     ->userInfo()
                                     .at(kp::fileprovider::kLocalizedDescriptionKey);
  // Half the text is enough to match, which shows that the handler looks for a part and not for
  // equality.
  const std::string part = lockedText.substr(0, lockedText.size() / 2);
  // The second row fails because an item without an error needs an expected text that is exactly
  // empty, untrimmed. The row with inode 8 and an empty text fails because an actual error never
  // matches an empty expectation.
  const struct {
    std::optional<kp::Dict> userInfo;
    const char* reply;
  } cases[] = {
      {kp::Dict{{"inodeID", kp::Value("7")}, {"uploadingError", kp::Value("")}, {"isUploaded", true}},
       H::kUploadingStatusMatched},
      {kp::Dict{{"inodeID", kp::Value("7")}, {"uploadingError", kp::Value(" ")}, {"isUploaded", true}},
       H::kUploadingStatusDidNotMatch},
      {kp::Dict{{"inodeID", kp::Value("7")}, {"uploadingError", kp::Value("")}, {"isUploaded", false}},
       H::kUploadingStatusDidNotMatch},
      {kp::Dict{{"inodeID", kp::Value("8")},
                {"uploadingError", kp::Value("\n " + part + "\n")},
                {"isUploaded", false}},
       H::kUploadingStatusMatched},
      {kp::Dict{{"inodeID", kp::Value("8")}, {"uploadingError", kp::Value("")}, {"isUploaded", false}},
       H::kUploadingStatusDidNotMatch},
      {kp::Dict{{"inodeID", kp::Value("8")}, {"uploadingError", kp::Value(part)}, {"isUploaded", true}},
       H::kUploadingStatusDidNotMatch},
      // No item, a failed lookup, and user info that cannot be read.
      {kp::Dict{{"inodeID", kp::Value("9")}, {"uploadingError", kp::Value("")}, {"isUploaded", true}},
       H::kUploadingStatusFailed},
      {kp::Dict{{"inodeID", kp::Value("404")}, {"uploadingError", kp::Value("")}, {"isUploaded", true}},
       H::kUploadingStatusFailed},
      {std::nullopt, H::kUploadingStatusFailed},
      {kp::Dict{
           {"inodeID", kp::Value("7")}, {"uploadingError", kp::Value("")}, {"isUploaded", kp::Value("true")}},
       H::kUploadingStatusFailed},
      {kp::Dict{{"inodeID", kp::Value("7")}, {"isUploaded", true}}, H::kUploadingStatusFailed},
      {kp::Dict{{"inodeID", kp::Value("")}, {"uploadingError", kp::Value("")}, {"isUploaded", true}},
       H::kUploadingStatusFailed},
      {kp::Dict{{"inodeID", kp::Value("7")},
                {"uploadingError", kp::Value("Unable to read userInfo from Marmo")},
                {"isUploaded", true}},
       H::kUploadingStatusFailed},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ask(H::kGetItemUploadingStatus, cases[i].userInfo), cases[i].reply) << "case " << i;
  }
}

TEST(MarmoUploadingStatusMatch, TrimsBothTextsAndNeverFindsAnEmptyOne) {
  const FpeError error("NSFileProviderErrorDomain", -2005,
                       {{kp::fileprovider::kLocalizedDescriptionKey, "  Kiv can't sync this item.\n"}});
  // The tab must be trimmed for the text to be found; "can't sync" then lies inside the
  // description.
  EXPECT_TRUE(H::checkIfUploadingStatusMatch(error, "can't sync\t", false, false));
  EXPECT_FALSE(H::checkIfUploadingStatusMatch(error, "can't sync", false, true));
  EXPECT_FALSE(H::checkIfUploadingStatusMatch(error, " \n", false, false));
  // An overlap is not enough: the expected text runs on past the end of the actual one.
  EXPECT_FALSE(H::checkIfUploadingStatusMatch(error, "sync this item. Really", false, false));
}

TEST_F(MarmoIPCHandlerTest, ProblemOverlayIsComparedWithTheEnginesRecord) {
  // Inode 20 shows the problem overlay and 21 a different one, so a handler that only asked
  // whether some overlay is set would fail for 21.
  auto problem = test::tarnelRecord(20, 2, "p");
  problem.__set_iconOverlay(SyncIconOverlay::Problem);
  auto pending = test::tarnelRecord(21, 2, "q");
  pending.__set_iconOverlay(SyncIconOverlay::Pending);
  delegate_->metadata[20] = problem;
  delegate_->metadata[21] = pending;
  delegate_->metadata[22] = test::tarnelRecord(22, 2, "r");  // no overlay at all
  // Takes plain values so that rows can pass the wrong type, such as the number 20 for inodeID or
  // the text "true" for the flag.
  auto request = [](kp::Value inode, kp::Value expected) {
    return kp::Dict{{"inodeID", std::move(inode)}, {"expectedHasProblemIconOverlay", std::move(expected)}};
  };
  // "-20" fails because the handler parses an unsigned number, and 18446744073709551616 because it
  // is 2 to the power 64, one more than fits. "+22" is read as 22, whose record has no overlay.
  const struct {
    std::optional<kp::Dict> userInfo;
    const char* reply;
  } cases[] = {
      {request("20", true), H::kProblemOverlayMatched},
      {request("20", false), H::kProblemOverlayDidNotMatch},
      {request("21", false), H::kProblemOverlayMatched},
      {request("+22", false), H::kProblemOverlayMatched},
      {request("21", true), H::kProblemOverlayDidNotMatch},
      {request("23", false), H::kProblemOverlayFailed},  // the engine has no record
      {request("20a", true), H::kProblemOverlayFailed},
      {request("", true), H::kProblemOverlayFailed},
      {request("-20", true), H::kProblemOverlayFailed},
      {request("18446744073709551616", true), H::kProblemOverlayFailed},
      {request(20, true), H::kProblemOverlayFailed},
      {request("20", "true"), H::kProblemOverlayFailed},
      {kp::Dict{{"inodeID", kp::Value("20")}}, H::kProblemOverlayFailed},
      {std::nullopt, H::kProblemOverlayFailed},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ask(H::kGetItemHasProblemIconOverlay, cases[i].userInfo), cases[i].reply) << "case " << i;
  }
}

TEST_F(MarmoIPCHandlerTest, AStoppedOrOrphanedHandlerAnswersNothing) {
  // The first stop removes the three observers without logging these lines; the second finds the
  // slots empty, so each line is logged once.
  handler_->stopListening();
  handler_->stopListening();
  for (const char* line :
       {"Thumbnail Observer not set, doing nothing", "Uploading Status Observer not set, doing nothing",
        "Problem Icon Overlay Observer not set, doing nothing"}) {
    EXPECT_EQ(log_.count(line), 1) << line;
  }
  EXPECT_FALSE(handler_->isListening());

  // Listening again after a start that was not stopped answers each request once.
  handler_->startListening();
  handler_->startListening();
  EXPECT_EQ(ask(H::kGetItemHasProblemIconOverlay, std::nullopt), H::kProblemOverlayFailed);

  // Without its delegate a step is dropped with a warning.
  delegate_.reset();
  // Called directly and not through the channel. The fixture held the delegate's last reference,
  // so the step finds it gone and posts nothing.
  handler_->receiveGetItemHasProblemIconOverlay(
      kp::Dict{{"inodeID", kp::Value("20")}, {"expectedHasProblemIconOverlay", true}});
  ASSERT_TRUE(waitUntil([&] {
    return log_.count(
               "Ignoring getItemAndValidateProblemIconOverlay(inodeID:expectedHasProblemIconOverlay:)") == 1;
  }));
  // Had the first request been answered twice, its second answer would have come before this one.
  EXPECT_EQ(ask(H::kGetItemHasProblemIconOverlay, std::nullopt), H::kProblemOverlayFailed);
  // One reply for each of the two asks. Both lacked user info, and that refusal is posted before
  // the delegate is needed, so the handler gives it even without one.
  EXPECT_EQ(replyCount(), 2u);
}

TEST(MarmoIPCHandlerWithoutItsFolder, LogsAndLeavesTheChannelClosed) {
  test::LogLines log;
  kiv::test::TempDir root;
  // The folder is never created, so addObserver throws and startListening has to catch it for each
  // observer.
  dn::Center center(root / "missing");
  auto delegate = std::make_shared<test::FakeMarmoDelegate>();
  auto handler = std::make_shared<MarmoIPCHandler>(delegate, &center);
  handler->startListening();
  EXPECT_FALSE(handler->isListening());
  EXPECT_TRUE(log.startsWith(std::string("Could not observe ") + H::kFetchThumbnail + ": "));
  handler->stopListening();
}

}  // namespace
}  // namespace kiv::extension

#endif
