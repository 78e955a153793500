#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when some are missing.
# Sourced by run.sh, test.sh and bench.sh; usage: ensure_packages PKG...
ensure_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What every build of the project needs.
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libcli11-dev libgtest-dev libgmock-dev
                libbenchmark-dev libssl-dev nlohmann-json3-dev
                libpugixml-dev qt6-base-dev libsdbus-c++-dev libsqlite3-dev libpq-dev
                fonts-dejavu-core)

# What the tests need beyond the build: clang with its fuzzing runtime for the fuzz targets,
# a private D-Bus with a mock Bluetooth service for the BlueZ backend's tests, and the tools
# that build and check the Debian package, the desktop entry, the manual page and the shell
# completion, and a PostgreSQL server that the record's tests start in a temporary directory.
TEST_PACKAGES=(clang libclang-rt-14-dev dbus-daemon python3-dbusmock tmux
               dpkg-dev lintian desktop-file-utils man-db bsdextrautils file bash-completion
               postgresql)
