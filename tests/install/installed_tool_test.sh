#!/usr/bin/env bash
# Installs the build into a temporary prefix with `cmake --install` and runs the installed
# tool from an unrelated working directory with a private home: it finds its key database,
# AES module and sample images relative to where it is installed, and makes the demo's
# images itself when the installed ones are gone. Then checks the desktop entry, the icons,
# the manual page and the shell completion, and that the last two name every option.
# Usage: installed_tool_test.sh BUILD_DIR
source "$(dirname "$0")/common.sh"
BUILD=$1
PREFIX="$TMP/opt/mirelo"
cmake --install "$BUILD" --prefix "$PREFIX" >"$TMP/install.log" ||
    fail "cmake --install: $(cat "$TMP/install.log")"
TOOL="$PREFIX/bin/mirelo-ota"
DATA="$PREFIX/share/mirelo-ota"

expect_status 0 "$TOOL" --version
expect_text "$TMP/out" "mirelo-ota 3.0.0.5"

check_demo "$DATA" "$TOOL"
# Started through a link elsewhere (a link in a directory on PATH), it still finds its files.
mkdir "$TMP/links"
ln -s "$TOOL" "$TMP/links/mirelo-ota"
check_demo "$DATA" "$TMP/links/mirelo-ota"

expect_status 0 "$TOOL" image info "$DATA/samples/sample-eeprom.img"
expect_text "$TMP/out" "EEPROM"

# Without installed samples --demo makes its own, and removes them afterwards.
rm -r "$DATA/samples"
check_demo "$DATA" "$TOOL"
# When they cannot be made it says why, naming --demo rather than an option never given.
expect_status 2 env TMPDIR="$TMP/no-such-dir" "$TOOL" --demo --sim-speed 0
expect_text "$TMP/err" "--demo: "
! grep -qF -- "--image" "$TMP/err" || fail "--demo's error names --image: $(cat "$TMP/err")"

# The desktop entry starts the installed program and shows the installed icon.
DESKTOP="$PREFIX/share/applications/mirelo-ota.desktop"
desktop-file-validate "$DESKTOP" || fail "desktop-file-validate $DESKTOP"
expect_text "$DESKTOP" "Exec=mirelo-ota"
expect_text "$DESKTOP" "Icon=mirelo-ota"
ICONS="$PREFIX/share/icons/hicolor"
for size in 16 22 24 32 48 64 128 256; do
    file "$ICONS/${size}x${size}/apps/mirelo-ota.png" >"$TMP/file.txt"
    expect_text "$TMP/file.txt" "PNG image data, $size x $size,"
done
file "$ICONS/scalable/apps/mirelo-ota.svg" >"$TMP/file.txt"
expect_text "$TMP/file.txt" "SVG Scalable Vector Graphics image"

# The manual page renders without a warning from man or groff.
MAN="$PREFIX/share/man/man1/mirelo-ota.1"
LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$MAN" \
    2>"$TMP/man.err" | col -b >"$TMP/man.txt" || fail "man -l $MAN: $(cat "$TMP/man.err")"
[ ! -s "$TMP/man.err" ] || fail "man -l $MAN warns: $(cat "$TMP/man.err")"
for heading in SYNOPSIS OPTIONS "EXIT STATUS" ENVIRONMENT FILES; do
    expect_text "$TMP/man.txt" "$heading"
done

# Every option and subcommand the help lists is in the manual page and in the completion.
COMPLETION="$PREFIX/share/bash-completion/completions/mirelo-ota"
sed 's/‐/-/g' "$TMP/man.txt" >"$TMP/man.plain"
for command in "" update scan batch history image "image info" "image merge" "image bytes" \
    "image sample"; do
    # shellcheck disable=SC2086 # the command's words are separate arguments
    expect_status 0 "$TOOL" $command --help
    grep -oE -- '(^|[ ,])--?[a-zA-Z][a-zA-Z-]*' "$TMP/out" | tr -d ' ,' | sort -u \
        >"$TMP/options.txt"
    words=$(cat "$TMP/options.txt")
    if [ "$command" = "" ] || [ "$command" = image ]; then
        subcommands=$(sed -n '/^[Ss][Uu][Bb][Cc][Oo][Mm][Mm][Aa][Nn][Dd][Ss]:/,/^$/p' "$TMP/out" |
            awk 'NR > 1 && NF {print $1}')
        [ -n "$subcommands" ] || fail "no subcommands read from \"mirelo-ota $command --help\""
        words="$words $subcommands"
    fi
    for word in $words; do
        grep -qE -- "(^|[^a-zA-Z-])$word([^a-zA-Z-]|$)" "$TMP/man.plain" ||
            fail "the manual page lacks \"$word\" of \"mirelo-ota $command\""
        grep -qE -- "(^|[^a-zA-Z-])$word([^a-zA-Z-]|$)" "$COMPLETION" ||
            fail "the completion lacks \"$word\" of \"mirelo-ota $command\""
    done
done

# The completion offers what the command line takes at each place.
[ -f /usr/share/bash-completion/bash_completion ] || fail "bash-completion is not installed"
complete_words() {
    bash -c 'source /usr/share/bash-completion/bash_completion
             source "$1"; shift
             COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
             COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
             _mirelo_ota mirelo-ota "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
             printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$COMPLETION" "$@"
}
while IFS='|' read -r line want; do
    # shellcheck disable=SC2086 # the line's words are separate arguments
    got=$(complete_words $line "")
    [ "$got" = "$want" ] || fail "completing \"$line \": \"$got\", not \"$want\""
done <<'CASES'
mirelo-ota|batch history image scan update 
mirelo-ota update --backend|bluez sim 
mirelo-ota batch --method|bootloader vmupgrade 
mirelo-ota batch --adapters|all 
mirelo-ota history --format|csv json table 
mirelo-ota image|bytes info merge sample 
mirelo-ota image sample|eeprom flash raw 
mirelo-ota image bytes --air|bootloader vmupgrade 
CASES
got=$(complete_words mirelo-ota batch --no-)
[ "$got" = "--no-verify " ] || fail "completing \"mirelo-ota batch --no-\": \"$got\""
got=$(complete_words mirelo-ota scan --)
[ "$got" = "--adapter --backend --help --json --seconds --sim-devices --sim-dump --sim-speed " ] ||
    fail "completing \"mirelo-ota scan --\": \"$got\""
echo "installed tool: all checks passed"
