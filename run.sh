#!/usr/bin/env bash
# Builds the tool (release) and shows what it can do so far: the image tool on the samples.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target mirelo-ota
exe=build/release/mirelo-ota
echo "== mirelo-ota image info samples/sample-eeprom.img"
"$exe" image info samples/sample-eeprom.img
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo
echo "== mirelo-ota image merge samples/sample-eeprom.img (identity of a device) && image info"
"$exe" image merge samples/sample-eeprom.img "$out/merged.img" --address 11:22:33:44:55:66 \
    --trim 1F --identity-root 00112233445566778899aabbccddeeff \
    --encryption-root ffeeddccbbaa99887766554433221100
"$exe" image info "$out/merged.img"
echo
echo "== mirelo-ota image info samples/sample-flash.xuv"
"$exe" image info samples/sample-flash.xuv
