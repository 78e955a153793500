#!/usr/bin/env bash
# Builds the tool (release) and runs it on a sample image.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target mirelo-ota
build/release/mirelo-ota
