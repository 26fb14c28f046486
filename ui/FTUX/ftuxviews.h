// The building blocks of the onboarding dialogs: media above a title and a subtitle with a row of
// buttons below, the media views, the onboarding buttons and the welcome / what's-new title.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/core/node.h"
#include "ui/FTUX/ftuxitem.h"

namespace kiv::ui {

// Where the onboarding media live in the bundle's resources.
inline constexpr const char* kFTUXSlidesFolder = "ftux_resources/slides";

kiv::platform::ui::Node FTUXModalWindow(const FTUXMediaData& mediaData, const std::string& title,
                                        const std::string& subtitle,
                                        const std::vector<FTUXButtonData>& buttons,
                                        FTUXColorScheme scheme = FTUXColorScheme::light);
kiv::platform::ui::Node FTUXContentPane(const FTUXMediaData& mediaData, const std::string& title,
                                        const std::string& subtitle, FTUXColorScheme scheme);
kiv::platform::ui::Node FTUXButtonPane(const std::vector<FTUXButtonData>& buttons);
kiv::platform::ui::Node FTUXModalTitle(const std::string& title);
kiv::platform::ui::Node FTUXModalSubtitle(const std::string& subtitle);
kiv::platform::ui::Node FTUXModalImage(const FTUXImageData& imageData);
kiv::platform::ui::Node FTUXModalVideo(FTUXColorScheme scheme, const FTUXVideoData& videoData);
kiv::platform::ui::Node FTUXButton(const std::string& label, std::function<void()> action,
                                   const FTUXHotkey& hotkey, const std::string& accessibilityIdentifier);
kiv::platform::ui::Node FTUXPrimaryButton(FTUXColorScheme scheme, std::function<void()> action,
                                          const std::string& title,
                                          const std::string& accessibilityIdentifier);
// "What's New in <product>" or "Welcome to <product>", the product's display name bold in the
// brand colour.
kiv::platform::ui::Node FTUXTitle(bool isUpgrade, const std::string& product);
kiv::platform::ui::Node FTUXTitleImage(const std::string& imageName);

// The file of an onboarding medium in the bundle's resources; empty when the bundle has none.
std::string ftuxSlidePath(const std::string& fileName);

}  // namespace kiv::ui
