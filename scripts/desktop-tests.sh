#!/usr/bin/env bash
# The tests that need a real desktop, run by scripts/test.sh after the
# offscreen ones: under Xvfb (a real X server, no window manager) with a real
# XEmbed tray that the tests start themselves (trayer), on a large screen,
# on an 800 x 600 one and on 1280 x 1024 at a scale factor of 2. Then, when
# lintian is there, the Debian package checked as Debian checks packages.
# Takes the build folder (build/ by default).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

# Without a session bus Qt's tray is XEmbed's, the kind trayer hosts.
run_on_screen() {
  local screen="$1"
  shift
  env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY xvfb-run -a -s "-screen 0 $screen -nolisten tcp" \
    env QT_QPA_PLATFORM=xcb "$@" "$build/tests/app_tests" --gtest_filter='RealDesktopTest.*'
}
echo "== desktop tests on 1280x1024"
run_on_screen 1280x1024x24
echo "== desktop tests on 800x600"
run_on_screen 800x600x24
echo "== desktop tests on 1280x1024 at scale 2"
run_on_screen 1280x1024x24 QT_SCALE_FACTOR=2

if command -v lintian >/dev/null; then
  echo "== lintian on the Debian package"
  out="$build/lintian-package"
  rm -rf "$out"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
  # Errors and warnings fail; notes for information are shown only.
  lintian --fail-on error,warning --info "$out"/*.deb
fi
