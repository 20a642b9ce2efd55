#!/usr/bin/env bash
# Builds the server (Release), installs the benchmark tools, and runs every benchmark: bench/run.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
bash bench/setup.sh
exec python3 bench/bench.py "$@"
