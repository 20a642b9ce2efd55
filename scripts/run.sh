#!/usr/bin/env bash
# Sets up, builds and runs the server in the console with the root folder build/src/bxhttp.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(bash scripts/build.sh | tail -n 1)
exec "$dir/src/bx_http" debug
