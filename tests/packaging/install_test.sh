#!/bin/sh
# Installs the build into a temporary prefix, checks what landed there, and
# builds the README's C host against it through pkg-config and through
# find_package(Tavrel); runs both, the installed tavrel and the installed
# Python module on a picture; then moves the tree and does it again.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CC VERSION [HOST_CFLAGS [PRELOAD]]
set -eu
build=$(cd "$1" && pwd) source=$2 cc=$3 version=$4 cflags=${5:-} preload=${6:-}
major=${version%%.*}
work=$(mktemp -d /tmp/tavrel-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
. "$(dirname "$0")/lib.sh"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
lib=$(find "$prefix" -name "libTavrel.so.$major" | head -n 1)
[ -n "$lib" ] || { echo "FAIL: no libTavrel.so.$major installed"; find "$prefix"; exit 1; }
libdir=$(dirname "$lib")

check "libTavrel.so.$major -> libTavrel.so.$version" test "$(readlink "$lib")" = "libTavrel.so.$version"
check "libTavrel.so -> libTavrel.so.$major" test "$(readlink "$libdir/libTavrel.so")" = "libTavrel.so.$major"
check "SONAME libTavrel.so.$major" sh -c "readelf -d '$lib' | grep -q 'SONAME.*\[libTavrel.so.$major\]'"
# These are opened on first use: loading them with the library would cost
# every host start.
check "no NEEDED entry for libtiff, liblcms2, libgif, libwebp, libwebpdemux" \
  sh -c "! readelf -d '$lib' | grep -qE 'NEEDED.*\[lib(tiff|lcms2|gif|webp|webpdemux)\.so'"
check "header" test -f "$prefix/include/Tavrel.h"
check "man page" test -f "$prefix/share/man/man1/tavrel.1"
check "library man page" test -f "$prefix/share/man/man3/Tavrel.3"
if command -v groff >/dev/null; then
  check "man page renders without warnings" \
    sh -c "groff -man -Tutf8 -ww '$prefix/share/man/man1/tavrel.1' 2>&1 >/dev/null | grep -q . && exit 1 || exit 0"
fi
check "pkg-config file" test -f "$libdir/pkgconfig/tavrel.pc"
check "CMake package" test -f "$libdir/cmake/Tavrel/TavrelConfig.cmake"
check "no build-tree path in the CMake package" sh -c "! grep -rqF '$source' '$libdir/cmake/Tavrel'"
# tavrel opens the library by its full path; a RUNPATH would add loader
# probes at every start, and an empty entry in one is the current directory,
# where a planted library would be loaded.
no_runpath() {
  ! readelf -d "$1" | grep -qE 'R(UN)?PATH'
}
check "no RUNPATH in the installed tavrel" no_runpath "$prefix/bin/tavrel"
check "no RUNPATH in the built tavrel" no_runpath "$build/bin/tavrel"

# The README's own C host, as written there (and in Tavrel(3)).
if ! readme_host "$source" "$work/host.c"; then
  fail "the README's C host"
  exit 1
fi
sample=$source/samples/sample.jpg

# Through pkg-config, the run-time path from its libdir as the README shows.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
check "pkg-config knows the version" test "$(pkg-config --modversion tavrel)" = "$version"
check "pkg-config gives the prefix's plain paths" \
  test "$(pkg-config --cflags --libs tavrel)" = "-I$prefix/include -L$libdir -lTavrel "
# Strict warnings: the README's program must build cleanly as C11.
host_flags="-std=c11 -Wall -Wextra -pedantic -Werror"
# shellcheck disable=SC2046,SC2086
if "$cc" $cflags $host_flags -o "$work/host_pc" "$work/host.c" $(pkg-config --cflags --libs tavrel) -Wl,-rpath,"$(pkg-config --variable=libdir tavrel)"; then
  check "pkg-config host converts" "$work/host_pc" "$sample" "$work/pc.jpg" 300
  check "pkg-config host wrote 300x300" is_size 300x300 "$work/pc.jpg"
  set +e
  "$work/host_pc" "$work/missing.png" "$work/x.jpg" 300 2>"$work/err"
  status=$?
  set -e
  check "a failure exits 1" test "$status" = 1
  check "with the library's messages" test "$(cat "$work/err")" = "$(printf 'Tavrel: %s\nTavrel: hBmp' "$work/missing.png")"
  # Names outside ASCII: UTF-8 of two, three and four bytes (a surrogate
  # pair in UTF-16), and bytes that are not UTF-8, which must come back as
  # the same bytes.
  names=$work/names
  mkdir "$names"
  utf8_src="$names/café 写真 🐞.png" utf8_dst="$names/thumb ✓ é.jpg"
  raw_src=$(printf '%s/caf\351 \355\240\200.jpg' "$names") raw_dst=$(printf '%s/out\377.jpg' "$names")
  cp "$sample" "$utf8_src"
  cp "$sample" "$raw_src"
  check "the host converts a UTF-8 name to a UTF-8 name" "$work/host_pc" "$utf8_src" "$utf8_dst" 250
  check "and wrote 250x250 under that name" is_size 250x250 "$utf8_dst"
  check "the host converts names that are not UTF-8" "$work/host_pc" "$raw_src" "$raw_dst" 260
  check "and wrote 260x260 under the same bytes" is_size 260x260 "$raw_dst"
  # The library's message shows the path it was given: UTF-8 decoded, not
  # taken byte by byte.
  set +e
  "$work/host_pc" "$names/missing é🐞.png" "$work/x.jpg" 300 2>"$work/err"
  set -e
  check "a missing UTF-8 name is shown as it is" \
    test "$(head -n 1 "$work/err")" = "Tavrel: $names/missing é🐞.png"
  check "nothing else was written" test "$(ls "$names" | wc -l)" = 4
else
  fail "building the README's C host against pkg-config"
fi

# Through find_package(Tavrel).
mkdir "$work/cmake-host"
cp "$work/host.c" "$work/cmake-host/"
cat >"$work/cmake-host/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(host C)
set(CMAKE_C_STANDARD 11)
find_package(Tavrel 1 REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE Tavrel::Tavrel)
CM
if cmake -S "$work/cmake-host" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
     -DCMAKE_C_FLAGS="$cflags" >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake-build" >>"$work/cmake.log" 2>&1; then
  check "find_package host converts" "$work/cmake-build/host" "$sample" "$work/cm.jpg" 200
  check "find_package host wrote 200x200" is_size 200x200 "$work/cm.jpg"
else
  cat "$work/cmake.log"
  fail "building against find_package(Tavrel)"
fi

# The installed command, with nothing pointing it at the library.
check "installed tavrel converts" env -u LD_LIBRARY_PATH "$prefix/bin/tavrel" "$sample" "$work/cli.jpg" 150
check "installed tavrel wrote 150x150" is_size 150x150 "$work/cli.jpg"
mkdir -p "$work/in/sub"
cp "$sample" "$work/in/sub/a.jpg"
check "installed tavrel batch" env -u LD_LIBRARY_PATH "$prefix/bin/tavrel" -q -s 100 -o "$work/out" "$work/in"
check "batch wrote out/sub/a.jpg 100x100" is_size 100x100 "$work/out/sub/a.jpg"

# The installed Python module finds the installed library by itself.
pydir=$(find "$prefix" -type d -name tavrel -path '*python*' | head -n 1)
check "Python module installed" test -n "$pydir"
if [ -n "$pydir" ]; then
  check "installed Python module converts" env -u TAVREL_LIBRARY PYTHONPATH="$(dirname "$pydir")" \
    ${preload:+LD_PRELOAD=$preload} PYTHONDONTWRITEBYTECODE=1 \
    python3 -c "import sys, tavrel; tavrel.convert(sys.argv[1], sys.argv[2], 120)" "$sample" "$work/py.jpg"
  check "installed Python module wrote 120x120" is_size 120x120 "$work/py.jpg"
  # convert_many runs the tavrel installed with it, not one on PATH.
  check "installed Python module runs the installed tavrel" env -u TAVREL_LIBRARY -u TAVREL_COMMAND \
    PATH=/usr/bin:/bin PYTHONPATH="$(dirname "$pydir")" ${preload:+LD_PRELOAD=$preload} PYTHONDONTWRITEBYTECODE=1 \
    python3 -c "import os, sys, tavrel
assert os.path.samefile(tavrel._command(), sys.argv[3]), tavrel._command()
[r] = tavrel.convert_many([(sys.argv[1], sys.argv[2])], 110)
assert r.status == 'converted', r" "$sample" "$work/many.jpg" "$prefix/bin/tavrel"
  check "convert_many wrote 110x110" is_size 110x110 "$work/many.jpg"
fi

# With the configured prefix (under a DESTDIR), the module lands where that
# prefix's python3 looks, and imports from there.
DESTDIR="$work/dest" cmake --install "$build" >"$work/dest.log"
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
init=$(find "$work/dest$configured" -path '*/tavrel/__init__.py' | head -n 1)
check "Python module under the configured prefix" test -n "$init"
if [ -n "$init" ]; then
  site=$(dirname "$(dirname "${init#"$work/dest"}")")
  if [ -x "$configured/bin/python3" ]; then interpreter=$configured/bin/python3; else interpreter=/usr/bin/python3; fi
  if [ -x "$interpreter" ]; then
    check "$interpreter searches $site" "$interpreter" -c "import sys; sys.exit(sys.argv[1] not in sys.path)" "$site"
  fi
  check "the module from the DESTDIR tree converts" env -u TAVREL_LIBRARY PYTHONPATH="$work/dest$site" \
    ${preload:+LD_PRELOAD=$preload} PYTHONDONTWRITEBYTECODE=1 python3 -c \
    "import sys, tavrel; tavrel.convert(sys.argv[1], sys.argv[2], 110); assert tavrel._lib._name.startswith(sys.argv[3])" \
    "$sample" "$work/dest.jpg" "$work/dest"
  check "and wrote 110x110" is_size 110x110 "$work/dest.jpg"
  pc=$(find "$work/dest$configured" -name tavrel.pc | head -n 1)
  check "tavrel.pc names the configured prefix, not the staging folder" grep -qx "prefix=$configured" "$pc"
fi

# From a checkout (PYTHONPATH=python) the module finds build/release/bin,
# else build/run/bin.
for kind in release run; do
  co=$work/checkout-$kind
  mkdir -p "$co/python" "$co/build/$kind/bin"
  cp -r "$source/python/tavrel" "$co/python/"
  ln -s "$build/bin/libTavrel.so.$major" "$co/build/$kind/bin/libTavrel.so.$major"
  check "a checkout's module loads build/$kind/bin/libTavrel.so.$major" env -u TAVREL_LIBRARY \
    PYTHONPATH="$co/python" ${preload:+LD_PRELOAD=$preload} PYTHONDONTWRITEBYTECODE=1 python3 -c \
    "import sys, tavrel; tavrel.convert(sys.argv[1], sys.argv[2], 90); assert tavrel._lib._name == sys.argv[3], tavrel._lib._name" \
    "$sample" "$co/out.jpg" "$co/build/$kind/bin/libTavrel.so.$major"
  check "and wrote 90x90" is_size 90x90 "$co/out.jpg"
done

# The tree moved elsewhere: the command, the module and the CMake package
# find the rest by themselves, pkg-config with --define-prefix.
moved=$work/moved
mv "$prefix" "$moved"
mlib=$moved/${libdir#"$prefix/"}
export PKG_CONFIG_PATH="$mlib/pkgconfig"
check "pkg-config --define-prefix gives the moved tree's paths" \
  test "$(pkg-config --define-prefix --cflags --libs tavrel)" = "-I$moved/include -L$mlib -lTavrel "
# shellcheck disable=SC2046,SC2086
if "$cc" $cflags $host_flags -o "$work/host_moved" "$work/host.c" $(pkg-config --define-prefix --cflags --libs tavrel) \
     -Wl,-rpath,"$(pkg-config --define-prefix --variable=libdir tavrel)"; then
  check "the host built against the moved tree converts" "$work/host_moved" "$sample" "$work/moved.jpg" 140
  check "and wrote 140x140" is_size 140x140 "$work/moved.jpg"
else
  fail "building against the moved tree with pkg-config --define-prefix"
fi
check "the moved tavrel converts" env -u LD_LIBRARY_PATH "$moved/bin/tavrel" "$sample" "$work/moved-cli.jpg" 130
check "and wrote 130x130" is_size 130x130 "$work/moved-cli.jpg"
if [ -n "$pydir" ]; then
  check "the moved Python module converts with the moved library" env -u TAVREL_LIBRARY \
    PYTHONPATH="$moved/${pydir#"$prefix/"}/.." ${preload:+LD_PRELOAD=$preload} PYTHONDONTWRITEBYTECODE=1 python3 -c \
    "import sys, tavrel; tavrel.convert(sys.argv[1], sys.argv[2], 125); assert tavrel._lib._name.startswith(sys.argv[3]), tavrel._lib._name" \
    "$sample" "$work/moved-py.jpg" "$moved/"
  check "and wrote 125x125" is_size 125x125 "$work/moved-py.jpg"
fi
if cmake -S "$work/cmake-host" -B "$work/cmake-moved" -DCMAKE_PREFIX_PATH="$moved" -DCMAKE_C_COMPILER="$cc" \
     -DCMAKE_C_FLAGS="$cflags" >"$work/cmake-moved.log" 2>&1 && cmake --build "$work/cmake-moved" >>"$work/cmake-moved.log" 2>&1; then
  check "find_package host of the moved tree converts" "$work/cmake-moved/host" "$sample" "$work/cm-moved.jpg" 120
  check "and wrote 120x120" is_size 120x120 "$work/cm-moved.jpg"
else
  cat "$work/cmake-moved.log"
  fail "building against the moved tree with find_package(Tavrel)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
