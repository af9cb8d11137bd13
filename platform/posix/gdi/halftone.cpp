// The halftone reduction: an area average done as one vertical pass that
// folds the source rows an output row covers into one row of sums, then one
// horizontal pass over that row. Whole factors are summed exactly; other
// factors use 15-bit weights that sum exactly to one for every output, so a
// uniform area keeps its colour.
//
// Both kernels (portable and AVX2) do the same integer arithmetic, so they
// give identical pixels:
//   vertical:   v = sum_t floor(p_t * w_t / 256)   (sum w_t = 32768: v ~ 128 p)
//   horizontal: s = sum_k v_k * u_k                 (sum u_k = 32768: s ~ 2^22 p)
//   pixel = (s + 2^21) >> 22, or for a whole factor s / area rounded exactly.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/posix/gdi/gdi_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GDI_HAVE_AVX2_KERNELS 1
#else
#define GDI_HAVE_AVX2_KERNELS 0
#endif

namespace gdi {

namespace {

constexpr int kOne = 32768;  // the weights of one output sum to this

// The source span of each output in [o0, o1) along one axis.
struct Taps {
    std::vector<int32_t> first;    // first source index
    std::vector<int32_t> count;    // sources covered
    std::vector<uint16_t> weight;  // `width` per output, zero past `count`
    int width = 0;
};

// floor(n / d) for 0 <= n < 2^53: the rounded double quotient is off by at
// most one, which the remainder check puts right.
inline int64_t Quotient(int64_t n, int64_t d, int64_t* remainder) {
    int64_t q = int64_t(double(n) / double(d));
    int64_t r = n - q * d;
    if (r < 0) --q, r += d;
    if (r >= d) ++q, r -= d;
    *remainder = r;
    return q;
}

// Output o covers [o*S, (o+1)*S) in units where one source pixel is D long:
// its first and last sources are partly covered, the ones between wholly.
// `unit` > 0 (whole factor): every tap weighs `unit`. Otherwise coverage
// weights summing to kOne, the rounding spread by largest remainder; a lone
// tap is capped at `cap`. Widths are padded up to a multiple of `pad`.
Taps MakeTaps(int64_t S, int64_t D, int64_t o0, int64_t o1, int pad, int unit, int cap) {
    Taps t;
    const size_t n = size_t(o1 - o0);
    t.first.resize(n);
    t.count.resize(n);
    const int64_t qs = S / D, rs = S % D;
    int64_t first = (o0 * S) / D, r = (o0 * S) % D;  // r: where the output starts inside `first`
    int widest = 1;
    for (size_t i = 0; i < n; ++i) {
        const int64_t tail = r + rs;  // below 2 D
        const int64_t count = qs + (tail > 0) + (tail > D);
        t.first[i] = int32_t(first);
        t.count[i] = int32_t(count);
        widest = std::max(widest, int(count));
        first += qs;
        r += rs;
        if (r >= D) r -= D, ++first;
    }
    t.width = (widest + pad - 1) / pad * pad;
    t.weight.assign(n * size_t(t.width), 0);

    int64_t inner = 0;
    const int64_t innerWeight = Quotient(D * kOne, S, &inner);
    r = (o0 * S) % D;
    for (size_t i = 0; i < n; ++i) {
        uint16_t* w = &t.weight[i * size_t(t.width)];
        const int c = t.count[i];
        const int64_t start = r;
        r += rs;
        if (r >= D) r -= D;
        if (unit > 0) {
            std::fill(w, w + c, uint16_t(unit));
            continue;
        }
        if (c == 1) {
            w[0] = uint16_t(std::min(kOne, cap));
            continue;
        }
        int64_t remLeft, remRight;
        const int64_t left = Quotient((D - start) * kOne, S, &remLeft);
        const int64_t right = Quotient((start + S - int64_t(c - 1) * D) * kOne, S, &remRight);
        w[0] = uint16_t(left);
        w[c - 1] = uint16_t(right);
        for (int k = 1; k < c - 1; ++k) w[k] = uint16_t(innerWeight);
        int64_t deficit = kOne - left - right - int64_t(c - 2) * innerWeight;  // below c
        // Largest remainders first: the two edges and the block of inner taps.
        struct Group {
            int64_t remainder;
            int from, to;
        } groups[3] = {{remLeft, 0, 1}, {inner, 1, c - 1}, {remRight, c - 1, c}};
        const auto before = [](const Group& a, const Group& b) { return a.remainder > b.remainder; };
        if (before(groups[1], groups[0])) std::swap(groups[0], groups[1]);
        if (before(groups[2], groups[1])) std::swap(groups[1], groups[2]);
        if (before(groups[1], groups[0])) std::swap(groups[0], groups[1]);
        for (const Group& g : groups)
            for (int k = g.from; k < g.to && deficit > 0; ++k, --deficit) ++w[k];
    }
    return t;
}

// floor(p * w / 256), written as the high half of (p * 256) * w so that the
// compiler vectorises it with a 16-bit high multiply.
inline uint16_t Scaled(BYTE p, uint16_t w) { return uint16_t((uint32_t(uint16_t(p << 8)) * w) >> 16); }

// acc[e] (+)= sum over the group's taps of floor(row_t[e] * w_t / 256), e < n.
void VerticalPortable(const BYTE* const* rows, const uint16_t* w, int taps, size_t n, uint16_t* acc) {
    for (int t0 = 0; t0 < taps; t0 += 4) {
        const int group = std::min(4, taps - t0);
        const BYTE* const* r = rows + t0;
        const uint16_t* g = w + t0;
        if (t0 == 0) std::memset(acc, 0, n * sizeof(uint16_t));
        switch (group) {
            case 4:
                for (size_t e = 0; e < n; ++e)
                    acc[e] = uint16_t(acc[e] + Scaled(r[0][e], g[0]) + Scaled(r[1][e], g[1]) +
                                      Scaled(r[2][e], g[2]) + Scaled(r[3][e], g[3]));
                break;
            case 3:
                for (size_t e = 0; e < n; ++e)
                    acc[e] = uint16_t(acc[e] + Scaled(r[0][e], g[0]) + Scaled(r[1][e], g[1]) + Scaled(r[2][e], g[2]));
                break;
            case 2:
                for (size_t e = 0; e < n; ++e) acc[e] = uint16_t(acc[e] + Scaled(r[0][e], g[0]) + Scaled(r[1][e], g[1]));
                break;
            default:
                for (size_t e = 0; e < n; ++e) acc[e] = uint16_t(acc[e] + Scaled(r[0][e], g[0]));
        }
    }
}

// Division by a whole-factor area D, exact for sums below 256 * D when D < 2^20.
struct Divisor {
    uint64_t multiplier = 1;
    uint32_t half = 0;
    explicit Divisor(uint32_t d) : multiplier(((uint64_t(1) << 48) + d - 1) / d), half(d / 2) {}
    uint32_t operator()(int32_t sum) const { return uint32_t((uint64_t(uint32_t(sum) + half) * multiplier) >> 48); }
};

inline BYTE Finish(int32_t s, const Divisor* exact) {
    const uint32_t v = exact ? (*exact)(s) : uint32_t(s + (1 << 21)) >> 22;
    return BYTE(v > 255 ? 255 : v);
}

// One output row (into `line`, outBpp bytes a pixel) from the row of sums.
// Four lanes a tap (the fourth is spare for 3-byte pixels, read from the
// slack) so the compiler can keep a pixel in one vector register. W > 0:
// that many taps (the padded width), unrolled.
template <int C, int W>
void HorizontalPortable(const uint16_t* v, const Taps& tx, size_t n, BYTE* line, int outBpp, const Divisor* exact) {
    const int width = W > 0 ? W : tx.width;
    const int32_t* first = tx.first.data();
    const uint16_t* u = tx.weight.data();
    for (size_t i = 0; i < n; ++i, line += outBpp, u += width) {
        const uint16_t* p = v + size_t(first[i]) * C;
        int32_t s[4] = {0, 0, 0, 0};
        for (int k = 0; k < width; ++k, p += C)
            for (int c = 0; c < 4; ++c) s[c] += int32_t(p[c]) * int32_t(u[k]);
        for (int c = 0; c < 3; ++c) line[c] = Finish(s[c], exact);
        if (outBpp == 4) line[3] = 0;
    }
}

template <int C>
void HorizontalPortable(const uint16_t* v, const Taps& tx, size_t n, BYTE* line, int outBpp, const Divisor* exact) {
    switch (tx.width) {
        case 2: HorizontalPortable<C, 2>(v, tx, n, line, outBpp, exact); break;
        case 4: HorizontalPortable<C, 4>(v, tx, n, line, outBpp, exact); break;
        case 6: HorizontalPortable<C, 6>(v, tx, n, line, outBpp, exact); break;
        default: HorizontalPortable<C, 0>(v, tx, n, line, outBpp, exact);
    }
}

#if GDI_HAVE_AVX2_KERNELS

bool HaveAvx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// G taps in one sweep over 32-byte chunks. A chunk is taken as sixteen
// 16-bit lanes: shifting left by 8 leaves the even bytes as p * 256, masking
// leaves the odd ones so, and the high product with w is floor(p * w / 256);
// no shuffles in the inner loop. Between groups a chunk of sums is kept as
// its even then its odd half; the last group interleaves them back.
template <int G>
__attribute__((target("avx2"))) void VerticalGroupAvx2(const BYTE* const* rows, const uint16_t* w, bool add,
                                                       bool last, size_t n, uint16_t* acc) {
    __m256i weight[G];
    for (int t = 0; t < G; ++t) weight[t] = _mm256_set1_epi16(short(w[t]));
    const __m256i high = _mm256_set1_epi16(short(0xFF00));
    size_t e = 0;
    for (; e + 32 <= n; e += 32) {
        __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
        __m256i* at = reinterpret_cast<__m256i*>(acc + e);
        if (add) {
            even = _mm256_loadu_si256(at);
            odd = _mm256_loadu_si256(at + 1);
        }
        for (int t = 0; t < G; ++t) {
            const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[t] + e));
            even = _mm256_add_epi16(even, _mm256_mulhi_epu16(_mm256_slli_epi16(p, 8), weight[t]));
            odd = _mm256_add_epi16(odd, _mm256_mulhi_epu16(_mm256_and_si256(p, high), weight[t]));
        }
        if (last) {
            // Per 128-bit lane the unpacks give bytes 0-7 | 16-23 and 8-15 | 24-31.
            const __m256i a = _mm256_unpacklo_epi16(even, odd), b = _mm256_unpackhi_epi16(even, odd);
            even = _mm256_permute2x128_si256(a, b, 0x20);
            odd = _mm256_permute2x128_si256(a, b, 0x31);
        }
        _mm256_storeu_si256(at, even);
        _mm256_storeu_si256(at + 1, odd);
    }
    for (; e < n; ++e) {
        uint32_t sum = add ? acc[e] : 0;
        for (int t = 0; t < G; ++t) sum += Scaled(rows[t][e], w[t]);
        acc[e] = uint16_t(sum);
    }
}

