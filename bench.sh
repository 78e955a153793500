#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them; extra arguments go to each program.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target benchmarks
for b in build/release/bench/bench_*; do "$b" "$@"; done
