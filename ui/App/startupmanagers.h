// The managers that start-up creates and owns: storage, known folders, preferences and updates.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/ExternalDrive/MoveToDefaultLocation/movetodefaultlocationmanager.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/ExternalDrive/volumeselectionmanager.h"
#include "ui/KnownFolderRedirection/knownfolderredirectionmanager.h"
#include "ui/Preferences/preferencesmanager.h"
#include "ui/Update/appupdatemanager.h"
#include "ui/Update/auipchandler.h"
#include "ui/Update/silentautoupdatemanager.h"

namespace kiv::ui {

class AppDelegate;

}  // namespace kiv::ui
