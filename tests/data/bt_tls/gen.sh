#!/usr/bin/env bash
# Regenerates the test-only CA and server certificates (the CA key is thrown away).
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca.key" -out ca.crt -days 36500 \
  -subj "/CN=bx_http test CA" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign"
leaf() {  # name subject-alt-names
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$tmp/$1.csr" -subj "/CN=$1"
  openssl x509 -req -in "$tmp/$1.csr" -CA ca.crt -CAkey "$tmp/ca.key" -CAcreateserial -CAserial "$tmp/ca.srl" \
    -out "$1.crt" -days 36500 -extfile <(printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$2")
}
leaf localhost "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf wrong_host "DNS:wrong.example.invalid"
