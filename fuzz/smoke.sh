#!/usr/bin/env bash
# Runs every fuzz_* program of BUILD_DIR/fuzz for SECONDS (default 10) on a copy of its seed
# corpus (the committed corpus stays as it is), with its dictionary when it has one. Fails when
# any program fails; its reproducer is then kept in BUILD_DIR/fuzz/artifacts/.
#   fuzz/smoke.sh BUILD_DIR [SECONDS]
set -euo pipefail
if [[ $# -lt 1 ]]; then
    echo "usage: $0 BUILD_DIR [SECONDS]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
artifacts=$build/fuzz/artifacts
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

shopt -s nullglob
programs=("$build"/fuzz/fuzz_*)
if [[ ${#programs[@]} -eq 0 ]]; then
    echo "no fuzz programs in $build/fuzz" >&2
    exit 1
fi
failed=()
for program in "${programs[@]}"; do
    [[ -x $program ]] || continue
    name=${program##*/fuzz_}
    corpus=$work/$name
    mkdir -p "$corpus"
    if [[ -d $here/corpus/$name ]]; then cp -r "$here/corpus/$name/." "$corpus/"; fi
    options=(-max_total_time="$seconds" -artifact_prefix="$artifacts/$name-" -print_final_stats=1)
    if [[ -f $here/$name.dict ]]; then options+=(-dict="$here/$name.dict"); fi
    echo "== fuzz_$name: ${seconds}s"
    if ! "$program" "${options[@]}" "$corpus" </dev/null >"$work/$name.log" 2>&1; then
        tail -n 60 "$work/$name.log"
        failed+=("$name")
        continue
    fi
    grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$work/$name.log" | tail -n 2
done
if [[ ${#failed[@]} -gt 0 ]]; then
    echo "fuzz targets failed: ${failed[*]} (reproducers in $artifacts)" >&2
    exit 1
fi
echo "all fuzz targets ran ${seconds}s without a finding"
