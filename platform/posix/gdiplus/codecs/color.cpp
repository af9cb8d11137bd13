// Embedded colour profiles: the decoded pixels are converted to sRGB in place
// with lcms2. A profile that cannot be read or does not fit the pixels leaves
// them untouched; the profile is dropped either way.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "platform/posix/gdiplus/codecs/bytes.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/posix/gdiplus/codecs/lcms.h"

namespace imaging {

namespace {

// Only reached once Cms() has loaded.
const CmsApi& Lib() { return *Cms(); }

// The device classes whose profiles describe pixels.
bool UsableClass(const ColorTransform& t) {
    const cmsUInt32Number c = t.DeviceClass();
    return c == cmsSigInputClass || c == cmsSigDisplayClass || c == cmsSigOutputClass || c == cmsSigColorSpaceClass;
}

// A profile that maps a grid of colours onto themselves (within rounding) is
// sRGB in all but name; most camera files carry one, and skipping it saves a
// pass over every pixel.
template <typename Convert>
bool IsIdentity(Convert convert, int bpp) {
    constexpr int kSteps = 9;  // 0, 32, ..., 255 on each axis
    constexpr int kCount = kSteps * kSteps * kSteps;
    uint8_t in[kCount * 4], out[kCount * 4];
    int n = 0;
    for (int r = 0; r < kSteps; ++r)
        for (int g = 0; g < kSteps; ++g)
            for (int b = 0; b < kSteps; ++b, ++n) {
                uint8_t* p = in + n * bpp;
                p[0] = uint8_t(b == kSteps - 1 ? 255 : b * 32);
                p[1] = uint8_t(g == kSteps - 1 ? 255 : g * 32);
                p[2] = uint8_t(r == kSteps - 1 ? 255 : r * 32);
                if (bpp == 4) p[3] = 255;
            }
    convert(in, out, kCount);
    for (int i = 0; i < kCount * bpp; ++i)
        if (std::abs(int(in[i]) - int(out[i])) > 1) return false;
    return true;
}

// Matrix-shaper RGB profiles (Adobe RGB, Display P3, ...) are most of what
// photographs carry. Their conversion to sRGB is three curves, a matrix and
// three inverse curves, which run several times faster here than through
// lcms2's general pixel loop; lcms2 still supplies every number.
class MatrixShaper {
public:
    bool Build(cmsHPROFILE source, cmsHPROFILE srgb) {
        // A LUT-based conversion would take precedence in lcms2.
        static const cmsTagSignature kLuts[] = {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag,
                                                cmsSigDToB0Tag, cmsSigDToB1Tag, cmsSigDToB2Tag};
        if (!Lib().IsMatrixShaper(source) || !Lib().IsMatrixShaper(srgb)) return false;
        for (cmsTagSignature t : kLuts)
            if (Lib().IsTag(source, t)) return false;
        double in[3][3], out[3][3], outInverse[3][3];
        if (!Colorants(source, in) || !Colorants(srgb, out) || !Invert(out, outInverse)) return false;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                for (int k = 0; k < 3; ++k) v += outInverse[r][k] * in[k][c];
                if (!(std::fabs(v) < 1e6)) return false;  // nonsense colorants (or NaN)
                matrix_[r][c] = float(v);
            }
        static const cmsTagSignature kCurves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
        for (int c = 0; c < 3; ++c) {
            auto* curve = static_cast<cmsToneCurve*>(Lib().ReadTag(source, kCurves[c]));
            if (!curve) return false;
            for (int i = 0; i < 256; ++i) {
                float v = Lib().EvalToneCurveFloat(curve, float(i) / 255.0f);
                linear_[c][i] = v > 0 ? (v < 1 ? v : 1) : 0;  // also turns NaN into 0
            }
        }
        // sRGB has one curve for all three channels.
        auto* srgbCurve = static_cast<cmsToneCurve*>(Lib().ReadTag(srgb, cmsSigRedTRCTag));
        cmsToneCurve* inverse = srgbCurve ? Lib().ReverseToneCurve(srgbCurve) : nullptr;
        if (!inverse) return false;
        for (int i = 0; i <= kSteps; ++i) {
            float v = Lib().EvalToneCurveFloat(inverse, float(i) / float(kSteps)) * 255.0f + 0.5f;
            encode_[i] = uint8_t(v <= 0 ? 0 : v >= 255 ? 255 : v);
        }
        Lib().FreeToneCurve(inverse);
        return true;
    }

