#!/bin/sh
# Installs the build into a temporary prefix, checks what landed there, and
# builds a small C host against it through pkg-config and through
# find_package(Tavrel); runs both, the installed tavrel and the installed
# Python module on a picture.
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

cat >"$work/host.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
#include <uchar.h>
#include <Tavrel.h>

/* ASCII paths are enough here. */
static void widen(const char* s, char16_t* out) {
    while ((*out++ = (unsigned char)*s++)) {}
}

int main(int argc, char** argv) {
    char16_t src[1024], dst[1024];
    if (argc != 4) return 2;
    widen(argv[1], src);
    widen(argv[2], dst);
    if (!InitConvertSquareJpegImage()) return 1;
    int ok = ConvertSquareJpegImage(src, dst, atoi(argv[3]));
    ExitConvertSquareJpegImage();
    return ok ? 0 : 1;
}
C
sample=$source/samples/sample.jpg

# Through pkg-config, the run-time path from its libdir as the README shows.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
check "pkg-config knows the version" test "$(pkg-config --modversion tavrel)" = "$version"
# shellcheck disable=SC2046,SC2086
if "$cc" $cflags -o "$work/host_pc" "$work/host.c" $(pkg-config --cflags --libs tavrel) -Wl,-rpath,"$(pkg-config --variable=libdir tavrel)"; then
  check "pkg-config host converts" "$work/host_pc" "$sample" "$work/pc.jpg" 300
  check "pkg-config host wrote 300x300" is_size 300x300 "$work/pc.jpg"
  set +e
  "$work/host_pc" "$work/missing.png" "$work/x.jpg" 300 2>"$work/err"
  status=$?
  set -e
  check "a failure exits 1" test "$status" = 1
  check "with the library's messages" test "$(cat "$work/err")" = "$(printf 'Tavrel: %s\nTavrel: hBmp' "$work/missing.png")"
else
  fail "building against pkg-config"
fi

# Through find_package(Tavrel).
mkdir "$work/cmake-host"
cp "$work/host.c" "$work/cmake-host/"
cat >"$work/cmake-host/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(host C)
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

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
