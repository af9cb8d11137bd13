// 1,000 conversions in one process (the converter started once), and what a
// conversion costs beyond its decode and its encode:
//   overhead = (time per conversion - decode - encode) / (decode + encode)
// with decode = imaging::DecodePicture of the file's bytes and encode =
// imaging::EncodeJpeg of the 500 x 500 square, both measured here on the
// same picture. A plain libjpeg-turbo decode to BGR is shown beside them.
//
// Usage: throughput_bench [-n COUNT] [-s SIDE] [-o OUTDIR] [SRC]
//   SRC a picture (default bench/corpus/jpeg-1mp-1280x800.jpg) or a folder
//   whose files are converted in turn; outputs OUTDIR/NNNN.jpg (default a
//   new folder under /tmp, removed after).
// Prints "name = value" lines, then a PASS/FAIL line for the 20 % target.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>  // after <cstdio>: it needs FILE

#include "Tavrel.h"
#include "files.h"
#include "pipeline/converter.h"
#include "pipeline/steps.h"
#include "platform/posix/seam/seam.h"
#include "platform/posix/gdiplus/codecs/decoder.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::u16string U16(const std::string& s) {
    // Paths here are the corpus's and mkdtemp's: ASCII.
    return std::u16string(s.begin(), s.end());
}

// Median of `runs` timings of fn, in seconds.
template <class F>
double Median(int runs, F&& fn) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto a = Clock::now();
        fn();
        t.push_back(Seconds(a, Clock::now()));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

struct Quiet {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};
void QuietExit(j_common_ptr c) { std::longjmp(reinterpret_cast<Quiet*>(c->err)->jump, 1); }
void QuietMessage(j_common_ptr, int) {}

// What djpeg does for a baseline file, into memory: full size, ISLOW, BGR.
bool PlainDecode(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& pixels) {
    jpeg_decompress_struct c;
    Quiet err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = QuietExit;
    err.mgr.emit_message = QuietMessage;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&c);
        return false;
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&c);
    const size_t stride = size_t(c.output_width) * 3;
    pixels.resize(stride * c.output_height);
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = pixels.data() + stride * c.output_scanline;
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return true;
}

std::string DefaultSource() { return CorpusFile("jpeg-1mp-1280x800.jpg"); }

}  // namespace