void VerticalAvx2(const BYTE* const* rows, const uint16_t* w, int taps, size_t n, uint16_t* acc) {
    for (int t0 = 0; t0 < taps; t0 += 4) {
        const bool add = t0 > 0, last = t0 + 4 >= taps;
        switch (std::min(4, taps - t0)) {
            case 4: VerticalGroupAvx2<4>(rows + t0, w + t0, add, last, n, acc); break;
            case 3: VerticalGroupAvx2<3>(rows + t0, w + t0, add, last, n, acc); break;
            case 2: VerticalGroupAvx2<2>(rows + t0, w + t0, add, last, n, acc); break;
            default: VerticalGroupAvx2<1>(rows + t0, w + t0, add, last, n, acc);
        }
    }
}

// The horizontal weights laid out for the AVX2 pass: outputs in pairs, and
// for each pair of outputs and each pair of taps, eight 32-bit words: the
// first output's two 16-bit weights four times, then the second's.
struct PairedTaps {
    std::vector<int64_t> first;  // first sum of each output (tap * C), padded to a multiple of 4 outputs
    std::vector<int32_t> weight;
    int pairs = 0;
};

PairedTaps PairUp(const Taps& tx, int C) {
    PairedTaps pt;
    const size_t n = tx.first.size();
    const size_t padded = (n + 3) & ~size_t(3);
    pt.pairs = tx.width / 2;
    pt.first.resize(padded, int64_t(tx.first.back()) * C);
    for (size_t i = 0; i < n; ++i) pt.first[i] = int64_t(tx.first[i]) * C;
    pt.weight.assign(padded / 2 * size_t(pt.pairs) * 8, 0);  // padding outputs weigh nothing
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < pt.pairs; ++k) {
            const uint16_t* u = &tx.weight[i * size_t(tx.width) + size_t(2 * k)];
            const int32_t word = int32_t(uint32_t(u[0]) | uint32_t(u[1]) << 16);
            int32_t* to = &pt.weight[((i / 2) * size_t(pt.pairs) + size_t(k)) * 8 + (i % 2) * 4];
            std::fill(to, to + 4, word);
        }
    return pt;
}

