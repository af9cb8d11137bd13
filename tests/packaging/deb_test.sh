#!/bin/sh
# Builds the Debian package with cpack, checks its fields and contents, then
# unpacks it into a scratch root and converts a picture with the tavrel and
# the Python module found there.
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR VERSION [PRELOAD]
set -eu
build=$(cd "$1" && pwd) source=$2 version=$3 preload=${4:-}
work=$(mktemp -d /tmp/tavrel-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/lib.sh"

arch=$(dpkg --print-architecture)
deb=$work/pkg/tavrel_${version}_$arch.deb
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
[ -f "$deb" ] || { echo "FAIL: no $(basename "$deb")"; ls "$work/pkg"; exit 1; }
echo "ok: $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
check "Package: tavrel" test "$(field Package)" = tavrel
check "Version: $version" test "$(field Version)" = "$version"
check "Architecture: $arch" test "$(field Architecture)" = "$arch"
depends=$(field Depends)
echo "Depends: $depends"
has_dep() { echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$1"; }
# Every codec library tavrel looks for (those linked and those opened on
# first use) must come with the package: the package owning the file here.
names=$("$build/bin/tavrel" --version | awk 'NR > 1 { print $2 }')
check "tavrel --version names codec libraries" test -n "$names"
for soname in $names; do
  file=$(ldconfig -p | awk -v n="$soname" '$1 == n && /x86-64|'"$arch"'/ { print $NF; exit }')
  [ -n "$file" ] || file=$(ldconfig -p | awk -v n="$soname" '$1 == n { print $NF; exit }')
  owner=$( (dpkg-query -S "$file" 2>/dev/null || dpkg-query -S "$(readlink -f "$file")" 2>/dev/null) | sed -n '1s/[:,].*//p')
  if [ -z "$owner" ]; then fail "no Debian package owns $soname ($file)"; continue; fi
  check "Depends on $owner ($soname)" has_dep "$owner"
done
check "Depends on libc6 (from dpkg-shlibdeps)" has_dep libc6

dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/contents"
for f in ./usr/bin/tavrel ./usr/lib/libTavrel.so.1 ./usr/lib/libTavrel.so ./usr/include/Tavrel.h \
         ./usr/lib/pkgconfig/tavrel.pc ./usr/lib/cmake/Tavrel/TavrelConfig.cmake \
         ./usr/share/man/man1/tavrel.1 ./usr/share/man/man3/Tavrel.3 \
         ./usr/lib/python3/dist-packages/tavrel/__init__.py ./usr/lib/python3/dist-packages/tavrel/_installed.py; do
  check "holds $f" grep -qxF "$f" "$work/contents"
done
check "nothing outside /usr" sh -c "! grep -v '^\./usr/\|^\./$' '$work/contents'"
check "nothing under /usr/local" sh -c "! grep -q '^\./usr/local' '$work/contents'"
check "no compiled Python files" sh -c "! grep -qE '__pycache__|\.pyc$' '$work/contents'"

root=$work/root
dpkg -x "$deb" "$root"
sample=$source/samples/sample.jpg
check "the unpacked tavrel converts" env -u LD_LIBRARY_PATH "$root/usr/bin/tavrel" "$sample" "$work/cli.jpg" 150
check "and wrote 150x150" is_size 150x150 "$work/cli.jpg"
check "the unpacked Python module converts with the unpacked library" env -u TAVREL_LIBRARY \
  PYTHONPATH="$root/usr/lib/python3/dist-packages" ${preload:+LD_PRELOAD=$preload} PYTHONDONTWRITEBYTECODE=1 \
  python3 -c "import sys, tavrel; tavrel.convert(sys.argv[1], sys.argv[2], 120); assert tavrel._lib._name.startswith(sys.argv[3] + '/'), tavrel._lib._name" \
  "$sample" "$work/py.jpg" "$root/usr/lib/python3/dist-packages"
check "and wrote 120x120" is_size 120x120 "$work/py.jpg"

# The manual names every export the library has.
man3=$root/usr/share/man/man3/Tavrel.3
exports=$(nm -D --defined-only "$root/usr/lib/libTavrel.so.1" | awk '$2 ~ /^[TW]$/ { print $3 }' | c++filt | sed 's/[:(].*//')
check "the library exports something" test -n "$exports"
for e in $exports; do
  check "Tavrel(3) names $e" grep -qw "$e" "$man3"
done
check "Tavrel(3) gives the size limit" grep -qF "10,485,760" "$man3"
if command -v man >/dev/null; then
  check "Tavrel(3) renders without warnings" \
    sh -c "MANWIDTH=80 man --warnings -l '$man3' 2>&1 >/dev/null | grep -q . && exit 1 || exit 0"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
