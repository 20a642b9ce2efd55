#!/usr/bin/env bash
# Installs what the benchmarks drive and compare against; does nothing when present.
set -euo pipefail
# linux-perf profiles the server (perf record -e cpu-clock works where hardware counters do not).
packages=(nginx-light wrk nghttp2-client openssl python3 linux-perf)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The package starts a default nginx on port 80; the benchmarks start their own.
$SUDO systemctl disable --now nginx >/dev/null 2>&1 || $SUDO pkill -x nginx || true
