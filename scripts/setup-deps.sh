#!/usr/bin/env bash
# Installs the Debian packages the build, the lint, the tests and the
# screenshots need, and any further ones named as arguments (the benchmarks'
# tools). Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  nettle-dev zlib1g-dev
  libgtest-dev googletest
  fonts-wqy-microhei
  qt6-translations-l10n
  desktop-file-utils appstream
  xvfb xauth trayer x11-utils
  lintian
  clang-format clang-tidy
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  # Packages that come with system services (nginx, haproxy) must not start
  # them (they would listen on every address), unless a policy to that end
  # is already in place.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee "$policy" >/dev/null
    $sudo_cmd chmod 755 "$policy"
    trap '$sudo_cmd rm -f "$policy"' EXIT
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
