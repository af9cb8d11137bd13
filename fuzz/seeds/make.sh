#!/usr/bin/env bash
# Makes the fuzzing seeds: small pictures of each format in the variants its
# decoder handles differently (depths, compressions, layouts, metadata).
# Needs ImageMagick, cwebp, img2webp, webpmux, tiffcp and cjpeg. Run from anywhere;
# the files land beside this script and are committed.
set -euo pipefail
cd "$(dirname "$0")"
rm -rf jpeg png gif bmp tiff ico webp
mkdir -p jpeg png gif bmp tiff ico webp
t=$(mktemp -d); trap 'rm -rf "$t"' EXIT
im() { convert "$@"; }
# Deterministic sources: a gradient, one with alpha, a few-colour one.
im rose: -resize 24x16! -strip "$t/rgb.png"
im "$t/rgb.png" \( -size 16x24 gradient:white-black -rotate 90 \) -alpha off -compose CopyOpacity -composite -strip "$t/rgba.png"
im "$t/rgb.png" -colors 12 -strip "$t/few.png"
# A small wide-gamut profile (Ghostscript's, 564 bytes), so the colour transform runs.
icc=/usr/share/color/icc/ghostscript/a98.icc
strip=(-strip -define png:exclude-chunks=date,time)

# JPEG
im "$t/rgb.png" -strip -quality 80 jpeg/baseline.jpg
im "$t/rgb.png" -strip -interlace JPEG jpeg/progressive.jpg
im "$t/rgb.png" -strip -colorspace Gray jpeg/grey.jpg
im "$t/rgb.png" -strip -colorspace CMYK jpeg/cmyk.jpg
im "$t/rgb.png" -strip -sampling-factor 1x1 -define jpeg:restart-interval=1 jpeg/444_restart.jpg
# An EXIF block (little-endian TIFF, one IFD) holding orientation 6.
python3 -c 'import struct,sys; sys.stdout.buffer.write(b"II*\0"+struct.pack("<IH",8,1)+struct.pack("<HHII",0x112,3,1,6)+struct.pack("<I",0))' > "$t/exif"
python3 -c 'import struct,sys; j=open(sys.argv[1],"rb").read(); e=b"Exif\0\0"+open(sys.argv[2],"rb").read(); sys.stdout.buffer.write(j[:2]+b"\xff\xe1"+struct.pack(">H",len(e)+2)+e+j[2:])' jpeg/baseline.jpg "$t/exif" > jpeg/orient6.jpg
im "$t/rgb.png" -strip -profile "$icc" jpeg/icc.jpg
im "$t/rgb.png" -strip ppm:- | cjpeg -arithmetic > jpeg/arithmetic.jpg
# Multi-scan kinds the header's work count reads: arithmetic progressive,
# successive approximation down from Al 2, restarts in every scan, a CMYK
# progression, a sequential scan per component.
im "$t/rgb.png" -strip ppm:- | cjpeg -arithmetic -progressive > jpeg/arithmetic_progressive.jpg
printf '0,1,2: 0-0, 0, 1;\n0: 1-63, 0, 2;\n1: 1-63, 0, 1;\n2: 1-63, 0, 1;\n0: 1-63, 2, 1;\n0: 1-63, 1, 0;\n0,1,2: 0-0, 1, 0;\n1: 1-63, 1, 0;\n2: 1-63, 1, 0;\n' > "$t/refine.txt"
im "$t/rgb.png" -strip ppm:- | cjpeg -scans "$t/refine.txt" > jpeg/refinements.jpg
im "$t/rgb.png" -strip ppm:- | cjpeg -progressive -restart 1B > jpeg/progressive_restart.jpg
im "$t/rgb.png" -strip -colorspace CMYK -interlace JPEG jpeg/cmyk_progressive.jpg
printf '0;\n1;\n2;\n' > "$t/per_component.txt"
im "$t/rgb.png" -strip ppm:- | cjpeg -scans "$t/per_component.txt" > jpeg/scan_per_component.jpg

# PNG
im "$t/rgb.png" "${strip[@]}" png/rgb8.png
im "$t/rgba.png" "${strip[@]}" png/rgba8.png
im "$t/rgb.png" "${strip[@]}" -colorspace Gray png/grey8.png
im "$t/rgba.png" "${strip[@]}" -colorspace Gray -depth 16 png/greyalpha16.png
im "$t/rgb.png" "${strip[@]}" -depth 16 PNG48:png/rgb16.png
im "$t/few.png" "${strip[@]}" PNG8:png/palette.png
im "$t/few.png" "${strip[@]}" -colors 2 -type Bilevel png/bilevel.png
im "$t/rgb.png" "${strip[@]}" -interlace PNG png/adam7.png
im "$t/rgb.png" -define png:exclude-chunks=date,time -set comment "seed" png/text.png
im "$t/rgb.png" -define png:exclude-chunks=date,time -profile "$icc" png/iccp.png

