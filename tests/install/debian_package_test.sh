#!/usr/bin/env bash
# Builds the Debian package from the build tree with CPack and inspects it: its control
# fields and run-time dependencies, its file list, lintian without errors, an install and a
# removal by dpkg into a private root, and the packaged program run from the extracted tree.
# Usage: debian_package_test.sh BUILD_DIR
source "$(dirname "$0")/common.sh"
BUILD=$1
cpack --config "$BUILD/CPackConfig.cmake" -B "$TMP/package" >"$TMP/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$TMP/cpack.log")"
DEB="$TMP/package/mirelo-ota_3.0.0.5_amd64.deb"
[ -f "$DEB" ] || fail "no $DEB; cpack said: $(cat "$TMP/cpack.log")"

dpkg-deb --field "$DEB" Package Version Architecture Section Maintainer Depends >"$TMP/fields"
expect_text "$TMP/fields" "Package: mirelo-ota"
expect_text "$TMP/fields" "Version: 3.0.0.5"
expect_text "$TMP/fields" "Architecture: amd64"
# The dependencies dpkg-shlibdeps derives from the program and the AES module.
sed -n 's/^Depends: //p' "$TMP/fields" | tr ',' '\n' | awk '{print $1}' >"$TMP/depends"
for library in libc6 libstdc++6 libqt6widgets6 libqt6gui6 libqt6core6 libssl3 libsdbus-c++1 \
    libpugixml1v5 libpq5; do
    grep -qxF "$library" "$TMP/depends" || fail "Depends lacks $library: $(cat "$TMP/fields")"
done

dpkg-deb --contents "$DEB" | awk '{print $NF}' | sed 's|^\./|/|' >"$TMP/contents"
for path in /usr/bin/mirelo-ota /usr/lib/x86_64-linux-gnu/mirelo-ota/libvornikaes.so \
    /usr/share/mirelo-ota/cskey_db.xml /usr/share/mirelo-ota/samples/sample-eeprom.img \
    /usr/share/mirelo-ota/samples/sample-flash.xuv /usr/share/applications/mirelo-ota.desktop \
    /usr/share/icons/hicolor/48x48/apps/mirelo-ota.png \
    /usr/share/icons/hicolor/scalable/apps/mirelo-ota.svg \
    /usr/share/man/man1/mirelo-ota.1.gz /usr/share/bash-completion/completions/mirelo-ota \
    /usr/share/doc/mirelo-ota/copyright /usr/share/doc/mirelo-ota/changelog.gz; do
    grep -qxF "$path" "$TMP/contents" || fail "the package lacks $path"
done
! grep -vE '^/usr/(bin|lib|share)(/|$)|^/usr/$|^/$' "$TMP/contents" ||
    fail "the package puts files outside /usr/bin, /usr/lib and /usr/share"

lintian --fail-on error --tag-display-limit 0 "$DEB" >"$TMP/lintian.txt" 2>&1 ||
    fail "lintian: $(cat "$TMP/lintian.txt")"

# dpkg installs it into a private root and removes it again, leaving none of its files.
ROOT="$TMP/root"
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
touch "$ROOT/var/lib/dpkg/status" "$ROOT/var/lib/dpkg/available"
dpkg_root() {
    dpkg --force-not-root --force-depends --force-script-chrootless --log=/dev/null \
        --root="$ROOT" "$@" >"$TMP/dpkg.log" 2>&1 || fail "dpkg $*: $(cat "$TMP/dpkg.log")"
}
dpkg_root --install "$DEB"
[ -x "$ROOT/usr/bin/mirelo-ota" ] || fail "dpkg --install left no program"
dpkg_root --purge mirelo-ota
left=$(find "$ROOT" -mindepth 1 -not -path "$ROOT/var*" -not -type d)
[ -z "$left" ] || fail "dpkg --purge left: $left"

# The packaged program, from the extracted tree.
dpkg-deb --extract "$DEB" "$TMP/extracted"
TOOL="$TMP/extracted/usr/bin/mirelo-ota"
expect_status 0 "$TOOL" --version
expect_text "$TMP/out" "mirelo-ota 3.0.0.5"
check_demo "$TMP/extracted/usr/share/mirelo-ota" "$TOOL"
expect_status 0 "$TOOL" image info "$TMP/extracted/usr/share/mirelo-ota/samples/sample-flash.xuv"
LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 \
    "$TMP/extracted/usr/share/man/man1/mirelo-ota.1.gz" >/dev/null 2>"$TMP/man.err" &&
    [ ! -s "$TMP/man.err" ] || fail "the packaged manual page: $(cat "$TMP/man.err")"
echo "Debian package: $(stat -c %s "$DEB") bytes; $(grep ^Depends "$TMP/fields")"
