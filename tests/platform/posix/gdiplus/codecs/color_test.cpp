// Embedded colour profiles: pixels end up as lcms2 itself converts them,
// and anything it cannot use leaves them alone.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/posix/seam/seam.h"
#include "profiles.h"
#include "support.h"

using namespace imaging;
using testing_support::WideRgbProfile;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Save(cmsHPROFILE p) { return testing_support::SavedProfile(p); }


// An RGB profile built on a grid instead of a matrix, with a colour twist
// of its own.
cmsInt32Number TwistSampler(const cmsUInt16Number in[], cmsUInt16Number out[], void*) {
    double r = in[0] / 65535.0, g = in[1] / 65535.0, b = in[2] / 65535.0;
    cmsCIELab lab;
    lab.L = 100 * (0.3 * r + 0.55 * g + 0.15 * b);
    lab.a = 90 * (g - r) + 20 * b;
    lab.b = 70 * (b - g) - 10 * r;
    cmsFloat2LabEncoded(out, &lab);
    return TRUE;
}

Bytes GridRgbProfile() {
    return testing_support::GridProfile(cmsSigDisplayClass, cmsSigRgbData, 3, 17, TwistSampler);
}

Bytes LinearGreyProfile() {
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), linear);
    cmsFreeToneCurve(linear);
    return Save(p);
}

Picture Filled(uint32_t w, uint32_t h, PixelLayout layout, bool grey = false) {
    Picture p;
    EXPECT_TRUE(p.Allocate(w, h, layout));
    std::mt19937 rng(11);
    for (size_t i = 0; i < p.stride * h; ++i) p.pixels.data()[i] = uint8_t(rng());  // padding too
    const int bpp = p.BytesPerPixel();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = p.Row(y) + size_t(x) * bpp;
            if (grey) px[1] = px[2] = px[0];
        }
    if (!grey) {  // a few saturated primaries among the noise
        const uint8_t red[3] = {0, 0, 255}, green[3] = {0, 255, 0};
        std::memcpy(p.Row(0), red, 3);
        std::memcpy(p.Row(0) + bpp, green, 3);
    }
    return p;
}

Bytes Copy(const Picture& p) { return Bytes(p.pixels.data(), p.pixels.data() + p.stride * p.height); }

int MaxDifference(const Bytes& a, const Bytes& b) {
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// lcms2 on its own, row by row, as the reference.
Bytes Reference(const Picture& p, const Bytes& profile, cmsUInt32Number inFormat, cmsUInt32Number outFormat,
                cmsUInt32Number flags) {
    Bytes out = Copy(p);
    cmsHPROFILE in = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(in, inFormat, srgb, outFormat, INTENT_PERCEPTUAL, flags);
    EXPECT_NE(t, nullptr);
    for (uint32_t y = 0; y < p.height; ++y) {
        Bytes row(out.begin() + y * p.stride, out.begin() + y * p.stride + p.width * p.BytesPerPixel());
        cmsDoTransform(t, row.data(), out.data() + y * p.stride, p.width);
    }
    cmsDeleteTransform(t);
    cmsCloseProfile(in);
    cmsCloseProfile(srgb);
    return out;
}

}  // namespace

