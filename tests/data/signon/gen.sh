#!/usr/bin/env bash
# Makes the sign-on blob fixtures with the openssl command line alone, as the business tier seals them: the
# IV, then AES-256-CBC under SHA-256 of the instance id, in URL-safe Base64 without "=". Fixed IVs, so a run
# gives the same files again. Needs openssl and xxd.
set -euo pipefail
cd "$(dirname "$0")"

ID="fixture-bt-instance-id"
KEY=$(printf %s "$ID" | openssl dgst -sha256 -binary | xxd -p -c 64)
IV=000102030405060708090a0b0c0d0e0f
# Begins with the bytes whose standard Base64 is "+/+/", for the standard-alphabet case.
IV_STD=fbffbffbffbf060708090a0b0c0d0e0f

# seal PLAINFILE IV [-nopad]: the blob's raw standard Base64 on standard output.
seal() {
  { printf %s "$2" | xxd -r -p; openssl enc -aes-256-cbc -K "$KEY" -iv "$2" ${3:-} < "$1"; } | openssl base64 -A
}
url() { tr '+/' '-_' | tr -d '='; }
# bytes HEX: a decode of exactly those bytes, not a sealing.
bytes() { printf %s "$1" | xxd -r -p | openssl base64 -A | url; }

plain=$(mktemp)
trap 'rm -f "$plain"' EXIT

# 63 bytes: 64 after padding, 80 with the IV (not a multiple of 3, so the standard form has "=").
printf %s '{"PrvPk":"p-1","BaseUrl":"https://bx.test/b","m":"MARKER-q7zx"}' > "$plain"
seal "$plain" "$IV" | url > valid.txt
seal "$plain" "$IV" | url | fold -w 64 > wrapped.txt
seal "$plain" "$IV" > padded.txt
seal "$plain" "$IV_STD" | tr -d '=' > standard.txt

bytes 000102030405060708090a0b0c0d0e0f > len16.txt
bytes 000102030405060708090a0b0c0d0e0f10 > len17.txt
bytes 000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f0001020304050607 > len40.txt

# 32 bytes: the IV and one block holding a short object and its padding.
printf %s '{"n":12.50}' > "$plain"
seal "$plain" "$IV" | url > block32.txt

# Hand-made padding, sealed with -nopad.
printf '{"a":"MARKER-q7zx"}\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' > "$plain"
seal "$plain" "$IV" -nopad | url > pad0.txt
printf '{"a":"MARKER-q7zx"}\x01\x01\x01\x01\x01\x01\x01\x01\x01\x04\x04\x05\x04' > "$plain"
seal "$plain" "$IV" -nopad | url > pad4_third_wrong.txt
printf '\x20%.0s' $(seq 32) > "$plain"
seal "$plain" "$IV" -nopad | url > pad32.txt

printf %s '["MARKER-q7zx",1]' > "$plain"
seal "$plain" "$IV" | url > array.txt
printf '{"a":"MARKER-q7zx\xff"}' > "$plain"
seal "$plain" "$IV" | url > bad_utf8.txt