// Two outputs per register, one in each 128-bit lane: each tap pair is a
// 16-byte load reshuffled into (tap0, tap1) pairs per channel for madd.
// P > 0: that many tap pairs, unrolled; P == 0: `pairs` of them.
template <int C, int P>
__attribute__((target("avx2"))) inline __m256i TwoOutputs(const uint16_t* a, const uint16_t* b, const __m256i* w,
                                                          int pairs, __m256i order) {
    __m256i s = _mm256_setzero_si256();
    const int count = P > 0 ? P : pairs;
    for (int k = 0; k < count; ++k, a += 2 * C, b += 2 * C) {
        const __m256i x = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
        s = _mm256_add_epi32(s, _mm256_madd_epi16(_mm256_shuffle_epi8(x, order), _mm256_loadu_si256(w + k)));
    }
    return s;
}

template <int C, int P>
__attribute__((target("avx2"))) void HorizontalAvx2(const uint16_t* v, const PairedTaps& pt, size_t n, BYTE* line,
                                                    int outBpp, const Divisor* exact) {
    const __m256i order = C == 3 ? _mm256_setr_epi8(0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1, 0, 1, 6, 7,
                                                    2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1)
                                 : _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9,
                                                    2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m256i round = _mm256_set1_epi32(1 << 21);
    const __m256i gather = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m128i squeeze = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m128i rgbOnly = _mm_set1_epi32(0x00FFFFFF);
    const int64_t* first = pt.first.data();
    const int pairs = pt.pairs;
    const __m256i* w = reinterpret_cast<const __m256i*>(pt.weight.data());
    for (size_t i = 0; i < n; i += 4, first += 4, w += 2 * pairs) {
        __m256i a = TwoOutputs<C, P>(v + first[0], v + first[1], w, pairs, order);
        __m256i b = TwoOutputs<C, P>(v + first[2], v + first[3], w + pairs, pairs, order);
        BYTE* out = line + i * size_t(outBpp);
        if (exact) {
            alignas(32) int32_t s[16];
            _mm256_store_si256(reinterpret_cast<__m256i*>(s), a);
            _mm256_store_si256(reinterpret_cast<__m256i*>(s + 8), b);
            for (int j = 0; j < 4; ++j, out += outBpp) {  // i, i+1, i+2, i+3 start at words 0, 4, 8, 12
                for (int c = 0; c < 3; ++c) out[c] = Finish(s[4 * j + c], exact);
                if (outBpp == 4) out[3] = 0;
            }
            continue;
        }
        a = _mm256_srai_epi32(_mm256_add_epi32(a, round), 22);
        b = _mm256_srai_epi32(_mm256_add_epi32(b, round), 22);
        // Lanes hold i | i+1 and i+2 | i+3; pack, then gather the four pixels in order.
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_setzero_si256());
        const __m128i four = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, gather));
        if (outBpp == 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_and_si128(four, rgbOnly));
        else
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(four, squeeze));
    }
}