TEST(ColorProfile, RgbProfilesConvertAsLcmsSays) {
    // Matrix profiles take a shorter road than lcms2's own pixel loop and
    // may differ from it by rounding; grid profiles go through lcms2.
    struct Case {
        const char* name;
        Bytes profile;
        PixelLayout layout;
        cmsUInt32Number format, flags;
        int tolerance;
    } cases[] = {
        {"matrix Bgr24", WideRgbProfile(), PixelLayout::Bgr24, TYPE_BGR_8, 0, 1},
        {"matrix Bgra32", WideRgbProfile(), PixelLayout::Bgra32, TYPE_BGRA_8, cmsFLAGS_COPY_ALPHA, 1},
        {"grid Bgr24", GridRgbProfile(), PixelLayout::Bgr24, TYPE_BGR_8, 0, 0},
        {"grid Bgra32", GridRgbProfile(), PixelLayout::Bgra32, TYPE_BGRA_8, cmsFLAGS_COPY_ALPHA, 0},
    };
    for (const Case& c : cases) {
        Picture p = Filled(37, 19, c.layout);  // odd width: padded rows
        Bytes before = Copy(p);
        Bytes want = Reference(p, c.profile, c.format, c.format, c.flags);
        p.iccProfile = c.profile;
        ApplyColorProfile(p);
        EXPECT_TRUE(p.iccProfile.empty()) << c.name;
        Bytes got = Copy(p);
        EXPECT_LE(MaxDifference(got, want), c.tolerance) << c.name;
        size_t same = 0;
        for (size_t i = 0; i < got.size(); ++i) same += got[i] == want[i];
        EXPECT_GT(double(same) / double(got.size()), 0.95) << c.name;
        EXPECT_GT(MaxDifference(got, before), 30) << c.name << ": the profile should move saturated colours";
        // Alpha and the row padding stay as they were.
        const int bpp = p.BytesPerPixel();
        for (uint32_t y = 0; y < p.height; ++y) {
            for (size_t i = size_t(p.width) * bpp; i < p.stride; ++i)
                ASSERT_EQ(got[y * p.stride + i], before[y * p.stride + i]) << c.name << ": padding, row " << y;
            for (uint32_t x = 0; bpp == 4 && x < p.width; ++x)
                ASSERT_EQ(got[y * p.stride + x * 4 + 3], before[y * p.stride + x * 4 + 3]) << c.name << ": alpha";
        }
    }
}

TEST(ColorProfile, GreyProfileOnGreyPixels) {
    Bytes profile = LinearGreyProfile();
    for (PixelLayout layout : {PixelLayout::Bgr24, PixelLayout::Bgra32}) {
        Picture p = Filled(16, 9, layout, /*grey=*/true);
        p.Row(1)[0] = p.Row(1)[1] = p.Row(1)[2] = 128;
        Bytes before = Copy(p);
        p.iccProfile = profile;
        ApplyColorProfile(p);
        EXPECT_TRUE(p.iccProfile.empty());

        cmsHPROFILE in = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_GRAY_8, srgb, TYPE_BGR_8, INTENT_PERCEPTUAL, 0);
        ASSERT_NE(t, nullptr);
        const int bpp = p.BytesPerPixel();
        for (uint32_t y = 0; y < p.height; ++y)
            for (uint32_t x = 0; x < p.width; ++x) {
                uint8_t grey = before[y * p.stride + x * bpp], want[3];
                cmsDoTransform(t, &grey, want, 1);
                const uint8_t* got = p.Row(y) + size_t(x) * bpp;
                ASSERT_EQ(std::memcmp(got, want, 3), 0) << x << "," << y;
                if (bpp == 4) {
                    ASSERT_EQ(got[3], before[y * p.stride + x * bpp + 3]);
                }
            }
        cmsDeleteTransform(t);
        cmsCloseProfile(in);
        cmsCloseProfile(srgb);
        // Linear 50 % is sRGB 188.
        EXPECT_NEAR(p.Row(1)[0], 188, 1);
    }
}

