# Shared by the packaging tests (sourced): counted checks, and the size of a
# JPEG from its frame header.
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { desc=$1; shift; if "$@"; then echo "ok: $desc"; else fail "$desc"; fi; }

# width x height of a JPEG, from its frame header
jpeg_size() {
  python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
assert d[:2] == b"\xff\xd8"
i = 2
while i + 4 <= len(d):
    m, n = d[i + 1], struct.unpack(">H", d[i + 2:i + 4])[0]
    if m in (0xC0, 0xC1, 0xC2):
        h, w = struct.unpack(">HH", d[i + 5:i + 9])
        print("%dx%d" % (w, h))
        break
    i += 2 + n
PY
}
is_size() { [ -f "$2" ] && [ "$(jpeg_size "$2")" = "$1" ]; }
