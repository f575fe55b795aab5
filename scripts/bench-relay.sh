#!/usr/bin/env bash
# The relay benchmark: builds an optimised program into build-bench-relay/,
# installs what is missing (haproxy, socat, iperf3, wrk, nginx, gnuplot,
# python3), and runs the real program against a direct connection, haproxy
# and socat on 127.0.0.1 (the program and haproxy also with four threads and
# with one, and over ::1 for one stream and new connections per second). Prints the table; keeps it, the raw figures and the
# logs in build-bench-relay/results/ and draws docs/relay-bench.png.
# Arguments go to the driver (bench/relay/bench_relay.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh haproxy socat iperf3 wrk nginx gnuplot-nox python3

cmake -S . -B build-bench-relay -DCMAKE_BUILD_TYPE=Release -DPORTMAP_TESTS=OFF >/dev/null
cmake --build build-bench-relay -j"$(nproc)" --target portmap

# Each relayed connection costs a relay two descriptors.
ulimit -n "$(ulimit -Hn)"
# Debian's own interpreter: the driver needs nothing beyond its standard library.
exec timeout --kill-after=10 840 /usr/bin/python3 bench/relay/bench_relay.py \
  --program build-bench-relay/app/portmap \
  --out build-bench-relay/results \
  --plot docs/relay-bench.png \
  "$@"
