#!/usr/bin/env bash
# Builds the tool (release) and runs it on its default simulated radio: the window when a
# display is available (DISPLAY or WAYLAND_DISPLAY set), otherwise the headless demo, which
# upgrades one simulated device of each method with the sample images, prints the status log
# and exits 0 when both upgrades succeed.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target mirelo-ota
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec build/release/mirelo-ota "$@"
fi
exec build/release/mirelo-ota --demo "$@"
