// Soak: many conversions in one process over a mix of formats, sizes and
// failing inputs. Checks after every conversion that the live graphics
// objects, imaging objects, streams and heap blocks are back at their
// starting counts, that no file descriptor stays open, and that resident
// memory stays flat after warm-up.
//
//   soak FIXTURES_DIR [CONVERSIONS]     (default 10000)
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Tavrel.h"
#include "platform/posix/seam/seam.h"

namespace {

long ResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - 1;  // the listing's own
}

void Write(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A 24-bit BMP with a gradient, so sizes vary and reductions happen.
std::vector<unsigned char> Bmp(int w, int h) {
    const int stride = (w * 3 + 3) & ~3;
    std::vector<unsigned char> f(54 + size_t(stride) * h, 0);
    auto put = [&](size_t at, unsigned v, int n) { for (int i = 0; i < n; ++i) f[at + i] = (v >> (8 * i)) & 0xFF; };
    f[0] = 'B';
    f[1] = 'M';
    put(2, unsigned(f.size()), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, unsigned(w), 4);
    put(22, unsigned(h), 4);
    put(26, 1, 2);
    put(28, 24, 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &f[54 + size_t(y) * stride + 3 * x];
            p[0] = (unsigned char)(x * 255 / w);
            p[1] = (unsigned char)(y * 255 / h);
            p[2] = 128;
        }
    return f;
}

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: soak FIXTURES_DIR [CONVERSIONS]\n");
        return 2;
    }
    const std::string fixtures = argv[1];
    const long conversions = argc > 2 ? std::atol(argv[2]) : 10000;
    char tmpl[] = "/tmp/tavrel-soak-XXXXXX";
    const std::string dir = mkdtemp(tmpl);

    std::vector<std::string> inputs;
    if (DIR* top = opendir(fixtures.c_str())) {
        while (dirent* d = readdir(top)) {
            if (d->d_name[0] == '.') continue;
            const std::string sub = fixtures + "/" + d->d_name;
            if (DIR* inner = opendir(sub.c_str())) {
                while (dirent* e = readdir(inner)) {
                    const std::string name = e->d_name;
                    if (name[0] == '.' || name.find(".txt") != std::string::npos) continue;
                    inputs.push_back(sub + "/" + name);
                }
                closedir(inner);
            }
        }
        closedir(top);
    }
    const std::pair<int, int> sizes[] = {{640, 480}, {1200, 300}, {90, 700}, {500, 500}, {37, 23}};
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
        const std::string p = dir + "/gen" + std::to_string(i) + ".bmp";
        Write(p, Bmp(sizes[i].first, sizes[i].second));
        inputs.push_back(p);
    }
    // Failing inputs: text, a cut picture, a missing file, a folder.
    Write(dir + "/text.png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'});
    std::vector<unsigned char> cut = Bmp(300, 200);
    cut.resize(40);
    Write(dir + "/cut.bmp", cut);
    for (const char* f : {"/text.png", "/cut.bmp", "/missing.jpg", ""}) inputs.push_back(dir + f);

    seam::RecordMessageBoxes(true);
    if (InitConvertSquareJpegImage() != 1) return 1;
    const char* counters[] = {"gdi.objects", "gdi.dcs", "gdiplus.images", "gdiplus.allocations", "ole.streams",
                              "heap.blocks"};
    long start[6];
    for (int i = 0; i < 6; ++i) start[i] = seam::Counter(counters[i]);
    const int fds = OpenDescriptors();

    long warm = 0, peak = 0, ok = 0, failed = 0, leaks = 0;
    const long warmup = conversions / 10;
    const auto t0 = std::chrono::steady_clock::now();
    for (long n = 0; n < conversions; ++n) {
        const std::string& in = inputs[size_t(n) % inputs.size()];
        const int side = (n % 3 == 0) ? 0 : int(100 + n % 400);
        if (ConvertSquareJpegImage(U16(in).c_str(), U16(dir + "/out.jpg").c_str(), side) == 1) ++ok;
        else ++failed;
        seam::Reset();
        seam::RecordMessageBoxes(true);
        for (int i = 0; i < 6; ++i)
            if (seam::Counter(counters[i]) != start[i]) {
                if (leaks++ < 10) std::fprintf(stderr, "after %s: %s is %ld, started at %ld\n", in.c_str(), counters[i],
                                                seam::Counter(counters[i]), start[i]);
                start[i] = seam::Counter(counters[i]);
            }
        if (OpenDescriptors() != fds && leaks++ < 10) std::fprintf(stderr, "after %s: descriptors left open\n", in.c_str());
        const long rss = ResidentKilobytes();
        if (n == warmup) warm = rss;
        if (n > warmup && rss > peak) peak = rss;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ExitConvertSquareJpegImage();
    const long end = ResidentKilobytes();
    std::printf("soak: %ld conversions (%ld converted, %ld refused) over %zu inputs in %.1f s\n", conversions, ok,
                failed, inputs.size(), seconds);
    std::printf("soak: resident after warm-up %ld KB, peak after %ld KB, growth %ld KB, at exit %ld KB\n", warm, peak,
                peak - warm, end);
    std::printf("soak: objects or descriptors not returned: %ld\n", leaks);
    const bool flat = peak - warm < 4 * 1024;
    std::printf("soak: %s\n", leaks == 0 && flat ? "PASS" : "FAIL");
    std::system(("rm -rf '" + dir + "'").c_str());
    return leaks == 0 && flat ? 0 : 1;
}
