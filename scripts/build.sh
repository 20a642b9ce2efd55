#!/usr/bin/env bash
# Sets up the machine and builds into build/ (Release; BX_SANITIZE=1 for ASan+UBSan in build-asan/).
# Arguments go to the build tool's run (--target NAME builds just that).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ "${BX_SANITIZE:-0}" = 1 ]; then
  dir=build-asan; extra=(-DBX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
else
  dir=build; extra=()
fi
cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" --parallel "$@"
echo "$dir"
