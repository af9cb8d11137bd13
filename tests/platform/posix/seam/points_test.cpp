#include <gtest/gtest.h>

#include "platform/posix/seam/seam.h"

namespace {

class Points : public ::testing::Test {
protected:
    void SetUp() override { seam::Reset(); }
    void TearDown() override { seam::Reset(); }
};

// The calls a point's call makes from now on, true where it fails.
std::vector<bool> Next(const char* call, int n) {
    std::vector<bool> failed;
    for (int i = 0; i < n; ++i) failed.push_back(seam::ShouldFail(call));
    return failed;
}

TEST_F(Points, PlatformCallFailsItsNextCall) {
    EXPECT_FALSE(seam::ShouldFail("GetDC"));
    seam::Fail("GetDC");
    EXPECT_EQ(Next("GetDC", 3), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(seam::CallCount("GetDC"), 4);
}

TEST_F(Points, NamedPointFailsItsCallAtItsPlaceCountedFromFail) {
    EXPECT_FALSE(seam::ShouldFail("CreateDIBSection"));  // made before: not counted
    seam::Fail("square section");
    EXPECT_EQ(Next("CreateDIBSection", 5), (std::vector<bool>{false, false, false, true, false}));
    seam::Fail("clone pixel read");
    EXPECT_EQ(Next("GetDIBits", 3), (std::vector<bool>{false, true, false}));
}

TEST_F(Points, TimesFailsCallsInARowOrEveryOne) {
    seam::Fail("canvas section", 2);
    EXPECT_EQ(Next("CreateDIBSection", 5), (std::vector<bool>{false, false, true, true, false}));
    seam::Fail("HeapAlloc", seam::kEveryCall);
    EXPECT_EQ(Next("HeapAlloc", 4), (std::vector<bool>(4, true)));
    seam::Reset();
    EXPECT_FALSE(seam::ShouldFail("HeapAlloc"));
}

using PointsDeathTest = Points;

TEST_F(PointsDeathTest, UnlistedNamesAbortWithTheName) {
    EXPECT_DEATH(seam::Fail("canvas sections"),
                 "failure point \"canvas sections\" is not listed in platform/posix/seam/points.def");
    EXPECT_DEATH(seam::Fail("createdibsection"), "failure point \"createdibsection\" is not listed");
    EXPECT_DEATH(seam::ShouldFail("square section"), "platform call \"square section\" is not listed");
    EXPECT_DEATH(seam::CallCount("CFile::Opne"), "platform call \"CFile::Opne\" is not listed");
}

}  // namespace
