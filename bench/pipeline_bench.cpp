// Each stage of one conversion, on the 24-megapixel JPEG and on the 5K PNG
// with alpha, run as the driver runs it (the steps on g_pConvert, the
// converter started once), then the whole conversion through the exports.
// A table of milliseconds per stage follows Google Benchmark's own output.
//
// Pictures: --jpeg=FILE / --png=FILE, else $TAVREL_BENCH_JPEG /
// $TAVREL_BENCH_PNG, else bench/corpus/... (from the working folder or the
// source tree above the binary). Outputs go to $TAVREL_BENCH_OUT (default /tmp).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Tavrel.h"
#include "files.h"
#include "codec/bridge.h"
#include "pipeline/converter.h"
#include "pipeline/steps.h"
#include "platform/posix/seam/seam.h"
#include "platform/posix/gdiplus/codecs/decoder.h"

namespace {

std::u16string U16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) cp = c & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        i += size_t(extra) + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

bool Exists(const std::string& p) { return access(p.c_str(), R_OK) == 0; }

// The default picture: $ENV when set, else the corpus file.
std::string DefaultPath(const char* env, const std::string& name) {
    if (const char* v = std::getenv(env); v && *v) return v;
    return CorpusFile(name);
}

std::string OutDir() {
    const char* v = std::getenv("TAVREL_BENCH_OUT");
    return v && *v ? v : "/tmp";
}

struct Input {
    std::string label;  // "jpeg24" or "png5k"
    std::string path;
};

// Runs the steps up to (not including) `upTo` once, leaving their results
// in g_pConvert, so that a stage is measured on what the previous ones made.
enum Stage { kRead, kDecode, kClone, kCanvas, kSquare, kEncode };
bool Prepare(const Input& in, Stage upTo, benchmark::State& state) {
    ReleaseImages(g_pConvert);
    g_pConvert->m_nSquareSize = 500;
    if (upTo <= kClone) return true;
    HBITMAP bitmap = LoadSourceBitmap(CString(U16(in.path).c_str()));
    const bool ok = bitmap && MakeClone(bitmap) && (upTo <= kCanvas || MakeTemp()) && (upTo <= kSquare || MakeSquare());
    if (bitmap) DeleteObject(bitmap);
    if (!ok) state.SkipWithError(("cannot prepare " + in.path).c_str());
    return ok;
}

void BM_Read(benchmark::State& state, const Input& in) {
    const CString path(U16(in.path).c_str());
    CFileStatus status;
    if (!CFile::GetStatus(path, status)) {
        state.SkipWithError(("no file " + in.path).c_str());
        return;
    }
    for (auto _ : state) {
        // As LoadSourceBitmap reads: status, a new buffer, one Read.
        CFile::GetStatus(path, status);
        const UINT size = UINT(status.m_size);
        std::unique_ptr<BYTE[]> buffer(new BYTE[size ? size : 1]);
        CFile file;
        UINT count = 0;
        if (file.Open(path, CFile::modeRead | CFile::typeBinary, nullptr)) {
            count = file.Read(buffer.get(), size);
            file.Close();
        }
        if (count != size) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(status.m_size));
}

void BM_Fread(benchmark::State& state, const Input& in) {
    for (auto _ : state) {
        FILE* f = std::fopen(in.path.c_str(), "rb");
        if (!f) {
            state.SkipWithError("no file");
            break;
        }
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        std::unique_ptr<BYTE[]> buffer(new BYTE[size_t(size > 0 ? size : 1)]);
        if (std::fread(buffer.get(), 1, size_t(size), f) != size_t(size)) state.SkipWithError("short read");
        std::fclose(f);
        benchmark::DoNotOptimize(buffer.get());
    }
}

