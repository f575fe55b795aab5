#!/usr/bin/env bash
# Takes the README's screenshot: the program in a real X server (Xvfb), with a
# few mappings on ports free at run time and some traffic through them
# (scripts/screenshot_traffic.py), captured to docs/window.png.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
# Only the screenshot needs an X server, a window manager for the frame and a
# capture tool.
for p in xvfb x11-utils imagemagick openbox python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need="${need:-} $p"
done
if [ -n "${need:-}" ]; then
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $need
fi
build=${PORTMAP_BUILD:-build}
[ "$build" = build ] && bash scripts/build.sh >/dev/null

work=$(mktemp -d)
trap 'kill ${traffic_pid:-} ${app_pid:-} ${wm_pid:-} ${xvfb_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$build/app/portmap" "$work/"
python3 scripts/screenshot_traffic.py "$work" &
traffic_pid=$!
for _ in $(seq 100); do [ -f "$work/PortMap.ini" ] && break; sleep 0.1; done

display=:97
frame=${FRAME:-1}
caption=${CAPTION:-22}
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp &
xvfb_pid=$!
sleep 1
DISPLAY=$display openbox >/dev/null 2>&1 &
wm_pid=$!
sleep 1
DISPLAY=$display "$work/portmap" &
app_pid=$!
for _ in $(seq 300); do [ -f "$work/ready" ] && break; sleep 0.1; done
[ -f "$work/ready" ] || { echo "screenshot: the traffic never got through" >&2; exit 1; }
# Two ticks: every counter is shown.
sleep 2.2
DISPLAY=$display import -window root "$work/screen.png"
line=$(DISPLAY=$display xwininfo -root -tree | grep 'Quorvia' | head -n 1)
size=$(echo "$line" | awk '{print $(NF-1)}' | cut -d+ -f1)
origin=$(echo "$line" | awk '{print $NF}')
if [ -n "$size" ]; then
  # The window's own area grown by the frame the window manager drew around it.
  w=${size%x*}; h=${size#*x}
  x=$(echo "$origin" | cut -d+ -f2); y=$(echo "$origin" | cut -d+ -f3)
  convert "$work/screen.png" -crop "$((w + 2 * frame))x$((h + caption + frame))+$((x - frame))+$((y - caption))" +repage docs/window.png
else
  cp "$work/screen.png" docs/window.png
fi
echo "wrote docs/window.png"