    // B, G, R first in each pixel of `bpp` bytes; anything after stays.
    // In blocks: the table look-ups stay scalar, the matrix in between
    // vectorises.
    void Convert(const uint8_t* in, uint8_t* out, size_t pixels, int bpp) const {
        constexpr size_t kBlock = 64;
        alignas(64) float r[kBlock], g[kBlock], b[kBlock];
        alignas(64) int32_t ri[kBlock], gi[kBlock], bi[kBlock];
        for (size_t start = 0; start < pixels; start += kBlock) {
            const size_t n = std::min(kBlock, pixels - start);
            const uint8_t* s = in + start * bpp;
            for (size_t i = 0; i < n; ++i, s += bpp) {
                r[i] = linear_[0][s[2]];
                g[i] = linear_[1][s[1]];
                b[i] = linear_[2][s[0]];
            }
            const float scale = float(kSteps);
            for (size_t i = 0; i < n; ++i) {
                float R = (matrix_[0][0] * r[i] + matrix_[0][1] * g[i] + matrix_[0][2] * b[i]) * scale + 0.5f;
                float G = (matrix_[1][0] * r[i] + matrix_[1][1] * g[i] + matrix_[1][2] * b[i]) * scale + 0.5f;
                float B = (matrix_[2][0] * r[i] + matrix_[2][1] * g[i] + matrix_[2][2] * b[i]) * scale + 0.5f;
                // Clamped before the conversion, which then cannot overflow.
                ri[i] = int32_t(std::min(std::max(R, 0.0f), scale));
                gi[i] = int32_t(std::min(std::max(G, 0.0f), scale));
                bi[i] = int32_t(std::min(std::max(B, 0.0f), scale));
            }
            uint8_t* d = out + start * bpp;
            for (size_t i = 0; i < n; ++i, d += bpp) {
                d[2] = encode_[ri[i]];
                d[1] = encode_[gi[i]];
                d[0] = encode_[bi[i]];
            }
        }
    }

private:
    static constexpr int kSteps = 16384;

    // Columns are the red, green and blue colorants (XYZ, D50).
    static bool Colorants(cmsHPROFILE p, double m[3][3]) {
        static const cmsTagSignature kTags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                                 cmsSigBlueColorantTag};
        for (int c = 0; c < 3; ++c) {
            auto* xyz = static_cast<cmsCIEXYZ*>(Lib().ReadTag(p, kTags[c]));
            if (!xyz) return false;
            m[0][c] = xyz->X;
            m[1][c] = xyz->Y;
            m[2][c] = xyz->Z;
        }
        return true;
    }
    static bool Invert(const double m[3][3], double inv[3][3]) {
        double a = m[1][1] * m[2][2] - m[1][2] * m[2][1];
        double b = m[1][2] * m[2][0] - m[1][0] * m[2][2];
        double c = m[1][0] * m[2][1] - m[1][1] * m[2][0];
        double det = m[0][0] * a + m[0][1] * b + m[0][2] * c;
        if (!(std::fabs(det) > 1e-9)) return false;
        inv[0][0] = a / det;
        inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
        inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
        inv[1][0] = b / det;
        inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
        inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
        inv[2][0] = c / det;
        inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
        inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
        return true;
    }

    float linear_[3][256];
    float matrix_[3][3];
    uint8_t encode_[kSteps + 1];
};

// Grey pixels through a grey profile: one table of 256 entries, applied only
// when every pixel really is grey (a grey profile says nothing about colour).
void ApplyGrey(ColorTransform& lcms, Picture& p) {
    const int bpp = p.BytesPerPixel();
    for (uint32_t y = 0; y < p.height; ++y) {
        const uint8_t* row = p.Row(y);
        for (uint32_t x = 0; x < p.width; ++x, row += bpp)
            if (row[0] != row[1] || row[1] != row[2]) return;
    }
    cmsHTRANSFORM t = lcms.Create(TYPE_GRAY_8, TYPE_BGR_8, 0);
    if (!t) return;
    uint8_t grey[256], bgr[256 * 3];
    for (int i = 0; i < 256; ++i) grey[i] = uint8_t(i);
    Lib().DoTransform(t, grey, bgr, 256);
    for (uint32_t y = 0; y < p.height; ++y) {
        uint8_t* row = p.Row(y);
        for (uint32_t x = 0; x < p.width; ++x, row += bpp) std::memcpy(row, bgr + row[0] * 3, 3);
    }
}

}  // namespace

