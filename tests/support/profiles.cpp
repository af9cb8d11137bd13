#include "profiles.h"

#include <gtest/gtest.h>

namespace testing_support {

std::vector<uint8_t> SavedProfile(cmsHPROFILE p) {
    cmsUInt32Number size = 0;
    EXPECT_TRUE(cmsSaveProfileToMem(p, nullptr, &size));
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(cmsSaveProfileToMem(p, out.data(), &size));
    cmsCloseProfile(p);
    return out;
}

std::vector<uint8_t> MatrixRgbProfile(const Primaries& c, double gamma) {
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    cmsCIExyYTRIPLE primaries = {{c.rx, c.ry, 1}, {c.gx, c.gy, 1}, {c.bx, c.by, 1}};
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return SavedProfile(p);
}

std::vector<uint8_t> GridProfile(cmsProfileClassSignature deviceClass, cmsColorSpaceSignature space, int inputs,
                                 int points, cmsSAMPLER16 sampler) {
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, deviceClass);
    cmsSetColorSpace(p, space);
    cmsSetPCS(p, cmsSigLabData);
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, cmsUInt32Number(inputs), 3);
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, cmsUInt32Number(points), cmsUInt32Number(inputs), 3, nullptr);
    cmsStageSampleCLut16bit(clut, sampler, nullptr, 0);
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, cmsUInt32Number(inputs), nullptr));
    cmsPipelineInsertStage(lut, cmsAT_END, clut);
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(p, cmsSigAToB0Tag, lut);
    cmsPipelineFree(lut);
    return SavedProfile(p);
}

}  // namespace testing_support
