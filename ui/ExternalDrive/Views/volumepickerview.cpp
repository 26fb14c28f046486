/*
 * Builds the list from which the user picks a volume, along with the volume icons that other
 * windows share. The picker reads the browsable volumes, the selection and each volume's error
 * message from the volume manager on every draw, and turns them into radio rows. Choosing a row
 * writes the volume's UUID back to the manager, which holds the selection; the view keeps none of
 * its own. Icon helpers return nothing when a system image is missing, and their callers either
 * leave the icon out or use another.
 */
#include "ui/ExternalDrive/Views/volumepickerview.h"

#include <system_error>
#include <vector>

#include "platform/foundation/os.h"
#include "platform/foundation/paths.h"
#include "platform/ui/core/radiogroup.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
using kpui::Node;

namespace {

constexpr const char* kExternalIcon =
    "/System/Library/Extensions/IOStorageFamily.kext/Contents/Resources/External.icns";
constexpr const char* kInternalIcon =
    "/System/Library/Extensions/IOStorageFamily.kext/Contents/Resources/Internal.icns";

// Gives nothing unless the path is a regular file. The error_code overload keeps a failed lookup
// from throwing while a view is being drawn.
std::optional<Node> imageFile(const char* systemPath) {
  const auto file = kp::sysPath(systemPath);
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) {
    return std::nullopt;
  }
  return Node(kpui::kind::kImage, {}).prop("file", file.string()).prop("image", "volume");
}

Node sized(Node image, double size) {
  // The fraction is cut off, not rounded: 16.0 gives "16" and 14.5 gives "14".
  const std::string points = std::to_string(static_cast<int>(size));
  return image.prop("resizable", "true")
      .prop("size", points)
      .prop("width", points)
      .prop("height", points)
      .prop("accessibilityHidden", "true");
}

// False for an empty list as well as for a single external volume, so the hint about connecting a
// drive needs exactly one volume, the default.
bool onlyDefault(const std::vector<VolumeInfo>& volumes) {
  return volumes.size() == 1 && volumes.front().isDefault();
}

}  // namespace

Node workspaceIcon(const std::filesystem::path& path) {
  return Node(kpui::kind::kImage, {}).prop("iconForFile", path.string()).prop("image", "volume");
}

std::optional<Node> externalDiskIcon() {
  return imageFile(kExternalIcon);
}

bool applySelectionDisabled(bool disabled) {
  // Before version 14 this is false even for an incompatible volume: its row can still be chosen,
  // and the faded icon and the reason text are what mark it.
  return disabled && kp::os::version() >= kp::os::Version{14, 0, 0};
}

std::optional<Node> VolumeIconView::iconImage() const {
  // The file icon of the mount point when there is one, otherwise the generic disk image, which
  // may itself be missing.
  return volumePath ? std::optional<Node>(workspaceIcon(*volumePath)) : externalDiskIcon();
}

std::optional<Node> VolumeIconView::body() const {
  auto image = iconImage();
  if (!image) {
    return std::nullopt;
  }
  // Half opacity marks a volume that cannot be used.
  return sized(std::move(*image), 16).prop("opacity", volumeIsIncompatible ? "0.5" : "1.0");
}

Node InternalVolumeIconView::body() const {
  auto image = imageFile(kInternalIcon);
  // Falls back to the icon of "/", so unlike the external icon this one has a node to return in
  // either case.
  return sized(image ? std::move(*image) : workspaceIcon("/"), size);
}

