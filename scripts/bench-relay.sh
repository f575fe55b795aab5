#!/usr/bin/env bash
# The relay benchmark: builds an optimised program into build-bench-relay/,
# installs what is missing (haproxy, socat, iperf3, wrk, nginx, gnuplot,
# python3), and runs the real program against a direct connection, haproxy
# and socat on 127.0.0.1. Prints the table; keeps it, the raw figures and the
# logs in build-bench-relay/results/ and draws docs/relay-bench.png.
# Arguments go to the driver (bench/relay/bench_relay.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh

tools=(haproxy socat iperf3 wrk nginx gnuplot-nox python3)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  # nginx and haproxy come with system services: keep the installation from
  # starting them (they would listen on every address), unless a policy to
  # that end is already in place.
  policy=/usr/sbin/policy-rc.d
  made_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee "$policy" >/dev/null
    $sudo_cmd chmod 755 "$policy"
    made_policy=1
    trap '$sudo_cmd rm -f "$policy"' EXIT
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
  if [ -n "$made_policy" ]; then
    $sudo_cmd rm -f "$policy"
    trap - EXIT
  fi
fi

cmake -S . -B build-bench-relay -DCMAKE_BUILD_TYPE=Release -DPORTMAP_TESTS=OFF >/dev/null
cmake --build build-bench-relay -j"$(nproc)" --target portmap

# Each relayed connection costs a relay two descriptors.
ulimit -n "$(ulimit -Hn)"
# Debian's own interpreter: the driver needs nothing beyond its standard library.
exec timeout --kill-after=10 540 /usr/bin/python3 bench/relay/bench_relay.py \
  --program build-bench-relay/app/portmap \
  --out build-bench-relay/results \
  --plot docs/relay-bench.png \
  "$@"
