// The volume list of the storage-location window: one radio row per volume that may hold the
// drive's folder, with its icon and name, a highlight around the selected row and, under a volume
// that cannot hold the folder, the reason; and the two small volume icons the wizard shows too.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/core/node.h"
#include "shared/mac/volumeeventlistener.h"

namespace kiv::ui {

class VolumeManager;

// The icon of the volume mounted at `volumePath`; for one without a mount point the generic
// external-disk icon.
struct VolumeIconView {
  std::optional<std::filesystem::path> volumePath;
  bool volumeIsIncompatible = false;

  // An image node, not yet sized; nothing when the generic icon cannot be read.
  std::optional<kiv::platform::ui::Node> iconImage() const;
  // 16 by 16 points, dimmed for an incompatible volume; nothing without an image.
  std::optional<kiv::platform::ui::Node> body() const;
};

// The internal-disk icon, `size` points square.
struct InternalVolumeIconView {
  double size = 16;

  kiv::platform::ui::Node body() const;
};

// One row: the icon, the name and, when the volume cannot hold the domain, why.
struct VolumeRowView {
  VolumeInfo volume;
  std::optional<std::string> volumeIsIncompatibleReason;

  kiv::platform::ui::Node body() const;
};

// The list of the volume manager's browsable volumes, its selection bound to the manager's
// selected volume. Drawn afresh from the manager each time.
struct VolumePickerView {
  std::shared_ptr<VolumeManager> volumeManager;

  // Exactly one volume is offered and it is the default one.
  bool isOnlyDefaultVolumeVisible() const;
  kiv::platform::ui::Node body() const;
};

// Whether a row with a reason is kept from being chosen: from macOS 14 on; before, the list
// cannot keep a row from the selection.
bool applySelectionDisabled(bool disabled);

// The workspace's icon of the file at `path`, as an image node.
kiv::platform::ui::Node workspaceIcon(const std::filesystem::path& path);
// The system's generic external-disk icon; nothing when the file cannot be read.
std::optional<kiv::platform::ui::Node> externalDiskIcon();

}  // namespace kiv::ui
