#!/bin/sh
# Builds the Debian package with scripts/package (dpkg-buildpackage, lintian),
# checks its fields and contents and converts with its unpacked tree; then,
# as root, installs it with apt-get, converts with the installed tavrel, the
# installed Python module and the README's C host built through pkg-config,
# purges it and checks that no file of it is left under /usr, /etc and
# /var/lib/dpkg/info. A trap purges it whatever happens after the install.
# Without root (or with tavrel already installed here) that part is skipped
# and the test exits 77.
# Usage: deb_test.sh SOURCE_DIR VERSION CC
set -eu
source=$(cd "$1" && pwd) version=$2 cc=$3
started=$(date +%s)
work=$(mktemp -d /tmp/tavrel-deb-XXXXXX)
installed=""
cleanup() {
  if [ -n "$installed" ]; then
    echo "purging tavrel after a failure"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=600 tavrel >"$work/cleanup.log" 2>&1 ||
      cat "$work/cleanup.log"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
. "$(dirname "$0")/lib.sh"

missing=""
for tool in dpkg-buildpackage dh dh_python3 lintian; do
  command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "FAIL: missing$missing (Debian: dpkg-dev debhelper dh-python lintian; scripts/setup installs them)"
  exit 1
fi

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
if ! "$source/scripts/package" "$work/pkg" >"$work/package.log" 2>&1; then
  cat "$work/package.log"
  echo "FAIL: scripts/package"
  exit 1
fi
# scripts/package fails on any error lintian reports; what else it said:
echo "lintian:"
grep -E '^[EWIP]: ' "$work/package.log" || echo "  (nothing)"
deb=$work/pkg/tavrel_${version}_$arch.deb
[ -f "$deb" ] || { echo "FAIL: no $(basename "$deb")"; ls "$work/pkg"; exit 1; }
echo "ok: $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
check "Package: tavrel" test "$(field Package)" = tavrel
check "Version: $version" test "$(field Version)" = "$version"
check "Architecture: $arch" test "$(field Architecture)" = "$arch"
depends=$(field Depends)
echo "Depends: $depends"
has_dep() { echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$1"; }

root=$work/root
dpkg-deb -x "$deb" "$root"
# Every codec library tavrel looks for (linked, and opened on first use)
# must come with the package: the package owning the file here.
names=$("$root/usr/bin/tavrel" --version | awk 'NR > 1 { print $2 }')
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
lib=./usr/lib/$multiarch
for f in ./usr/bin/tavrel $lib/libTavrel.so.1 $lib/libTavrel.so ./usr/include/Tavrel.h \
         $lib/pkgconfig/tavrel.pc $lib/cmake/Tavrel/TavrelConfig.cmake \
         ./usr/share/man/man1/tavrel.1.gz ./usr/share/man/man3/Tavrel.3.gz ./usr/share/doc/tavrel/copyright \
         ./usr/lib/python3/dist-packages/tavrel/__init__.py ./usr/lib/python3/dist-packages/tavrel/_installed.py; do
  check "holds $f" grep -qxF "$f" "$work/contents"
done
check "nothing outside /usr" sh -c "! grep -v '^\./usr/\|^\./$' '$work/contents'"
check "no compiled Python files" sh -c "! grep -qE '__pycache__|\.pyc$' '$work/contents'"

sample=$source/samples/sample.jpg
check "the unpacked tavrel converts" env -u LD_LIBRARY_PATH "$root/usr/bin/tavrel" "$sample" "$work/cli.jpg" 150
check "and wrote 150x150" is_size 150x150 "$work/cli.jpg"
check "the unpacked Python module converts with the unpacked library" env -u TAVREL_LIBRARY \
  PYTHONPATH="$root/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 \
  python3 -c "import sys, tavrel; tavrel.convert(sys.argv[1], sys.argv[2], 120); assert tavrel._lib._name.startswith(sys.argv[3] + '/'), tavrel._lib._name" \
  "$sample" "$work/py.jpg" "$root/usr/lib/python3/dist-packages"
check "and wrote 120x120" is_size 120x120 "$work/py.jpg"

# The manual names every export the library has.
man3=$work/Tavrel.3
gzip -dc "$root/usr/share/man/man3/Tavrel.3.gz" >"$man3"
exports=$(nm -D --defined-only "$root/usr/lib/$multiarch/libTavrel.so.1" | awk '$2 ~ /^[TW]$/ { print $3 }' | c++filt | sed 's/[:(].*//')
check "the library exports something" test -n "$exports"
for e in $exports; do
  check "Tavrel(3) names $e" grep -qw "$e" "$man3"
done
check "Tavrel(3) gives the size limit" grep -qF "10,485,760" "$man3"
if command -v man >/dev/null; then
  check "Tavrel(3) renders without warnings" \
    sh -c "MANWIDTH=80 man --warnings -l '$man3' 2>&1 >/dev/null | grep -q . && exit 1 || exit 0"
fi

skip=""
if [ "$(id -u)" -ne 0 ]; then
  skip="installing, converting with and purging the package need root"
elif dpkg-query -W -f='${db:Status-Status}' tavrel 2>/dev/null | grep -qv '^not-installed$'; then
  skip="tavrel is installed on this machine, and this test does not replace it"
fi
if [ -z "$skip" ]; then
  # Every file and folder where the package puts or leaves anything.
  listing() { find /usr /etc /var/lib/dpkg/info -xdev -print0 2>/dev/null | sort -z; }
  listing >"$work/before"
  apt() { DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600 "$@"; }
  installed=yes
  if (cd "$work/pkg" && apt install "./$(basename "$deb")") >"$work/install.log" 2>&1; then
    echo "ok: apt-get install ./$(basename "$deb")"
    dpkg -L tavrel >"$work/files"
    # As a user would: no variable pointing anywhere, from a folder that is
    # no checkout.
    clean() { (cd "$work" && env -u LD_LIBRARY_PATH -u PYTHONPATH -u TAVREL_LIBRARY -u PYTHONDONTWRITEBYTECODE \
                -u PKG_CONFIG_PATH -u LD_PRELOAD "$@"); }
    check "the installed tavrel converts" clean /usr/bin/tavrel "$sample" "$work/inst-cli.jpg" 160
    check "and wrote 160x160" is_size 160x160 "$work/inst-cli.jpg"
    check "/usr/bin/python3 imports tavrel and converts with the installed library" clean /usr/bin/python3 -c \
      "import os, sys, tavrel; tavrel.convert(sys.argv[1], sys.argv[2], 170); l = os.path.realpath(tavrel._lib._name); assert l.startswith(sys.argv[3]), l" \
      "$sample" "$work/inst-py.jpg" "/usr/lib/$multiarch/libTavrel.so"
    check "and wrote 170x170" is_size 170x170 "$work/inst-py.jpg"
    check "pkg-config gives the package's plain paths" \
      test "$(clean pkg-config --variable=libdir tavrel) $(clean pkg-config --variable=includedir tavrel)" = "/usr/lib/$multiarch /usr/include"
    if readme_host "$source" "$work/host.c" &&
       clean sh -c "\"$cc\" -std=c11 -o host host.c \$(pkg-config --cflags --libs tavrel)" >"$work/host.log" 2>&1; then
      check "the README's C host, built through pkg-config, converts" clean ./host "$sample" "$work/inst-c.jpg" 180
      check "and wrote 180x180" is_size 180x180 "$work/inst-c.jpg"
    else
      cat "$work/host.log"
      fail "building the README's C host against the package"
    fi
  else
    cat "$work/install.log"
    fail "apt-get install ./$(basename "$deb")"
  fi
  if apt purge tavrel >"$work/purge.log" 2>&1; then
    installed=""
    echo "ok: apt-get purge tavrel"
  else
    cat "$work/purge.log"
    fail "apt-get purge tavrel"
  fi
  listing >"$work/after"
  # What appeared and is no package's (someone else's install is), and what
  # went.
  tr '\0' '\n' <"$work/before" >"$work/before.txt"
  tr '\0' '\n' <"$work/after" >"$work/after.txt"
  comm -13 "$work/before.txt" "$work/after.txt" | while IFS= read -r f; do
    dpkg-query -S "$f" >/dev/null 2>&1 || printf '%s\n' "$f"
  done >"$work/left"
  comm -23 "$work/before.txt" "$work/after.txt" >"$work/gone"
  echo "files and folders under /usr, /etc, /var/lib/dpkg/info: $(wc -l <"$work/before.txt") before, $(wc -l <"$work/after.txt") after"
  check "the purge leaves no file behind" test ! -s "$work/left"
  sed 's/^/  left: /' "$work/left"
  check "and removes nothing that was there before" test ! -s "$work/gone"
  sed 's/^/  gone: /' "$work/gone"
  check "dpkg no longer knows tavrel" sh -c "! dpkg-query -W tavrel >/dev/null 2>&1"
  check "and keeps no control file of it" sh -c "! ls /var/lib/dpkg/info/tavrel.* /var/lib/dpkg/info/tavrel:* >/dev/null 2>&1"
fi

echo "took $(( $(date +%s) - started )) s"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
if [ -n "$skip" ]; then
  echo "SKIPPED: $skip; the build, lintian and the unpacked package passed"
  exit 77
fi
echo "all checks passed"
