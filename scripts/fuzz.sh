#!/usr/bin/env bash
# Fuzzes one target of tests/fuzz with libFuzzer under ASan and UBSan: scripts/fuzz.sh TARGET [SECONDS].
# Builds into build-fuzz/ with clang++-16. New inputs go to build-fuzz/corpus/TARGET (the seeds in
# tests/fuzz/corpus/TARGET are read, never written); a crash, leak or hang is written to
# build-fuzz/findings/TARGET/ and ends the run with a non-zero status. Add such an input to the seed corpus
# once it is mended, so the test suite replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: scripts/fuzz.sh TARGET [SECONDS]; targets: $(ls tests/fuzz/corpus | tr '\n' ' ')" >&2
  exit 2
fi
target=$1
seconds=${2:-600}
if [ ! -d "tests/fuzz/corpus/$target" ]; then
  echo "no such target: $target" >&2
  exit 2
fi
bash scripts/setup.sh
cmake -S . -B build-fuzz -G Ninja -DBX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build-fuzz --target "fuzz_$target"
mkdir -p "build-fuzz/corpus/$target" "build-fuzz/findings/$target"
# One worker: the run's figures (exec/s, cov) are those of one core.
exec "build-fuzz/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$target/" \
  "build-fuzz/corpus/$target" "tests/fuzz/corpus/$target"
