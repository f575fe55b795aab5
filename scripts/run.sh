#!/usr/bin/env bash
# Installs what is missing, builds, and starts the port-mapping tool.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
bash scripts/build.sh
exec build/app/portmap
