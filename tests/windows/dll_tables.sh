#!/usr/bin/env bash
# The DLL's export table holds exactly its five entries; its import table
# names only the platform (no codec library, no run-time DLL beside it), and
# only functions that the oldest Windows its header claims has
# (tests/windows/windows_versions.txt); Tavrel.lib carries the names hosts
# import; no thread library is linked in.
# Usage: tests/windows/dll_tables.sh build/windows
set -uo pipefail
dir=${1:-build/windows}
here=$(dirname "$0")
objdump=i686-w64-mingw32-objdump
# The oldest Windows supported: Vista.
oldest=6.0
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

# The header's versions, so that an older Windows refuses the files.
version() {  # objdump -p text, Major/Minor field stem
    printf '%s.%s' "$(printf '%s\n' "$1" | awk -v f="Major$2" '$1 == f {print $2}')" \
        "$(printf '%s\n' "$1" | awk -v f="Minor$2" '$1 == f {print $2}')"
}
host_table=$($objdump -p "$dir/tavrel.exe")
for f in OSystemVersion SubsystemVersion; do
    check "Tavrel.dll $f" "$oldest" "$(version "$table" "$f")"
    check "tavrel.exe $f" "$oldest" "$(version "$host_table" "$f")"
done

# Every function imported, against the version that first has it.
newer=$(printf '%s\n' "$table" | awk '
    /DLL Name:/ { dll = tolower($3); next }
    /^$/ { dll = "" }
    dll != "" && /^\t[0-9a-f]+\t +[0-9]+  / { print dll, $NF }' | sort -u |
    awk -v oldest="$oldest" -v list="$here/windows_versions.txt" '
    BEGIN { while ((getline line < list) > 0) if (line !~ /^#/ && split(line, f, " ") == 3) since[f[1] " " f[2]] = f[3] }
    { key = $1 " " $2
      if (!(key in since)) print key " (not in the list)"
      else if (since[key] + 0 > oldest + 0) print key " (Windows " since[key] ")" }' | tr '\n' ';')
check "Tavrel.dll imports nothing newer than Windows $oldest" "" "$newer"

# The import library: the names of a host built with the platform's usual
# compiler, and MinGW's for the assignment.
lib=$(llvm-nm "$dir/Tavrel.lib" 2>/dev/null | awk '$2 == "T" && $3 ~ /^__imp_/ {print $3}' | sort | tr '\n' ' ')
check "Tavrel.lib imports" \
    "__imp_??4CTavrel@@QAEAAV0@ABV0@@Z __imp__ConvertSquareJpegImage __imp__ExitConvertSquareJpegImage __imp__InitConvertSquareJpegImage __imp__sum " \
    "$lib"
mingw=$(i686-w64-mingw32-nm "$dir/Tavrel.lib" 2>/dev/null | awk '$2 == "I" && $3 == "__imp___ZN7CTavrelaSERKS_"' | wc -l)
check "Tavrel.lib has MinGW's name of the assignment" 1 "$mingw"

# A thread library's objects cannot be handed back at unload.
threads=$(i686-w64-mingw32-nm "$dir/Tavrel.dll" | grep -c ' [TD] _*pthread_')
check "no thread library in Tavrel.dll" 0 "$threads"
echo "windows tables: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
