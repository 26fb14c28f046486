#!/usr/bin/env bash
# Remakes the onboarding windows' slide videos in ui/Resources/ftux_resources/slides from their
# posters: three seconds at ten frames a second of the poster with a pointer moving over it, VP8
# in a QuickTime movie, so that the good and base GStreamer plug-ins play them.
set -euo pipefail
cd "$(dirname "$0")/../ui/Resources/ftux_resources/slides"
for poster in *.png; do
  movie=${poster%.png}.mp4
  size=$(file "$poster" | grep -o '[0-9]* x [0-9]*')
  width=${size% x *}
  height=${size#* x }
  pointer=0xff0061d5
  case "$poster" in *+dark*) pointer=0xff80b0eb ;; esac
  gst-launch-1.0 -q compositor name=mix ! videoconvert ! \
      vp8enc deadline=1 target-bitrate=60000 keyframe-max-dist=10 ! qtmux ! filesink location="$movie" \
    filesrc location="$poster" ! pngdec ! videoconvert ! imagefreeze num-buffers=30 ! \
      "video/x-raw,framerate=10/1" ! mix. \
    videotestsrc num-buffers=30 pattern=ball background-color=0x00000000 foreground-color=$pointer ! \
      "video/x-raw,format=BGRA,width=$width,height=$height,framerate=10/1" ! mix.
done
