#!/usr/bin/env bash
# Builds the benchmark pictures: real photographs and graphics from Debian's
# mate-backgrounds, and from them the sizes and formats the measurements
# need, made with ImageMagick. Files already there are kept, so a second run
# only prints the list. Every file stays under the library's 10,485,760-byte
# source limit.
#
# Usage: bench/corpus.sh [DIR]   (default bench/corpus)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$here/bench/corpus}"
limit=10485760
im=/usr/bin/convert  # ImageMagick itself, whatever else is first on PATH

need=()
[ -x "$im" ] || need+=(imagemagick)
command -v dpkg-deb >/dev/null || need+=(dpkg)
if [ ${#need[@]} -gt 0 ]; then
  echo "corpus: installing ${need[*]}" >&2
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi

mkdir -p "$out"
src="$out/.src"
bg="$src/root/usr/share/backgrounds/mate"
if [ ! -f "$bg/abstract/Elephants_5640x3172.jpg" ]; then
  echo "corpus: fetching mate-backgrounds" >&2
  rm -rf "$src"
  mkdir -p "$src"
  (cd "$src" && apt-get download mate-backgrounds >/dev/null 2>&1 && dpkg-deb -x mate-backgrounds_*.deb root)
fi

# build NAME COMMAND...: runs COMMAND with @OUT@ in its arguments replaced
# by a temporary path of the same extension (an interrupted run leaves no
# half-made file), unless NAME exists.
build() {
  local name="$1"; shift
  [ -s "$out/$name" ] && return 0
  echo "corpus: making $name" >&2
  local tmp="$out/.tmp-$name" args=() a
  for a in "$@"; do args+=("${a//@OUT@/$tmp}"); done
  "${args[@]}"
  mv -f "$tmp" "$out/$name"
}

big="$bg/abstract/Elephants_5640x3172.jpg"   # 5640 x 3172 photograph, 16 MB (above the limit itself)

# Real files, as the package ships them.
build real-photo-2560x1600.jpg          cp "$bg/nature/TwoWings.jpg" @OUT@
build real-progressive-q100-3840x2160.jpg cp "$bg/abstract/Elephants_3840x2160.jpg" @OUT@
build real-rgba-1920x1200.png           cp "$bg/abstract/Gulp.png" @OUT@
build real-rgb-1920x1280.png            cp "$bg/desktop/Ubuntu-Mate-Cold-no-logo.png" @OUT@
build real-grey-alpha-1920x1200.png     cp "$bg/desktop/Stripes.png" @OUT@

# Derived JPEGs: 24 MP (the 3:2 middle of the big photo, enlarged), 4K, 1 MP
# (the throughput run), progressive, tiny and long thin.
build jpeg-24mp-6000x4000.jpg $im "$big" -gravity center -crop 4758x3172+0+0 +repage -resize '6000x4000!' -quality 90 @OUT@
build jpeg-4k-3840x2160.jpg   $im "$big" -resize '3840x2160!' -quality 90 @OUT@
build jpeg-1mp-1280x800.jpg   $im "$big" -resize '1280x800!' -quality 90 @OUT@
build jpeg-progressive-2560x1600.jpg $im "$bg/nature/TwoWings.jpg" -interlace JPEG -quality 90 @OUT@
build jpeg-tiny-40x25.jpg     $im "$bg/nature/TwoWings.jpg" -resize '40x25!' -quality 90 @OUT@
build jpeg-thin-4000x300.jpg  $im "$big" -gravity center -crop 5640x423+0+0 +repage -resize '4000x300!' -quality 90 @OUT@

# PNGs with alpha: a 12 MP one with a vertical alpha gradient and a 5K one
# with a horizontal one (opaque at one edge, 10 % at the other).
build png-alpha-12mp-4240x2832.png $im "$bg/desktop/Ubuntu-Mate-Cold-no-logo.png" -alpha off -resize '4240x2832!' \
  \( -size 4240x2832 gradient:white-gray10 \) -compose CopyOpacity -composite PNG32:@OUT@
build png-alpha-5120x2880.png $im "$bg/desktop/Float-into-MATE.png" -alpha off -resize '5120x2880!' \
  \( -size 2880x5120 gradient:white-gray10 -rotate -90 \) -compose CopyOpacity -composite PNG32:@OUT@
build png-palette-1920x1280.png $im "$bg/desktop/Ubuntu-Mate-Warm-no-logo.png" -colors 256 PNG8:@OUT@

# The other formats, from the 2560 x 1600 photograph.
photo="$bg/nature/TwoWings.jpg"
build gif-1280x800.gif     $im "$photo" -resize '1280x800!' GIF:@OUT@
build bmp-1920x1200.bmp    $im "$photo" -resize '1920x1200!' -type TrueColor BMP3:@OUT@
build tiff-lzw-1920x1200.tif $im "$photo" -resize '1920x1200!' -compress LZW TIFF:@OUT@
build webp-2560x1600.webp  $im "$photo" -quality 90 WEBP:@OUT@

too_big=$(find "$out" -maxdepth 1 -type f -size +${limit}c -printf '%f\n')
[ -z "$too_big" ] || { echo "corpus: above the source limit: $too_big" >&2; exit 1; }

printf '%-40s %12s %10s %s\n' file bytes pixels format
for f in "$out"/*.*; do
  [ -f "$f" ] || continue
  info=$(/usr/bin/identify -format '%wx%h %m' "$f[0]" 2>/dev/null || echo '? ?')
  printf '%-40s %12s %10s %s\n' "$(basename "$f")" "$(stat -c %s "$f")" ${info}
done
