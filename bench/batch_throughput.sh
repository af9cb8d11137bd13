#!/usr/bin/env bash
# Batch throughput of `tavrel` on a folder of real pictures of mixed sizes and
# formats: one job against one job per core, beside vipsthumbnail and mogrify
# doing the same job (side 500, quality 90, on white) on the same folder in
# the same run, on one core and on all; with the outputs each tool left
# (inputs of the same name in different folders overwrite one another in a
# flat output folder) and whether any input changed. The target: with N cores, at least 0.8 x N times the one-job rate.
#
# Usage: bench/batch_throughput.sh [TAVREL]   (default build/release/bin/tavrel)
# Environment: JOBS (default: the number of cores), CORPUS (default
# bench/corpus/batch, built on first use from Debian's mate-backgrounds).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tavrel="${1:-$here/build/release/bin/tavrel}"
jobs="${JOBS:-$(nproc)}"
corpus="${CORPUS:-$here/bench/corpus/batch}"
limit=10485760  # the library's largest source file

need=()
command -v vipsthumbnail >/dev/null || need+=(libvips-tools)
command -v mogrify >/dev/null || need+=(imagemagick)
command -v bc >/dev/null || need+=(bc)
if [ ${#need[@]} -gt 0 ]; then
  echo "bench: installing ${need[*]}" >&2
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi
[ -x "$tavrel" ] || "$here/scripts/setup" release

# The corpus: the wallpapers of mate-backgrounds, and from each of them
# smaller copies in JPEG, PNG, WebP, BMP, TIFF and GIF.
if [ "$(find "$corpus" -type f 2>/dev/null | wc -l)" -lt 500 ]; then
  echo "bench: building the corpus in $corpus" >&2
  rm -rf "$corpus"
  mkdir -p "$corpus"
  unpack="$(mktemp -d)"
  chmod 755 "$unpack"  # apt hands the download to its own user
  (cd "$unpack" && apt-get download mate-backgrounds >/dev/null && dpkg-deb -x mate-backgrounds_*.deb root)
  find "$unpack/root/usr/share/backgrounds" -type f \( -name '*.jpg' -o -name '*.png' \) | sort >"$unpack/list"
  plan="$unpack/plan"
  : >"$plan"
  while read -r src; do
    base="$(basename "${src%.*}")"
    group="$(basename "$(dirname "$src")")"
    mkdir -p "$corpus/$group"
    [ "$(stat -c %s "$src")" -le $limit ] && cp "$src" "$corpus/$group/"
    for copy in 1920:jpg 1920:png 1280:jpg 1280:png 1280:webp 1280:bmp 1280:tif \
                800:jpg 800:png 800:gif 800:webp 800:bmp 400:jpg 400:png 400:gif 200:jpg 200:png; do
      side="${copy%%:*}" ext="${copy##*:}"
      # Names that differ before the extension: the outputs must not clash.
      printf '%s\0%s\0%s\0' "$src" "${side}x${side}>" "$corpus/$group/$base-$side-$ext.$ext" >>"$plan"
    done
  done <"$unpack/list"
  xargs -0 -n 3 -P "$jobs" sh -c 'convert "$0" -resize "$1" -quality 90 "$2"' <"$plan"
  rm -rf "$unpack"
  find "$corpus" -type f -size +${limit}c -delete
fi

files="$(find "$corpus" -type f | wc -l)"
bytes="$(du -sb "$corpus" | cut -f1)"
echo "corpus: $files files, $((bytes / 1048576)) MiB in $corpus; $jobs jobs"
find "$corpus" -type f -exec cat {} + >/dev/null  # warm the page cache

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Runs the command and prints the files per second for $files files. The
# previous run's outputs are removed first, outside the timed part.
rate() {
  local start end
  rm -rf "$work/out" "$work/vips" "$work/mogrify"
  mkdir "$work/vips" "$work/mogrify"
  start=$(date +%s.%N)
  "$@" || exit 1
  end=$(date +%s.%N)
  echo "scale=1; $files / ($end - $start)" | bc
}

tavrel_run() {
  "$tavrel" -q -s 500 -j "$1" -o "$work/out" "$corpus" 2>"$work/tavrel.log" || {
    cat "$work/tavrel.log" >&2
    return 1
  }
}
vips_run() {
  # Resize within 500 x 500 and flatten on white (vipsthumbnail cannot pad to a square).
  find "$corpus" -type f -print0 | VIPS_CONCURRENCY=1 xargs -0 -n 16 -P "$1" \
    vipsthumbnail -s 500 -o "$work/vips/%s.jpg[Q=90,background=255]" 2>/dev/null
}
mogrify_run() {
  find "$corpus" -type f -print0 | MAGICK_THREAD_LIMIT=1 xargs -0 -n 16 -P "$1" \
    mogrify -path "$work/mogrify" -format jpg -resize '500x500>' -background white -alpha remove -alpha off \
      -gravity center -extent 500x500 -quality 90 2>/dev/null
}

# The best of N runs: the machine may be busy with other work, and a run on
# all cores lasts about a second, so it gets more tries.
best() {
  local tries=$1 top=0 r
  shift
  for _ in $(seq "$tries"); do
    r=$(rate "$@") || exit 1
    if [ "$(echo "$r > $top" | bc)" -eq 1 ]; then top=$r; fi
  done
  echo "$top"
}

# Outputs each tool left for the $files inputs (fewer: some were written over
# one another), and whether any input changed.
fingerprint() { find "$corpus" -type f -printf '%p %s %T@\n' | sort | md5sum; }
before=$(fingerprint)
outputs() { { find "$work/out" "$work/vips" "$work/mogrify" -type f 2>/dev/null || true; } | wc -l; }

one=$(best 3 tavrel_run 1)
many=$(best 5 tavrel_run "$jobs")
summary="$(tail -n 1 "$work/tavrel.log")"
tavrel_outputs=$(outputs)
vips1=$(rate vips_run 1)
vips=$(rate vips_run "$jobs")
vips_outputs=$(outputs)
magick1=$(rate mogrify_run 1)
magick=$(rate mogrify_run "$jobs")
magick_outputs=$(outputs)
[ "$(fingerprint)" = "$before" ] && inputs="unchanged" || inputs="CHANGED"
scaling=$(echo "scale=2; $many / $one" | bc)
target=$(echo "scale=1; 0.8 * $jobs * $one" | bc)

printf '%-32s %10s %10s\n' "run" "files/s" "outputs"
printf '%-32s %10s %10s\n' "tavrel -j 1" "$one" ""
printf '%-32s %10s %10s\n' "tavrel -j $jobs" "$many" "$tavrel_outputs"
printf '%-32s %10s %10s\n' "vipsthumbnail (xargs -P 1)" "$vips1" ""
printf '%-32s %10s %10s\n' "vipsthumbnail (xargs -P $jobs)" "$vips" "$vips_outputs"
printf '%-32s %10s %10s\n' "mogrify (xargs -P 1)" "$magick1" ""
printf '%-32s %10s %10s\n' "mogrify (xargs -P $jobs)" "$magick" "$magick_outputs"
echo "inputs: $files files, $inputs after every run"
echo "tavrel -j $jobs: $summary"
echo "scaling: ${scaling}x on $jobs jobs; target $target files/s (0.8 x $jobs x one-job rate)"
if [ "$(echo "$many >= $target" | bc)" -eq 1 ]; then
  echo "target met"
else
  echo "target missed"
  exit 1
fi
