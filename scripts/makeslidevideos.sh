#!/usr/bin/env bash
# Remakes the onboarding windows' slide videos in ui/Resources/ftux_resources/slides: three
# seconds of a moving ball at ten frames a second, VP8 in a QuickTime movie, each at its poster's
# size and in its colour scheme, so that the good and base GStreamer plug-ins play them.
set -euo pipefail
cd "$(dirname "$0")/../ui/Resources/ftux_resources/slides"
for poster in *.png; do
  movie=${poster%.png}.mp4
  size=$(file "$poster" | grep -o '[0-9]* x [0-9]*')
  width=${size% x *}
  height=${size#* x }
  background=0xffe8f1fd
  foreground=0xff0061d5
  case "$poster" in *+dark*) background=0xff1c1c1e foreground=0xff80b0eb ;; esac
  gst-launch-1.0 -q videotestsrc num-buffers=30 pattern=ball background-color=$background \
      foreground-color=$foreground ! "video/x-raw,width=$width,height=$height,framerate=10/1" ! \
    videoconvert ! vp8enc deadline=1 target-bitrate=60000 keyframe-max-dist=10 ! qtmux ! \
    filesink location="$movie"
done
