// The transfers window's views: the tables' rows, the group headers, the footer bar and the empty
// state, built from the controller's model whenever the window is drawn.
#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/foundation/image.h"
#include "platform/foundation/uti.h"
#include "platform/ui/core/node.h"
#include "platform/ui/core/table.h"
#include "ui/Transfers/transferscontroller.h"
#include "ui/Transfers/unsuccessfultransfers.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

constexpr double kTransfersRowHeight = 24;
// The height that the tables share with the footer bar; content() takes the bar's part off before
// dividing the rest.
constexpr double kTablesHeight = 360;
// content() computes with this as a double but hands the bar a height cut to an integer, so a
// whole number keeps the two equal.
constexpr double kFooterBarHeight = 28;

// Marks a node as hidden rather than leaving it out, so content() returns the same children in the
// same order whatever is shown.
kpui::Node shownIf(kpui::Node node, bool shown) {
  if (!shown) {
    node.prop("hidden", "true");
  }
  return node;
}

// The workspace's icon for the file name's type: a known type of data, else the generic item.
// Kept per extension: every row is drawn every second.
const std::string& transferIconName(const std::string& fileName) {
  // Only the last extension counts: "Report.PDF" ends up as "pdf" and "a.tar.gz" as "gz". A name
  // without one, or one like ".profile" whose only dot leads it, gives the empty string, which is
  // a key of the map like the others.
  std::string extension = std::filesystem::path(fileName).extension().string();
  if (!extension.empty()) {
    // Drops the dot. A name that ends in a dot has the extension ".", which becomes empty here,
    // hence the second test for empty below.
    extension.erase(0, 1);
  }
  // std::tolower is defined only for EOF and values that fit an unsigned char, so the lambda takes
  // each byte as one; a byte of a non-ASCII name could otherwise arrive negative.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static auto* icons = new std::map<std::string, std::string>;
  auto it = icons->find(extension);
  if (it != icons->end()) {
    return it->second;
  }
  std::string icon = kiv::platform::Image::iconForContentType(kiv::platform::uti::kItem).name();
  // The generic icon stays for an extension with no declared type and for a type that does not
  // conform to data.
  if (!extension.empty()) {
    if (auto type = kiv::platform::uti::declaredTypeForExtension(extension);
        type && kiv::platform::uti::conformsTo(*type, kiv::platform::uti::kData)) {
      icon = kiv::platform::Image::iconForContentType(*type).name();
    }
  }
  // A std::map keeps its elements in place while others are added, so the returned reference stays
  // valid.
  return icons->emplace(extension, std::move(icon)).first->second;
}

// Swaps the ending: "XDisclosure" becomes "XGroup". The ending is cut by its length and not
// compared, so the id passed in has to end in "Disclosure".
std::string groupNodeId(const std::string& disclosureId) {
  const std::string suffix = "Disclosure";
  return disclosureId.substr(0, disclosureId.size() - suffix.size()) + "Group";
}

}  // namespace

kpui::Node TransfersController::content() const {
  const bool show = somethingToShow_;
  const bool split = model_.isSplit();
  const auto& uploadsLine = model_.uploadsFooter();
  const auto& downloadsLine = model_.downloadsFooter();
  const bool footer = uploadsLine.shown || downloadsLine.shown;

  // With a footer 360 - 28 = 332 is left, so a split gives each table 166; without a footer each
  // gets 180. Unsplit, the first table takes it all and the downloads table 0. The heights are set
  // before the node() calls below ask the tables for their nodes.
  const double tables = kTablesHeight - (footer ? kFooterBarHeight : 0);
  tableView_->setVisibleHeight(split ? tables / 2 : tables);
  downloadsTableView_->setVisibleHeight(split ? tables / 2 : 0);

  kpui::Node root(kpui::kind::kVStack, "TransfersWindow.content");
  root.prop("layout", split ? "split" : "single");
  root.child(shownIf(
      kpui::label("TransfersLabel", TransferTexts::text("Transfers", "Title above the transfers tables")),
      show));
  root.child(
      shownIf(kpui::Node(kpui::kind::kBox, "TransfersUploadsScrollView").child(tableView_->node()), show));
  root.child(
      shownIf(kpui::Node(kpui::kind::kBox, "TransfersDownloadsScrollView").child(downloadsTableView_->node()),
              split && show));
  root.child(shownIf(
      kpui::Node(kpui::kind::kBox, "TransfersNoTransfersView")
          .child(kpui::label("TransfersNoTransfersLabel",
                             TransferTexts::text("No Transfers", "Shown when nothing is being transferred"))),
      !show));
  kpui::Node bar(kpui::kind::kHStack, "TransfersFooterBar");
  bar.prop("height", std::to_string(static_cast<int>(kFooterBarHeight)));
  // The footer's columns: the upload line alone reaches to the bar's end; the download line ends
  // 24 points from it and, with both, starts at least 12 points after the upload line.
  std::string columns;
  if (uploadsLine.shown && !downloadsLine.shown) {
    columns = "uploadsTrailingToBar";
  } else if (downloadsLine.shown) {
    columns =
        uploadsLine.shown ? "downloadsTrailingToBar,downloadsLeadingToUploads" : "downloadsTrailingToBar";
  }
  bar.prop("columns", columns);
  bar.child(shownIf(kpui::label("TransfersPendingUploadsLabel", uploadsLine.text), uploadsLine.shown));
  bar.child(shownIf(kpui::label("TransfersPendingDownloadsLabel", downloadsLine.text), downloadsLine.shown));
  root.child(shownIf(std::move(bar), footer));
  return root;
}