Node VolumeRowView::body() const {
  // The UUID goes into the identifiers because two volumes may bear the same name.
  const std::string uuid = uuidString(volume.uuid());
  Node row(kpui::kind::kVStack, "VolumeRow_" + uuid);
  row.prop("alignment", "leading").prop("spacing", "0");
  Node line(kpui::kind::kHStack, {});
  line.prop("alignment", "center").prop("paddingTop", "12").prop("paddingBottom", "12").prop("width", "396");
  if (auto icon = VolumeIconView{volume.pathURL(), volumeIsIncompatibleReason.has_value()}.body()) {
    line.child(icon->prop("paddingLeading", "6").prop("paddingTrailing", "2"));
  }
  line.child(kpui::label("VolumeRowName_" + uuid, volume.name()).prop("font", "system 14"));
  line.child(Node(kpui::kind::kSpacer, {}));
  row.child(std::move(line));
  // The reason sits below the line, inside the same row, so it belongs to the same radio button.
  if (volumeIsIncompatibleReason) {
    row.child(kpui::label("VolumeRowReason_" + uuid, *volumeIsIncompatibleReason)
                  .prop("font", "system 13")
                  .prop("color", "primary")
                  .prop("paddingLeading", "6")
                  .prop("paddingBottom", "12")
                  .prop("maxWidth", "384")
                  .prop("alignment", "leading")
                  .prop("wraps", "true"));
  }
  return row;
}

bool VolumePickerView::isOnlyDefaultVolumeVisible() const {
  return onlyDefault(volumeManager->getBrowsableVolumes());
}

Node VolumePickerView::body() const {
  // Fetched once, so the rows, the selection and the hint below are drawn from the same list.
  const auto volumes = volumeManager->getBrowsableVolumes();
  const auto selected = volumeManager->selectedVolumeUUID();
  std::vector<kpui::RadioRow> rows;
  std::vector<boost::uuids::uuid> uuids;
  // Stays empty when the selected volume is not in the list, for instance after it was unplugged;
  // no row is then marked.
  std::optional<std::size_t> selectedRow;
  for (const auto& volume : volumes) {
    const auto reason = volumeManager->getUserErrorMessage(volume);
    Node content = VolumeRowView{volume, reason}.body();
    if (selected == volume.uuid()) {
      // Taken before the row is added, so the size is the row's own index: for the second volume
      // one row exists and the index is 1.
      selectedRow = rows.size();
      // The highlight reaches past the radio button, to the list's leading edge.
      content.prop("highlight", "rounded 5 blue 0.07 stroke blue 2")
          .prop("highlightWidth", "436")
          .prop("highlightOffsetX", "-30");
    }
    rows.push_back({"VolumePickerRow_" + uuidString(volume.uuid()), std::move(content),
                    applySelectionDisabled(reason.has_value())});
    // Added in step with rows, so that a row's index finds its UUID in the callback.
    uuids.push_back(volume.uuid());
  }
  Node picker =
      kpui::radioGroup("VolumePicker", std::move(rows), selectedRow,
                       [weak = std::weak_ptr<VolumeManager>(volumeManager), uuids](std::size_t row) {
                         // Held weakly, so a click that arrives after the manager has gone is
                         // ignored, as is an index beyond the list. The UUIDs are copied from this
                         // draw, so a row means the volume the user saw there, even if the
                         // manager's list has changed since.
                         if (auto manager = weak.lock(); manager && row < uuids.size()) {
                           manager->setSelectedVolumeUUID(uuids[row]);
                         }
                       });
  picker.prop("maxWidth", "436")
      .prop("alignment", "leading")
      .prop("font", "system 16 medium")
      .prop("paddingBottom", "4");

  Node list(kpui::kind::kVStack, "VolumePickerView");
  list.prop("alignment", "leading").prop("spacing", "0").prop("paddingBottom", "12");
  list.child(std::move(picker));
  // Uses the list already fetched; isOnlyDefaultVolumeVisible would ask the manager again and
  // might get a different answer.
  if (onlyDefault(volumes)) {
    list.child(kpui::label("NoExternalDrivesText",
                           localizedString("No external drive detected. Please connect an external drive to "
                                           "continue.",
                                           "Shown under the volume list when only the default location is "
                                           "available."))
                   .prop("font", "system 13")
                   .prop("paddingTop", "12")
                   .prop("paddingBottom", "12")
                   .prop("maxWidth", "436")
                   .prop("alignment", "leading")
                   .prop("wraps", "true"));
  }
  return list;
}

}  // namespace kiv::ui