namespace {

// The description tag's text as ASCII: a version 2 textDescriptionType, or
// the first record of a version 4 multiLocalizedUnicodeType (UTF-16, kept
// only when every character is ASCII). Empty when absent or unreadable.
std::string Description(const uint8_t* p, size_t size) {
    if (size < 132) return {};
    const uint32_t count = Be32(p + 128);
    if (count > (size - 132) / 12) return {};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = p + 132 + 12 * size_t(i);
        if (Be32(e) != 0x64657363) continue;  // 'desc'
        const uint64_t at = Be32(e + 4), len = Be32(e + 8);
        if (at > size || len > size - at || len < 12) return {};
        const uint8_t* t = p + at;
        if (std::memcmp(t, "desc", 4) == 0) {
            const uint64_t n = Be32(t + 8);
            if (n == 0 || n > len - 12) return {};
            std::string text(reinterpret_cast<const char*>(t + 12), size_t(n));
            while (!text.empty() && text.back() == 0) text.pop_back();
            return text;
        }
        if (std::memcmp(t, "mluc", 4) == 0 && len >= 28 && Be32(t + 8) >= 1 && Be32(t + 12) == 12) {
            const uint64_t n = Be32(t + 20), off = Be32(t + 24);
            if (off > len || n > len - off || n % 2) return {};
            std::string text;
            for (uint64_t k = 0; k < n; k += 2) {
                const unsigned c = unsigned(t[off + k]) << 8 | t[off + k + 1];
                if (c == 0) break;
                if (c > 0x7E) return {};
                text.push_back(char(c));
            }
            return text;
        }
        return {};
    }
    return {};
}

}  // namespace

bool IsSrgbProfile(const uint8_t* profile, size_t size) {
    // What sRGB profiles in the wild call themselves: the IEC profile and its
    // v4 variants, and the short names cameras, browsers and editors embed.
    static const char* const kNames[] = {
        "sRGB IEC61966-2.1", "sRGB IEC61966-2-1", "sRGB IEC61966-2-1 black scaled",
        "sRGB IEC61966-2-1 no black scaling", "sRGB", "sRGB built-in", "sRGB v4 ICC preference perceptual intent beta",
    };
    if (!profile || size < 132) return false;
    if (Be32(profile + 16) != 0x52474220 || Be32(profile + 12) != 0x6D6E7472) return false;  // 'RGB ', 'mntr'
    const std::string text = Description(profile, size);
    for (const char* name : kNames)
        if (text == name) return true;
    return false;
}

bool ApplyColorProfile(Picture& picture) {
    std::vector<uint8_t> profile;
    profile.swap(picture.iccProfile);
    if (profile.empty() || profile.size() > limits::kMaxMetadataBytes || !picture.pixels.data() || picture.width == 0 ||
        picture.height == 0)
        return true;
    // Without lcms2 only a profile that is sRGB already may be passed over.
    if (!Cms()) return IsSrgbProfile(profile.data(), profile.size());
    ColorTransform lcms;
    if (!lcms.Open(profile.data(), profile.size()) || !UsableClass(lcms)) return true;
    const cmsUInt32Number space = lcms.Space();
    if (space == cmsSigGrayData) {
        ApplyGrey(lcms, picture);
        return true;
    }
    if (space != cmsSigRgbData) return true;
    const int bpp = picture.BytesPerPixel();
    uint8_t* pixels = picture.pixels.data();
    auto shaper = std::unique_ptr<MatrixShaper>(new (std::nothrow) MatrixShaper());
    if (shaper && shaper->Build(lcms.Source(), lcms.Srgb())) {
        auto convert = [&](const uint8_t* in, uint8_t* out, size_t n) { shaper->Convert(in, out, n, bpp); };
        if (IsIdentity(convert, bpp)) return true;
        for (uint32_t y = 0; y < picture.height; ++y) convert(picture.Row(y), picture.Row(y), picture.width);
        return true;
    }
    // In place is safe: input and output pixels have the same size. The alpha
    // byte is left where it is.
    cmsHTRANSFORM t = bpp == 4 ? lcms.Create(TYPE_BGRA_8, TYPE_BGRA_8, cmsFLAGS_COPY_ALPHA)
                               : lcms.Create(TYPE_BGR_8, TYPE_BGR_8, 0);
    if (!t) return true;
    auto convert = [&](const uint8_t* in, uint8_t* out, size_t n) {
        Lib().DoTransform(t, in, out, cmsUInt32Number(n));
    };
    if (IsIdentity(convert, bpp)) return true;
    Lib().DoTransformLineStride(t, pixels, pixels, picture.width, picture.height,
                                cmsUInt32Number(picture.stride), cmsUInt32Number(picture.stride), 0, 0);
    return true;
}

}  // namespace imaging