// The decoder alone, without the stream and the bitmap over white.
void BM_DecodePicture(benchmark::State& state, const Input& in) {
    const std::vector<BYTE> bytes = ReadAll(in.path);
    for (auto _ : state) {
        imaging::Picture picture;
        if (!imaging::Usable(imaging::DecodePicture(bytes.data(), bytes.size(), picture)))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(picture.pixels.data());
    }
}

void BM_Decode(benchmark::State& state, const Input& in) {
    const std::vector<BYTE> bytes = ReadAll(in.path);
    for (auto _ : state) {
        HBITMAP bitmap = DecodeImageBytes(bytes.data(), UINT(bytes.size()));
        if (!bitmap) state.SkipWithError("DecodeImageBytes failed");
        else DeleteObject(bitmap);
    }
}

void BM_Clone(benchmark::State& state, const Input& in) {
    if (!Prepare(in, kClone, state)) return;
    const std::vector<BYTE> bytes = ReadAll(in.path);
    HBITMAP bitmap = DecodeImageBytes(bytes.data(), UINT(bytes.size()));
    if (!bitmap) {
        state.SkipWithError("DecodeImageBytes failed");
        return;
    }
    for (auto _ : state)
        if (!MakeClone(bitmap)) state.SkipWithError("MakeClone failed");
    DeleteObject(bitmap);
    ReleaseImages(g_pConvert);
}

void BM_Canvas(benchmark::State& state, const Input& in) {
    if (!Prepare(in, kCanvas, state)) return;
    for (auto _ : state)
        if (!MakeTemp()) state.SkipWithError("MakeTemp failed");
    ReleaseImages(g_pConvert);
}

void BM_Square(benchmark::State& state, const Input& in) {
    if (!Prepare(in, kSquare, state)) return;
    for (auto _ : state)
        if (!MakeSquare()) state.SkipWithError("MakeSquare failed");
    ReleaseImages(g_pConvert);
}

void BM_Encode(benchmark::State& state, const Input& in) {
    if (!Prepare(in, kEncode, state)) return;
    const NDib* square = g_pConvert->m_pSquare;
    UINT size = 0;
    for (auto _ : state) {
        EncodedJpeg jpeg;
        if (!EncodeDibToJpeg(square->m_pBMI, square->m_pBits, 90, jpeg)) state.SkipWithError("EncodeDibToJpeg failed");
        size = jpeg.size();
    }
    state.counters["bytes"] = double(size);
    ReleaseImages(g_pConvert);
}

// SaveSquare as the driver calls it: encode and write.
void BM_Save(benchmark::State& state, const Input& in) {
    if (!Prepare(in, kEncode, state)) return;
    const CString dest(U16(OutDir() + "/pipeline_bench-" + in.label + ".jpg").c_str());
    for (auto _ : state)
        if (!SaveSquare(dest)) state.SkipWithError("SaveSquare failed");
    ReleaseImages(g_pConvert);
}

void BM_Whole(benchmark::State& state, const Input& in) {
    ReleaseImages(g_pConvert);
    const std::u16string src = U16(in.path);
    const std::u16string dst = U16(OutDir() + "/pipeline_bench-" + in.label + ".jpg");
    for (auto _ : state)
        if (!ConvertSquareJpegImage(src.c_str(), dst.c_str(), 500)) state.SkipWithError("conversion failed");
}

// Keeps Google Benchmark's console output and remembers the time per
// iteration of every run (the median when repetitions are asked for).
class Collector : public benchmark::ConsoleReporter {
public:
    Collector() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.function_name;
            const double ms = r.GetAdjustedRealTime() *
                              (r.time_unit == benchmark::kMillisecond ? 1.0
                               : r.time_unit == benchmark::kMicrosecond ? 1e-3
                               : r.time_unit == benchmark::kNanosecond ? 1e-6 : 1e3);
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") median_[name] = ms;
            } else {
                plain_[name] = ms;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double Ms(const std::string& name) const {
        if (auto it = median_.find(name); it != median_.end()) return it->second;
        if (auto it = plain_.find(name); it != plain_.end()) return it->second;
        return -1;
    }

private:
    std::map<std::string, double> median_, plain_;
};

