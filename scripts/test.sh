#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(bash scripts/build.sh | tail -n 1)
(cd "$dir" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600)
# The fuzz targets' corpora replay under ASan and UBSan too; in the sanitizer build they ran with the rest.
if [ "${BX_SANITIZE:-0}" != 1 ]; then
  asan=$(BX_SANITIZE=1 bash scripts/build.sh --target fuzz_replay | tail -n 1)
  ctest --test-dir "$asan" --label-regex fuzz_corpus --output-on-failure --timeout 600
fi
