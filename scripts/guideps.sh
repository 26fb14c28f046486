#!/usr/bin/env bash
# Installs what Kiv_UI's gtk windows and their tests need, and only what is missing: gtkmm and
# keybinder, GStreamer, fonts and icons, an X server in memory (Xvfb), a session bus (dbus-run-session), the accessibility bus
# with an AT-SPI client's Python binding, the X input and clipboard tools the tests drive, and the
# file-type table GIO chooses applications by. KIV_GUI_WEBKIT=1 adds WebKitGTK (about 620 MB).
# Exits 77, saying why, when the packages cannot be installed (no network or no root).
set -euo pipefail

# GStreamer plays the onboarding videos (gtksink); Lato and the desktop's icon theme draw the
# windows' text and symbols. The input tests click and type through XTest (xdotool) under a window
# manager (openbox) and read its view of a window with xprop (x11-utils).
packages=(libgtkmm-3.0-dev libkeybinder-3.0-dev xvfb xauth libgstreamer1.0-dev gstreamer1.0-gtk3
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good fonts-lato adwaita-icon-theme librsvg2-common
  dbus at-spi2-core python3-gi python3-pyatspi xdotool xclip shared-mime-info openbox x11-utils)
if [ "${KIV_GUI_WEBKIT:-0}" = 1 ]; then
  # The loopback sign-in server's client-certificate port speaks through pyOpenSSL.
  packages+=(libwebkit2gtk-4.1-dev python3-openssl)
fi
. "$(dirname "$0")/aptinstall.sh"
missing_packages "${packages[@]}"
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "guideps.sh: installing missing packages: ${missing[*]}"
if ! apt_install -n -- "${missing[@]}"; then
  echo "guideps.sh: SKIPPED: the packages ${missing[*]} could not be installed (no network or no root)" >&2
  exit 77
fi