template <int C>
void HorizontalAvx2(const uint16_t* v, const PairedTaps& pt, size_t n, BYTE* line, int outBpp, const Divisor* exact) {
    switch (pt.pairs) {
        case 1: HorizontalAvx2<C, 1>(v, pt, n, line, outBpp, exact); break;
        case 2: HorizontalAvx2<C, 2>(v, pt, n, line, outBpp, exact); break;
        case 3: HorizontalAvx2<C, 3>(v, pt, n, line, outBpp, exact); break;
        case 4: HorizontalAvx2<C, 4>(v, pt, n, line, outBpp, exact); break;
        default: HorizontalAvx2<C, 0>(v, pt, n, line, outBpp, exact);
    }
}

#endif  // GDI_HAVE_AVX2_KERNELS

// The taps of one stretch, clipped, and whether it divides exactly.
struct AreaPlan {
    Taps tx, ty;
    bool exact = false;
    uint32_t area = 1;   // with exact: the whole factor's pixels an output sums
    int32_t colLo = 0;   // the first source column summed
    size_t sums = 0;     // 16-bit sums a row: the columns the outputs cover, by channel
    size_t n = 0;        // outputs a row
};

AreaPlan PlanArea(const StretchJob& job, int C) {
    AreaPlan plan;
    const int64_t ox0 = job.clipX0 - job.dstX, ox1 = job.clipX1 - job.dstX;
    const int64_t oy0 = job.clipY0 - job.dstY, oy1 = job.clipY1 - job.dstY;
    // Whole factors are summed exactly: every tap weighs 1 across and 256 down
    // (floor(p * 256 / 256) = p), within the int16 range the horizontal step needs.
    const bool whole = job.srcW % job.dstW == 0 && job.srcH % job.dstH == 0;
    const int64_t fx = job.srcW / job.dstW, fy = job.srcH / job.dstH;
    plan.exact = whole && fy <= 128 && fx * fy < (int64_t(1) << 20);
    plan.area = uint32_t(plan.exact ? fx * fy : 1);
    plan.tx = MakeTaps(job.srcW, job.dstW, ox0, ox1, 2, plan.exact ? 1 : 0, 32767);
    plan.ty = MakeTaps(job.srcH, job.dstH, oy0, oy1, 1, plan.exact ? 256 : 0, kOne);
    // Only the columns the clipped outputs cover are summed.
    plan.colLo = plan.tx.first.front();
    const int32_t colHi = plan.tx.first.back() + plan.tx.count.back();
    for (int32_t& f : plan.tx.first) f -= plan.colLo;
    plan.sums = size_t(colHi - plan.colLo) * size_t(C);
    plan.n = plan.tx.first.size();
    return plan;
}

