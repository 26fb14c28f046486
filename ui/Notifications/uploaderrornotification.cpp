/*
 * Decides whether an upload-error report is a start-up summary or fresh errors, and builds the
 * pop-over's view from that. The constructor makes the decision once, from two statics shared by
 * all reports, and the title and rows then follow it. The view's button carries its own copy of
 * the report and ends in buttonClicked, which reaches the application and the pop-over through
 * weak pointers.
 */
#include "ui/Notifications/uploaderrornotification.h"

#include "platform/ui/core/application.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"
#include "ui/Notifications/popovernotification.h"
#include "ui/ProblemItems/problemitems.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

bool UploadErrorNotification::summaryNotificationPresented = false;
UploadErrorNotification::Clock::time_point UploadErrorNotification::initTime = Clock::now();

UploadErrorNotification::UploadErrorNotification(std::vector<std::string> problemItems,
                                                 std::int64_t allProblemItemsCount)
    : problemItemsPaths_(std::move(problemItems)),
      allProblemItemsCount_(allProblemItemsCount),
      creationDate_(Clock::now()) {
  // A report is a summary only if it is the first one and comes no later than 120 seconds after
  // initTime. A first report at 30 s is a summary and a second at 40 s is new; a first report at
  // 130 s is new too. The flag must be read here before the next line sets it, or every report
  // would count as new.
  isNewProblemNotification_ = summaryNotificationPresented || creationDate_ - initTime > kSummaryWindow;
  summaryNotificationPresented = true;
}

// Only a count of exactly 1 takes the singular texts; 0 uses the plural ones.
std::string UploadErrorNotification::createTitle() const {
  const std::string count = std::to_string(allProblemItemsCount_);
  if (isNewProblemNotification_) {
    if (allProblemItemsCount_ == 1) {
      return localizedString("1 New Upload Error",
                             "Label of Upload Error Notification for single problem item");
    }
    return localizedFormat("%d New Upload Errors",
                           "Label of Upload Error Notification for multiple problem items", {count});
  }
  if (allProblemItemsCount_ == 1) {
    return localizedString("1 Upload Error",
                           "Label of summary Upload Error Notification for single problem item");
  }
  return localizedFormat("%d Upload Errors",
                         "Label of summary Upload Error Notification for multiple problem items", {count});
}

namespace {

// Byte offsets of the code points of a UTF-8 text; a byte that starts no valid sequence counts as
// one character.
std::vector<std::size_t> characterStarts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i < text.size()) {
    starts.push_back(i);
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 1;
    // A sequence cut off by the end of the text counts as one byte, which also keeps text[i + k]
    // below in range.
    if (i + length > text.size()) {
      length = 1;
    }
    for (std::size_t k = 1; k < length; ++k) {
      // Continuation bytes must look like 10xxxxxx. For the bytes E2 82 41 the lead asks for
      // three, 41 fails the test, and E2 counts alone; 82 and 41 follow as their own characters,
      // giving starts 0, 1, 2.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        length = 1;
        break;
      }
    }
    i += length;
  }
  return starts;
}

}  // namespace

std::string UploadErrorNotification::shortenedFileName(std::string_view path) {
  // Trailing slashes go first so that a folder path such as "/a/Docs/" gives "Docs" and not an
  // empty name. The size test leaves "/" itself standing, and the next step returns it whole.
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const auto slash = path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
  const auto starts = characterStarts(name);
  if (starts.size() <= 25) {
    return std::string(name);
  }
  // There are at least 26 starts here, so both indexes are valid. With 30 characters, starts[10]
  // ends the first ten and starts[20] begins the last ten, so the result has 10 + 5 + 10 = 25
  // characters.
  const std::size_t headEnd = starts[10];
  const std::size_t tailStart = starts[starts.size() - 10];
  return std::string(name.substr(0, headEnd)) + "(...)" + std::string(name.substr(tailStart));
}

std::vector<std::string> UploadErrorNotification::rowNames() const {
  std::vector<std::string> names;
  // Must stay the same condition as in body(), so that these names match the rows shown.
  if (isNewProblemNotification_ && allProblemItemsCount_ <= kMaxRows) {
    for (const auto& path : problemItemsPaths_) {
      names.push_back(shortenedFileName(path));
    }
  }
  return names;
}

kpui::Node UploadErrorNotification::body(bool dark) const {
  kpui::Node header(kpui::kind::kHStack, {});
  header.child(kpui::label("UploadErrorNotificationLabel", createTitle())
                   .prop("font", "system 12 semibold")
                   .prop("color", dark ? "white 0.75" : "black 0.75"));
  header.child(kpui::Node(kpui::kind::kSpacer, {}));
  header.child(
      kpui::Node(kpui::kind::kImage, {}).prop("symbol", "exclamationmark.circle.fill").prop("color", "red"));

  kpui::Node list(kpui::kind::kVStack, {});
  list.child(std::move(header));
  if (isNewProblemNotification_ && allProblemItemsCount_ <= kMaxRows) {
    // Locked once for all rows. Without the application a row still gets its icon node and name,
    // but the icon has no file or content type.
    auto delegate = context.lock();
    for (const auto& path : problemItemsPaths_) {
      kpui::Node row(kpui::kind::kHStack, {});
      kpui::Node icon(kpui::kind::kImage, "UploadErrorNotificationFileIcon");
      if (delegate) {
        const FileIcon fileIcon = delegate->getIconForFile(path);
        icon.prop("file", fileIcon.path);
        if (fileIcon.contentType) {
          icon.prop("contentType", *fileIcon.contentType);
        }
      }
      row.child(std::move(icon));
      row.child(
          kpui::label("UploadErrorNotificationFileName", shortenedFileName(path)).prop("font", "system 13"));
      list.child(std::move(row));
    }
  }

  kpui::Node root(kpui::kind::kVStack, "UploadErrorNotification");
  root.prop("maxWidth", "235").prop("opacity", "0.9");
  root.child(std::move(list));
  root.child(kpui::Node(kpui::kind::kBox, {}).prop("divider", "true"));
  // The click may come after this object is gone, so the action holds a copy. It sees the weak
  // pointers as they are now; both must be set before body() is called for the button to reach
  // them.
  const UploadErrorNotification copy = *this;
  root.child(kpui::button("UploadErrorNotificationButton",
                          localizedString("All Errors...", "Button text for Upload Error Notifications"),
                          [copy] { copy.buttonClicked(); })
                 .prop("color", dark ? "white" : "black")
                 .prop("font", "system 13"));
  return root;
}

void UploadErrorNotification::buttonClicked() const {
  Metrics::send(context, Metrics::MetricName::uploadFailureNotificationClicked);
  ProblemItemsFacade::showAndActivate(context);
  kpui::Application::shared().activate(true);
  // Closing comes last, and no member is touched after it.
  if (auto controller = popoverNotificationController.lock()) {
    controller->closeByButton();
  }
}

}  // namespace kiv::ui
