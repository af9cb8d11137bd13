#!/usr/bin/env bash
# Runs the Windows test hosts under Wine (run by scripts/windows under a
# virtual display): the reload test beside the others, as its own process,
# and each host's report in turn. Exits 1 when any host failed.
# Usage: tests/windows/run_hosts.sh BUILD-FOLDER SCRATCH-FOLDER RELOAD-CYCLES
set -uo pipefail
build=$1 scratch=$2 cycles=$3
to_windows() { printf 'Z:%s' "${1//\//\\}"; }
dlls=$(to_windows "$(cd "$build" && pwd)")
mkdir -p "$scratch/h"
status=0
# NAME PROGRAM ARGUMENTS...: its report, and a line when it failed.
run() {
    local name=$1 code=0
    shift
    wine "$@" >"$scratch/$name.out" 2>&1 || code=$?
    grep -v "X connection to" "$scratch/$name.out"
    [ "$code" -eq 0 ] || echo "windows: $name FAILED (status $code)"
    return "$code"
}
# The probe's leaks, a slot and a semaphore per load, show in a few cycles.
wine "$build/reload_test.exe" "$dlls" "$(to_windows "$scratch/r")" "$cycles" 1 100 >"$scratch/reload_test.out" 2>&1 &
reload=$!
run windows_test "$build/windows_test.exe" "$dlls" "$(to_windows "$scratch/t")" || status=1
run linked_host_msvc "$build/linked_host_msvc.exe" "$(to_windows "$scratch/h")" || status=1
run linked_host_mingw "$build/linked_host_mingw.exe" "$(to_windows "$scratch/h")" || status=1
code=0
wait "$reload" || code=$?
grep -v "X connection to" "$scratch/reload_test.out"
[ "$code" -eq 0 ] || { echo "windows: reload_test FAILED (status $code)"; status=1; }
exit $status
