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
  clang-16 libclang-rt-16-dev
)

source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"
find_missing_packages "${packages[@]}"
[ ${#missing[@]} -eq 0 ] && exit 0
install_packages "${missing[@]}"
