#!/usr/bin/env bash
# Installs what the benchmarks drive and compare against; does nothing when present.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/packages.sh"
# linux-perf profiles the server (perf record -e cpu-clock works where hardware counters do not).
find_missing_packages nginx-light wrk nghttp2-client openssl python3 linux-perf
[ ${#missing[@]} -eq 0 ] && exit 0
install_packages "${missing[@]}"
# The package starts a default nginx on port 80; the benchmarks start their own.
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
$SUDO systemctl disable --now nginx >/dev/null 2>&1 || $SUDO pkill -x nginx || true
