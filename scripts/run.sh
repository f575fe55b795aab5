#!/usr/bin/env bash
# Installs what is missing, builds the port-mapping tool alone (no tests, no
# benchmarks) and starts it, passing on its arguments. It keeps its mappings in
# build-run/app/PortMap.ini.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
bash scripts/build.sh program
exec build-run/app/portmap "$@"
