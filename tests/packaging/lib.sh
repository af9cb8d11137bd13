# Shared by the packaging tests (sourced): counted checks, the size of a
# JPEG from its frame header, and the README's C host.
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

# The C host of the README's "The library" section, written to OUT, after
# checking that Tavrel(3)'s EXAMPLES shows the same program.
readme_host() {  # SOURCE_DIR OUT
  python3 - "$1/README.md" "$1/doc/Tavrel.3" "$2" <<'PY'
import difflib, re, sys
readme, man = open(sys.argv[1]).read(), open(sys.argv[2]).read()
section = readme[readme.index("\n## The library\n") + 1:]
end = re.search(r"^## ", section[3:], re.M)
section = section[:end.start() + 3] if end else section
hosts = [b for b in re.findall(r"^```c\n(.*?)^```$", section, re.M | re.S) if "int main(" in b]
if len(hosts) != 1:
    sys.exit("README.md, The library: %d C blocks with a main, not 1" % len(hosts))
examples = man[man.index(".SH EXAMPLES"):]
nf = examples.index(".nf\n") + 4
shown = examples[nf:examples.index(".fi\n", nf)].replace("\\-", "-").replace("\\e", "\\")
if shown != hosts[0]:
    sys.stdout.writelines(difflib.unified_diff(hosts[0].splitlines(True), shown.splitlines(True), "README.md", "Tavrel.3"))
    sys.exit("Tavrel(3)'s example differs from the README's")
open(sys.argv[3], "w").write(hosts[0])
PY
}