// Builds one row according to its record: the placeholder that holds the unsuccessful-transfers
// view, a group header, or else a file. An index outside the model's rows gives an empty box
// instead of a read past the end.
kpui::Node TransfersController::rowView(Table which, int row) const {
  const auto& rows = model_.rows(which);
  if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) {
    return kpui::Node(kpui::kind::kBox, "");
  }
  const TransferRecord& record = rows[static_cast<std::size_t>(row)];
  if (model_.isPlaceholder(record)) {
    return unsuccessfulTransfersViewController_ ? unsuccessfulTransfersViewController_->view()
                                                : kpui::Node(kpui::kind::kBox, "");
  }
  // The click actions hold the controller weakly: a node that is kept does not keep the controller
  // alive, and a click after it is gone does nothing. In this const method shared_from_this()
  // gives a pointer to const, hence the cast; it also requires that a shared_ptr owns the
  // controller.
  std::weak_ptr<TransfersController> weak = std::const_pointer_cast<TransfersController>(shared_from_this());
  if (model_.isGroupRow(record)) {
    const auto group = model_.groupRow(record);
    // One action serves the whole header and its disclosure button, so a click on either toggles
    // the group.
    auto toggleRow = [weak, which, row] {
      if (auto self = weak.lock()) {
        self->toggle(row, which);
      }
    };
    kpui::Node node(kpui::kind::kHStack, groupNodeId(group.disclosureId));
    node.prop("identifier", "row" + std::to_string(row)).action("click", toggleRow);
    node.child(kpui::label("groupTitle", group.title));
    node.child(kpui::label("sizeHeader", group.sizeHeader).prop("leading", "356"));
    // The visible text joins the label and the value with a space and is empty without a label.
    // Both parts are also set as properties of their own, where the value is kept even then.
    kpui::Node progress = kpui::label(
        "progressHeader",
        group.progressLabel.empty() ? std::string() : group.progressLabel + " " + group.progressValue);
    progress.prop("label", group.progressLabel).prop("value", group.progressValue);
    node.child(std::move(progress));
    node.child(kpui::button(group.disclosureId, "", toggleRow)
                   .prop("state", group.expanded ? "on" : "off")
                   .prop("tag", std::to_string(row)));
    return node;
  }
  // An unset function counts as cancellation being off; calling an empty std::function would
  // throw.
  const bool cancellation =
      environment_.uploadCancellationEnabled && environment_.uploadCancellationEnabled();
  const auto file = model_.fileRow(record, cancellation);
  const bool hovered = table(which)->hoveredRow() == row;
  kpui::Node cell(kpui::kind::kHStack, file.isUpload ? "uploadCell" : "downloadCell");
  cell.prop("sizeLeadingToColumn", std::to_string(file.sizeLeadingToColumn));
  if (hovered) {
    cell.prop("hovered", "true");
  }
  cell.child(kpui::Node(kpui::kind::kImage, "fileIcon").prop("image", transferIconName(file.name)));
  cell.child(kpui::label("filename", file.name));
  cell.child(kpui::label("sizeTextField", file.sizeText));
  cell.child(kpui::label("progressTextField", file.progressText));
  if (file.progress) {
    cell.child(kpui::Node(kpui::kind::kProgressRing, "progressIndicator")
                   .prop("style", "pie")
                   .prop("value", std::to_string(*file.progress))
                   .prop("maxValue", "100"));
  }
  // The button exists only while the row is hovered and the file has a number to stop it by.
  // Number and name are copied into the action because `file` ends with this call and the click
  // comes later.
  if (file.stopUploadSeqNo && hovered) {
    const auto seqNo = file.stopUploadSeqNo;
    const std::string& stopUpload =
        TransferTexts::text("Stop upload", "Tool tip of the button that stops an upload");
    const auto name = file.name;
    cell.child(kpui::button("StopUploadButton", "",
                            [weak, seqNo, name] {
                              if (auto self = weak.lock()) {
                                self->stopUploadClicked(seqNo, name);
                              }
                            })
                   .prop("symbol", "xmark.circle.fill")
                   .prop("toolTip", stopUpload)
                   .prop("accessibilityLabel", stopUpload));
  }
  return cell;
}

// Repeats rowView's test for the placeholder, so the taller row, 44 against 24, is the one that
// shows the failure text. An index out of range gets the ordinary height.
double TransfersController::rowHeight(Table which, int row) const {
  const auto& rows = model_.rows(which);
  if (row >= 0 && static_cast<std::size_t>(row) < rows.size() &&
      model_.isPlaceholder(rows[static_cast<std::size_t>(row)])) {
    return UnsuccessfulTransfersController::kViewHeight;
  }
  return kTransfersRowHeight;
}

}  // namespace kiv::ui
