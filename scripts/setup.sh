#!/usr/bin/env bash
# Installs every Debian package the project needs and the browser tests' npm packages; does nothing when all
# are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libgtest-dev
  libsystemd-dev systemd
  openssl curl
  wkhtmltopdf fonts-dejavu-core fonts-liberation2 poppler-utils
  chromium
  libxml2-dev libxmlsec1-dev libxmlsec1-openssl zlib1g-dev xmlsec1
  redis-server libhiredis-dev python3-prometheus-client
  nginx-light
  clang-16 libclang-rt-16-dev
)

source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"
# Node.js with its npm, for the browser tests; a machine that already has a node with npm keeps it.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
find_missing_packages "${packages[@]}"
[ ${#missing[@]} -eq 0 ] || install_packages "${missing[@]}"

# The npm packages of the browser tests and of the identity providers the sign-on tests start, each from
# its committed lock file; installed again only when that lock file changed.
npm_ci_when_changed() {
  local dir="$1"
  local stamp="$dir/node_modules/.bx_lock_sha256"
  local lock_sum
  lock_sum=$(sha256sum "$dir/package-lock.json" | cut -d ' ' -f 1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
    npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
    echo "$lock_sum" > "$stamp"
  fi
}
here="$(dirname "${BASH_SOURCE[0]}")/.."
npm_ci_when_changed "$here/tests/e2e"
npm_ci_when_changed "$here/tests/idp"
