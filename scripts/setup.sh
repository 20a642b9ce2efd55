#!/usr/bin/env bash
# Installs every Debian package the project needs; does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libgtest-dev
  libsystemd-dev systemd
  openssl curl
  wkhtmltopdf fonts-dejavu-core fonts-liberation2 poppler-utils
)

source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"
find_missing_packages "${packages[@]}"
[ ${#missing[@]} -eq 0 ] || install_packages "${missing[@]}"

# The identity provider the sign-on tests start: Node.js from Debian when the machine has none, then the
# locked npm packages, installed again only when the lock file changed.
if ! command -v node >/dev/null; then install_packages nodejs npm; fi
idp="$(dirname "${BASH_SOURCE[0]}")/../tests/idp"
if [ ! -f "$idp/node_modules/.package-lock.json" ] || [ "$idp/package-lock.json" -nt "$idp/node_modules/.package-lock.json" ]; then
  npm ci --prefix "$idp" --no-audit --no-fund --loglevel=error
fi