TEST(ColorProfile, UnusableProfilesLeaveThePixels) {
    Bytes rgb = WideRgbProfile();
    Bytes noise(3000);
    std::mt19937 rng(2);
    for (uint8_t& v : noise) v = uint8_t(rng());
    Bytes cut(rgb.begin(), rgb.begin() + rgb.size() / 2);
    Bytes damagedTags = rgb;
    for (size_t i = 132; i < damagedTags.size(); i += 7) damagedTags[i] ^= 0x5A;
    Bytes labProfile = Save(cmsCreateLab4Profile(nullptr));
    Bytes link = Save(cmsCreateInkLimitingDeviceLink(cmsSigCmykData, 250));
    // A CMYK profile for RGB pixels is a mismatch, not a conversion.
    cmsHPROFILE cmyk = cmsCreateProfilePlaceholder(nullptr);
    cmsSetDeviceClass(cmyk, cmsSigOutputClass);
    cmsSetColorSpace(cmyk, cmsSigCmykData);
    cmsSetPCS(cmyk, cmsSigLabData);
    Bytes cmykProfile = Save(cmyk);
    struct Case {
        const char* name;
        Bytes profile;
        bool greyPixels;
    } cases[] = {
        {"empty", {}, false},
        {"noise", noise, false},
        {"cut in half", cut, false},
        {"damaged tags", damagedTags, false},
        {"Lab space", labProfile, false},
        {"device link", link, false},
        {"CMYK space", cmykProfile, false},
        {"grey profile on colour pixels", LinearGreyProfile(), false},
    };
    for (const Case& c : cases) {
        Picture p = Filled(21, 8, PixelLayout::Bgr24, c.greyPixels);
        Bytes before = Copy(p);
        p.iccProfile = c.profile;
        ApplyColorProfile(p);
        EXPECT_TRUE(p.iccProfile.empty()) << c.name;
        EXPECT_EQ(Copy(p), before) << c.name;
    }
}

TEST(ColorProfile, SrgbProfileChangesNothing) {
    Bytes srgb = Save(cmsCreate_sRGBProfile());
    Picture p = Filled(64, 16, PixelLayout::Bgra32);
    Bytes before = Copy(p);
    p.iccProfile = srgb;
    ApplyColorProfile(p);
    EXPECT_LE(MaxDifference(Copy(p), before), 1);
}

namespace {

// A profile under another description, saved as the version given (2 writes
// the description as text, 4 as localized Unicode).
Bytes Described(cmsHPROFILE p, const char* description, double version) {
    cmsSetProfileVersion(p, version);
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", description);
    cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
    return Save(p);
}

Bytes WideRgbDescribed(const char* description, double version) {
    Bytes wide = WideRgbProfile();
    return Described(cmsOpenProfileFromMem(wide.data(), cmsUInt32Number(wide.size())), description, version);
}

}  // namespace

// Without lcms2 a profile that may change the colours cannot be applied, and
// a picture in wrong colours is worse than none: only sRGB passes, untouched.
TEST(ColorProfile, WithoutLcmsOnlySrgbProfilesPass) {
    struct Case {
        const char* name;
        Bytes profile;
        bool passes;
    } cases[] = {
        {"no profile", {}, true},
        {"lcms2's own sRGB", Save(cmsCreate_sRGBProfile()), true},
        {"IEC sRGB, version 2", Described(cmsCreate_sRGBProfile(), "sRGB IEC61966-2.1", 2.1), true},
        {"IEC sRGB, version 4", Described(cmsCreate_sRGBProfile(), "sRGB IEC61966-2-1 black scaled", 4.3), true},
        {"wide gamut", WideRgbProfile(), false},
        {"wide gamut named like sRGB but not as sRGB is", WideRgbDescribed("sRGB IEC61966-2.1 (edited)", 2.1), false},
        {"grid", GridRgbProfile(), false},
        {"grey", LinearGreyProfile(), false},
        {"noise", Bytes(600, 0x5A), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seam::Reset();
        seam::Fail("dlopen lcms2", seam::kEveryCall);
        Picture p = Filled(9, 4, PixelLayout::Bgr24);
        const Bytes before = Copy(p);
        p.iccProfile = c.profile;
        EXPECT_EQ(ApplyColorProfile(p), c.passes);
        EXPECT_EQ(Copy(p), before);
        if (!c.profile.empty()) {
            EXPECT_GT(seam::CallCount("dlopen lcms2"), 0);
        }
        seam::Reset();
    }
    // The same profiles with lcms2 there are all applied or passed over.
    for (const Case& c : cases) {
        Picture p = Filled(9, 4, PixelLayout::Bgr24);
        p.iccProfile = c.profile;
        EXPECT_TRUE(ApplyColorProfile(p)) << c.name;
    }
}
