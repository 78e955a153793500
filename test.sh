#!/usr/bin/env bash
# Builds once with warnings as errors, AddressSanitizer and UndefinedBehaviorSanitizer,
# smoke-runs the fuzz targets, then runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIRELO_SANITIZE=ON -DMIRELO_WERROR=ON
cmake --build build/test
# The fuzz targets, built with clang and libFuzzer in their own tree, each run briefly on a
# copy of its seed corpus (long runs: see the README's developer section). -O1 keeps the
# targets fast enough for long runs.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DMIRELO_SANITIZE=ON -DMIRELO_FUZZ=ON -DMIRELO_TESTS=OFF -DMIRELO_WERROR=ON
cmake --build build/fuzz --target fuzz_all
fuzz/smoke.sh build/fuzz 10
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# No test may hang the run: ctest ends any that takes over 10 minutes (the longest takes ~2).
ctest --test-dir build/test --output-on-failure --timeout 600 -j "$(nproc)" "$@"