# GIF
im "$t/few.png" -strip gif/plain.gif
im "$t/rgba.png" -strip -channel A -threshold 50% +channel gif/transparent.gif
im -size 8x8 xc:red -size 8x8 xc:blue -size 8x8 xc:lime -set delay 10 -loop 0 gif/animated.gif
im "$t/rgb.png" -strip -interlace GIF gif/interlaced.gif
im -size 20x20 xc:white \( -size 6x6 xc:red \) -geometry +7+7 -composite -strip gif/screen.gif
im gif/plain.gif -page 40x30+5+5 gif/offset.gif

# BMP
im "$t/rgb.png" -strip BMP3:bmp/rgb24.bmp
im "$t/rgba.png" -strip -define bmp:format=bmp4 bmp/rgba32.bmp
im "$t/rgb.png" -strip -type Palette BMP3:bmp/palette8.bmp
im "$t/few.png" -strip -colors 2 -type Bilevel BMP3:bmp/mono1.bmp
im "$t/few.png" -strip -colors 16 -depth 4 -type Palette BMP3:bmp/palette4.bmp
im "$t/rgb.png" -strip -type Palette -compress RLE BMP3:bmp/rle8.bmp
im "$t/rgb.png" -strip BMP2:bmp/os2.bmp
im "$t/rgb.png" -strip -define bmp:subtype=RGB565 bmp/rgb565.bmp

# TIFF
im "$t/rgb.png" -strip -type TrueColor -compress None tiff/rgb.tif
tiffcp -c lzma tiff/rgb.tif tiff/lzma.tif
im "$t/rgb.png" -strip -type TrueColor -compress LZW -endian MSB tiff/lzw_be.tif
im "$t/rgba.png" -strip -compress Zip tiff/rgba_deflate.tif
im "$t/rgb.png" -strip -type TrueColor -compress RLE tiff/packbits.tif
im "$t/rgb.png" -strip -compress JPEG tiff/jpeg.tif
im "$t/few.png" -strip -type Palette tiff/palette.tif
im "$t/few.png" -strip -type Bilevel -compress Group4 tiff/g4.tif
im "$t/few.png" -strip -type Bilevel -compress Fax tiff/g3.tif
tiffcp -c jbig tiff/g4.tif tiff/jbig.tif
im "$t/rgb.png" -strip -type TrueColor -depth 16 tiff/rgb16.tif
im "$t/rgb.png" -strip -colorspace CMYK tiff/cmyk.tif
im "$t/rgb.png" -strip -type TrueColor -interlace Plane tiff/planar.tif
im "$t/rgb.png" -strip -type TrueColor -define tiff:tile-geometry=16x16 tiff/tiled.tif
im "$t/rgb.png" -strip -colorspace Gray -orient BottomRight tiff/grey_orient3.tif
im "$t/rgb.png" -strip -type TrueColor -profile "$icc" tiff/icc.tif

# ICO
im "$t/rgba.png" -strip -resize 16x16! ico/rgba32.ico
im "$t/few.png" -strip -resize 16x16! -type Palette -define icon:auto-resize=16 ico/palette.ico
im "$t/rgba.png" -strip -resize 16x16! \( "$t/rgb.png" -resize 32x32! \) ico/two.ico
im "$t/rgba.png" -strip -resize 16x16! CUR:ico/cursor.cur
im -size 256x256 gradient:red-blue -strip -define icon:auto-resize=256 ico/png256.ico

# WebP
cwebp -quiet -q 70 "$t/rgb.png" -o webp/lossy.webp
cwebp -quiet -lossless "$t/rgba.png" -o webp/lossless_alpha.webp
cwebp -quiet -q 70 "$t/rgba.png" -o webp/lossy_alpha.webp
cwebp -quiet -q 70 -metadata all "$t/rgb.png" -o webp/plain.webp
webpmux -set exif "$t/exif" webp/lossy.webp -o webp/exif.webp >/dev/null 2>&1
webpmux -set icc "$icc" webp/lossy.webp -o webp/icc.webp >/dev/null 2>&1
im -size 8x8 xc:red "$t/a.png"; im -size 8x8 xc:blue "$t/b.png"
img2webp -loop 0 -d 100 -lossy "$t/a.png" "$t/b.png" -o webp/animated.webp >/dev/null 2>&1
