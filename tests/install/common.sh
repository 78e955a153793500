# Shared by the install tests: a private temporary directory removed at exit, a private home
# and working directory for the tool, and checks that end the test with a message.
set -euo pipefail

TMP=$(mktemp -d "${TMPDIR:-/tmp}/mirelo-install-test.XXXXXX")
trap 'rm -rf "$TMP"' EXIT
mkdir -p "$TMP/home" "$TMP/runtime" "$TMP/tmp" "$TMP/elsewhere"
chmod 700 "$TMP/runtime"

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# Runs the tool as a user would from an unrelated directory, with a home of its own; stdout
# and stderr go to $TMP/out and $TMP/err, and the exit status is returned.
run_tool() {
    local program=$1
    shift
    (cd "$TMP/elsewhere" &&
        env -i PATH=/usr/bin:/bin HOME="$TMP/home" XDG_RUNTIME_DIR="$TMP/runtime" \
            TMPDIR="$TMP/tmp" ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
            "$program" "$@" >"$TMP/out" 2>"$TMP/err")
}

# run_tool, then fails unless the tool ended with status $1.
expect_status() {
    local want=$1
    shift
    local status=0
    run_tool "$@" || status=$?
    [ "$status" -eq "$want" ] ||
        fail "$* exited $status, not $want; stderr: $(head -c 2000 "$TMP/err")"
}

# Fails unless file $1 holds the fixed string $2.
expect_text() {
    grep -qF -- "$2" "$1" || fail "$1 lacks \"$2\"; it holds: $(head -c 3000 "$1")"
}

# The upgrades of --demo on the simulated radio, from the installed tree rooted at $1 with
# the program in $2: both succeed, and the status log names the installed key database and
# the installed AES module was found.
check_demo() {
    local data=$1 program=$2
    expect_status 0 "$program" --demo --sim-speed 0
    expect_text "$TMP/out" "Key database loaded from $data/cskey_db.xml."
    expect_text "$TMP/out" "Found encryption file"
    [ -z "$(ls -A "$TMP/tmp")" ] || fail "--demo left files in TMPDIR: $(ls -A "$TMP/tmp")"
}
