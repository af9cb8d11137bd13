#!/usr/bin/env bash
# The DLL's export table holds exactly its five entries and its import table
# names only the platform (no codec library, no run-time DLL beside it).
# Usage: tests/windows/dll_tables.sh build/windows
set -uo pipefail
dir=${1:-build/windows}
objdump=i686-w64-mingw32-objdump
passed=0 failed=0
check() {  # name, expected, actual
    if [ "$2" == "$3" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    fi
}
table=$($objdump -p "$dir/Tavrel.dll")
exports=$(printf '%s\n' "$table" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          sed -n 's/^\s*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
check "Tavrel.dll exports" \
    "??4CTavrel@@QAEAAV0@ABV0@@Z ConvertSquareJpegImage ExitConvertSquareJpegImage InitConvertSquareJpegImage sum " \
    "$exports"
imports=$(printf '%s\n' "$table" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
check "Tavrel.dll imports" "gdi32.dll gdiplus.dll kernel32.dll msvcrt.dll ole32.dll user32.dll " "$imports"
host=$($objdump -p "$dir/tavrel.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
check "tavrel.exe imports" "kernel32.dll msvcrt.dll " "$host"
echo "windows tables: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