struct StageRow {
    const char* stage;
    const char* what;
    void (*fn)(benchmark::State&, const Input&);
    bool inSum;  // part of the sum the whole conversion is compared with
};

const StageRow kStages[] = {
    {"read", "CFile status + new buffer + Read", BM_Read, true},
    {"fread", "fread of the file (for comparison)", BM_Fread, false},
    {"decode_core", "imaging::DecodePicture alone", BM_DecodePicture, false},
    {"decode", "DecodeImageBytes (stream, decode, bitmap over white)", BM_Decode, true},
    {"clone", "MakeClone (NDib::CopyFromBitmap, GetDIBits)", BM_Clone, true},
    {"canvas", "MakeTemp (white fill + paste)", BM_Canvas, true},
    {"square", "MakeSquare (reduction to 500)", BM_Square, true},
    {"encode", "EncodeDibToJpeg of the 500 square, q90", BM_Encode, true},
    {"save", "SaveSquare (encode + write)", BM_Save, false},
    {"whole", "ConvertSquareJpegImage through the exports", BM_Whole, false},
};

}  // namespace

int main(int argc, char** argv) {
    seam::FillNewPixels(-1);  // new pixels as the shipped library leaves them
    std::vector<Input> inputs = {
        {"jpeg24", DefaultPath("TAVREL_BENCH_JPEG", "jpeg-24mp-6000x4000.jpg")},
        {"png5k", DefaultPath("TAVREL_BENCH_PNG", "png-alpha-5120x2880.png")},
    };
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--jpeg=", 7) == 0) inputs[0].path = argv[i] + 7;
        else if (std::strncmp(argv[i], "--png=", 6) == 0) inputs[1].path = argv[i] + 6;
        else rest.push_back(argv[i]);
    }
    int rc = int(rest.size());
    benchmark::Initialize(&rc, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rc, rest.data())) return 2;

    for (const Input& in : inputs)
        if (!Exists(in.path)) {
            std::fprintf(stderr, "pipeline_bench: no picture %s (run bench/corpus.sh)\n", in.path.c_str());
            return 1;
        }
    if (!InitConvertSquareJpegImage()) {
        std::fprintf(stderr, "pipeline_bench: the converter did not start\n");
        return 1;
    }
    for (const Input& in : inputs)
        for (const StageRow& s : kStages)
            benchmark::RegisterBenchmark((in.label + "/" + s.stage).c_str(), s.fn, in)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(1.0);

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    std::printf("\nms per stage (wall time, %s)\n", "median of repetitions when asked for, else mean");
    std::printf("%-12s %-56s", "stage", "what");
    for (const Input& in : inputs) std::printf(" %10s", in.label.c_str());
    std::printf("\n");
    for (const StageRow& s : kStages) {
        std::printf("%-12s %-56s", s.stage, s.what);
        for (const Input& in : inputs) {
            const double ms = collector.Ms(in.label + "/" + s.stage);
            if (ms < 0) std::printf(" %10s", "-");
            else std::printf(" %10.2f", ms);
        }
        std::printf("\n");
    }
    std::printf("%-12s %-56s", "sum", "read+decode+clone+canvas+square+encode");
    for (const Input& in : inputs) {
        double sum = 0;
        bool all = true;
        for (const StageRow& s : kStages)
            if (s.inSum) {
                const double ms = collector.Ms(in.label + "/" + s.stage);
                if (ms < 0) all = false;
                sum += ms;
            }
        if (all) std::printf(" %10.2f", sum);
        else std::printf(" %10s", "-");
    }
    std::printf("\n");
    for (const Input& in : inputs) std::printf("%s: %s\n", in.label.c_str(), in.path.c_str());

    ExitConvertSquareJpegImage();
    benchmark::Shutdown();
    return 0;
}