int main(int argc, char** argv) {
    seam::FillNewPixels(-1);  // new pixels as the shipped library leaves them
    int count = 1000, side = 500;
    std::string outDir, source;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-n" && i + 1 < argc) count = std::atoi(argv[++i]);
        else if (a == "-s" && i + 1 < argc) side = std::atoi(argv[++i]);
        else if (a == "-o" && i + 1 < argc) outDir = argv[++i];
        else if (!a.empty() && a[0] != '-') source = a;
        else {
            std::fprintf(stderr, "usage: throughput_bench [-n COUNT] [-s SIDE] [-o OUTDIR] [SRC]\n");
            return 2;
        }
    }
    if (count < 1 || side < 1) return 2;
    if (source.empty()) source = DefaultSource();

    std::vector<std::string> files;
    struct stat st;
    if (stat(source.c_str(), &st) != 0) {
        std::fprintf(stderr, "throughput_bench: no %s (run bench/corpus.sh)\n", source.c_str());
        return 1;
    }
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(source.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') files.push_back(source + "/" + e->d_name);
            closedir(d);
        }
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(source);
    }
    if (files.empty()) return 1;

    bool removeOut = false;
    if (outDir.empty()) {
        char tmpl[] = "/tmp/throughput_bench.XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        outDir = tmpl;
        removeOut = true;
    } else {
        mkdir(outDir.c_str(), 0755);
    }

    if (!InitConvertSquareJpegImage()) {
        std::fprintf(stderr, "throughput_bench: the converter did not start\n");
        return 1;
    }
    std::vector<std::u16string> sources, dests;
    for (int i = 0; i < count; ++i) {
        sources.push_back(U16(files[size_t(i) % files.size()]));
        char name[32];
        std::snprintf(name, sizeof name, "/%04d.jpg", i);
        dests.push_back(U16(outDir + name));
    }
    // The square the encode is timed on: this picture's, made by the steps.
    const std::vector<uint8_t> bytes = ReadAll(files[0]);
    const bool isJpeg = imaging::SniffJpeg(bytes.data(), bytes.size());
    std::vector<uint8_t> square;
    ptrdiff_t stride = 0;
    uint32_t sw = 0, sh = 0;
    g_pConvert->m_nSquareSize = side;
    HBITMAP bitmap = LoadSourceBitmap(CString(U16(files[0]).c_str()));
    if (bitmap && MakeClone(bitmap) && MakeTemp() && MakeSquare()) {
        const NDib* sq = g_pConvert->m_pSquare;
        const BITMAPINFOHEADER& h = sq->m_pBMI->bmiHeader;
        stride = DibStride(h);
        sw = uint32_t(h.biWidth);
        sh = uint32_t(h.biHeight);
        square.assign(sq->m_pBits, sq->m_pBits + size_t(stride) * sh);
    }
    if (bitmap) DeleteObject(bitmap);
    ReleaseImages(g_pConvert);

    // A few first conversions warm the caches and the allocator.
    for (int i = 0; i < std::min(count, 10); ++i)
        ConvertSquareJpegImage(sources[size_t(i)].c_str(), dests[size_t(i)].c_str(), side);

    // Each conversion is followed by one timed decode and one timed encode
    // of the same picture, so that the machine's speed, which drifts from
    // second to second on a shared host, weighs on all three alike.
    std::vector<double> conversions, decodes, plains, encodes;
    size_t encodedBytes = 0;
    int failed = 0;
    double total = 0;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!ConvertSquareJpegImage(sources[size_t(i)].c_str(), dests[size_t(i)].c_str(), side)) ++failed;
        const double t = Seconds(start, Clock::now());
        total += t;
        conversions.push_back(t);
        decodes.push_back(Median(1, [&] {
            imaging::Picture p;
            imaging::DecodePicture(bytes.data(), bytes.size(), p);
        }));
        if (isJpeg && i % 4 == 0) {
            std::vector<uint8_t> pixels;
            plains.push_back(Median(1, [&] { PlainDecode(bytes, pixels); }));
        }
        if (!square.empty()) {
            std::vector<uint8_t> out;
            encodes.push_back(Median(1, [&] {
                imaging::EncodeJpeg(square.data() + size_t(stride) * (sh - 1), -stride, sw, sh, 90, out);
            }));
            encodedBytes = out.size();
        }
    }
    ExitConvertSquareJpegImage();
    auto median = [](std::vector<double> v) {
        if (v.empty()) return -1.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double perConversion = median(conversions);
    const double decode = median(decodes);
    const double plain = median(plains);
    const double encode = median(encodes);

    if (removeOut) {
        for (const std::u16string& d : dests) unlink(std::string(d.begin(), d.end()).c_str());
        rmdir(outDir.c_str());
    }

    std::printf("source = %s%s\n", files[0].c_str(), files.size() > 1 ? " (and the rest of its folder)" : "");
    std::printf("conversions = %d\n", count);
    std::printf("failed = %d\n", failed);
    std::printf("seconds = %.3f\n", total);
    std::printf("files_per_second = %.1f\n", count / total);
    std::printf("ms_per_conversion = %.3f\n", perConversion * 1e3);  // median
    std::printf("ms_decode = %.3f\n", decode * 1e3);
    if (plain >= 0) std::printf("ms_plain_libjpeg_decode = %.3f\n", plain * 1e3);
    std::printf("ms_encode = %.3f\n", encode * 1e3);
    std::printf("encoded_bytes = %zu\n", encodedBytes);
    if (encode < 0 || failed) {
        std::printf("FAIL throughput: %d conversions failed or the square could not be made\n", failed);
        return 1;
    }
    const double overhead = (perConversion - decode - encode) / (decode + encode) * 100;
    std::printf("overhead_percent = %.1f\n", overhead);
    if (plain >= 0)
        std::printf("overhead_vs_plain_libjpeg_percent = %.1f\n",
                    (perConversion - plain - encode) / (plain + encode) * 100);
    std::printf("%s throughput overhead beyond decode+encode %.1f %% (target < 20 %%)\n",
                overhead < 20 ? "PASS" : "FAIL", overhead);
    return 0;
}