// Rows of one colour across the summed span (the bands around a picture
// centred on its square) need no sums: every sum of such rows is one value
// V, so output i is Finish(V * U_i), U_i its weights across, which is what
// the kernels compute for them, to the bit.
class UniformRows {
public:
    UniformRows(const AreaPlan& plan, int C, int outBpp, const Divisor* finish)
        : plan_(plan), C_(C), outBpp_(outBpp), finish_(finish), across_(plan.n) {
        const Taps& tx = plan.tx;
        for (size_t i = 0; i < plan.n; ++i) {
            int32_t u = 0;
            for (int k = 0; k < tx.width; ++k) u += tx.weight[i * size_t(tx.width) + size_t(k)];
            across_[i] = u;
            sameAcross_ = sameAcross_ && u == across_[0];
        }
    }

    // The output row into `line` from `taps` rows (the first at source row
    // y0) weighted `w`, when all are of one colour; else false.
    bool Line(const BYTE* const* rows, int taps, const uint16_t* w, int32_t y0, BYTE* line) {
        const BYTE* p = rows[0];
        for (int t = 0; t < taps; ++t)
            if (std::memcmp(rows[t], p, size_t(C_)) != 0 || !Uniform(y0 + t, rows[t])) return false;
        int32_t v[3];
        for (int c = 0; c < 3; ++c) {
            uint16_t a = 0;
            for (int t = 0; t < taps; ++t) a = uint16_t(a + Scaled(p[c], w[t]));
            v[c] = a;
        }
        const size_t run = sameAcross_ ? 1 : plan_.n;
        BYTE* out = line;
        for (size_t i = 0; i < run; ++i, out += outBpp_) {
            for (int c = 0; c < 3; ++c) out[c] = Finish(v[c] * across_[i], finish_);
            if (outBpp_ == 4) out[3] = 0;
        }
        // One pixel for all: double the filled stretch until the line is full.
        for (size_t filled = size_t(outBpp_), total = plan_.n * size_t(outBpp_); sameAcross_ && filled < total;
             filled *= 2)
            std::memcpy(line + filled, line, std::min(filled, total - filled));
        return true;
    }

private:
    // Neighbouring output rows share source rows: each is compared once.
    bool Uniform(int32_t y, const BYTE* r) {
        if (y != checkedRow_) {
            checkedRow_ = y;
            checkedUniform_ = std::memcmp(r, r + C_, plan_.sums - size_t(C_)) == 0;
        }
        return checkedUniform_;
    }

    const AreaPlan& plan_;
    const int C_, outBpp_;
    const Divisor* finish_;
    std::vector<int32_t> across_;
    bool sameAcross_ = true;
    int32_t checkedRow_ = -1;
    bool checkedUniform_ = false;
};

// One output row from its source rows: the vertical fold into `acc`, then
// the horizontal pass into `line`, by the fastest kernels the machine has.
class AreaKernels {
public:
    AreaKernels(const AreaPlan& plan, int C, int outBpp, const Divisor* finish, bool portableOnly)
        : plan_(plan), C_(C), outBpp_(outBpp), finish_(finish) {
#if GDI_HAVE_AVX2_KERNELS
        avx2_ = HaveAvx2() && !portableOnly;
        if (avx2_) paired_ = PairUp(plan.tx, C);
#else
        (void)portableOnly;
#endif
    }

    void Row(const BYTE** rows, const uint16_t* w, int taps, uint16_t* acc, BYTE* line) const {
#if GDI_HAVE_AVX2_KERNELS
        if (avx2_) {
            VerticalAvx2(rows, w, taps, plan_.sums, acc);
            if (C_ == 3)
                HorizontalAvx2<3>(acc, paired_, plan_.n, line, outBpp_, finish_);
            else
                HorizontalAvx2<4>(acc, paired_, plan_.n, line, outBpp_, finish_);
            return;
        }
#endif
        VerticalPortable(rows, w, taps, plan_.sums, acc);
        if (C_ == 3)
            HorizontalPortable<3>(acc, plan_.tx, plan_.n, line, outBpp_, finish_);
        else
            HorizontalPortable<4>(acc, plan_.tx, plan_.n, line, outBpp_, finish_);
    }

private:
    const AreaPlan& plan_;
    const int C_, outBpp_;
    const Divisor* finish_;
#if GDI_HAVE_AVX2_KERNELS
    bool avx2_ = false;
    PairedTaps paired_;
#endif
};

}  // namespace

void StretchArea(const PixelView& src, PixelView& dst, const StretchJob& job, const HalftoneOptions& options) {
    const int C = src.bpp, outBpp = dst.bpp;
    const AreaPlan plan = PlanArea(job, C);
    const Divisor divisor(plan.area);
    const Divisor* finish = plan.exact ? &divisor : nullptr;
    const AreaKernels kernels(plan, C, outBpp, finish, options.portableOnly);
    const bool uniformRows = options.uniformRows && plan.sums > size_t(C);
    std::optional<UniformRows> uniform;
    if (uniformRows) uniform.emplace(plan, C, outBpp, finish);

    // Zeroed slack past the sums and the line: padded taps, padding outputs
    // and 16-byte loads and stores reach into it.
    std::vector<uint16_t> acc(plan.sums + size_t(4 * C + 16), 0);
    std::vector<BYTE> line((plan.n + 4) * 4 + 16);
    std::vector<const BYTE*> rows(size_t(plan.ty.width));
    const auto sourceRow = [&](int32_t y) {
        return src.Row(job.srcY + y) + size_t(job.srcX + plan.colLo) * size_t(C);
    };

    const Taps& ty = plan.ty;
    for (size_t j = 0; j < ty.first.size(); ++j) {
        const int taps = ty.count[j];
        for (int t = 0; t < taps; ++t) rows[size_t(t)] = sourceRow(ty.first[j] + t);
        const uint16_t* w = &ty.weight[j * size_t(ty.width)];
        if (!(uniform && uniform->Line(rows.data(), taps, w, ty.first[j], line.data())))
            kernels.Row(rows.data(), w, taps, acc.data(), line.data());
        std::memcpy(dst.Row(job.clipY0 + int(j)) + size_t(job.clipX0) * size_t(outBpp), line.data(),
                    plan.n * size_t(outBpp));
    }
}

}  // namespace gdi
