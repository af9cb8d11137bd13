// The registry's side of the decoder contract, through loaders made up for
// it: what it does before a loader runs, with what a loader throws, and with
// the rows a loader did not reach.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/posix/gdiplus/codecs/decoder.h"

using namespace imaging;

namespace {

const uint8_t kBytes[] = {'o', 'k', 0, 0};

bool StartsOk(const uint8_t* data, size_t size) { return size >= 2 && data[0] == 'o' && data[1] == 'k'; }
bool Absent() { return false; }

int calls = 0;

DecodeResult CountedHeader(const uint8_t*, size_t, Header& out) {
    ++calls;
    out.width = 9;
    return DecodeResult::Ok;
}
DecodeResult Counted(const uint8_t*, size_t, Picture&) {
    ++calls;
    return DecodeResult::Invalid;
}

// A 3 x 4 picture of 0x11 bytes, cut after `rows` rows.
template <PixelLayout Layout, uint32_t Rows, DecodeResult Result>
DecodeResult Cut(const uint8_t*, size_t, Picture& out) {
    if (!out.Allocate(3, 4, Layout)) return DecodeResult::OutOfMemory;
    std::memset(out.pixels.data(), 0x11, out.pixels.size());
    out.rowsDecoded = Rows;
    return Result;
}

// Rows 1 and 3 of 4 reached, as by an interlaced pass, over a blanked picture.
DecodeResult Interlaced(const uint8_t*, size_t, Picture& out) {
    if (!out.Allocate(3, 4, PixelLayout::Bgr24)) return DecodeResult::OutOfMemory;
    out.BlankAll();
    std::memset(out.Row(1), 0x11, 9);
    std::memset(out.Row(3), 0x11, 9);
    out.rowsDecoded = 2;
    return DecodeResult::Truncated;
}

DecodeResult ThrowsBadAlloc(const uint8_t* data, size_t size, Picture& out) {
    Cut<PixelLayout::Bgr24, 4, DecodeResult::Ok>(data, size, out);
    throw std::bad_alloc();
}
DecodeResult ThrowsOther(const uint8_t* data, size_t size, Picture& out) {
    Cut<PixelLayout::Bgr24, 4, DecodeResult::Ok>(data, size, out);
    throw std::runtime_error("damage");
}
DecodeResult HeaderThrowsBadAlloc(const uint8_t*, size_t, Header&) { throw std::bad_alloc(); }
DecodeResult HeaderThrowsOther(const uint8_t*, size_t, Header& out) {
    out.width = 5;
    throw std::runtime_error("damage");
}
DecodeResult HeaderRefused(const uint8_t*, size_t, Header& out) {
    out.width = 7;
    out.height = 7;
    return DecodeResult::TooLarge;
}

void ExpectEmpty(const Picture& p) {
    EXPECT_EQ(p.pixels.data(), nullptr);
    EXPECT_EQ(p.width, 0u);
    EXPECT_EQ(p.height, 0u);
    EXPECT_EQ(p.rowsDecoded, 0u);
}

bool RowIs(const Picture& p, uint32_t y, uint8_t value) {
    for (size_t i = 0; i < size_t(p.width) * p.BytesPerPixel(); ++i)
        if (p.Row(y)[i] != value) return false;
    return true;
}

TEST(Registry, SignatureAndLibraryAreCheckedBeforeTheLoaderRuns) {
    const Loader sniffed = {StartsOk, nullptr, CountedHeader, Counted};
    const Loader absent = {StartsOk, Absent, CountedHeader, Counted};
    const Loader unsniffed = {nullptr, nullptr, CountedHeader, Counted};
    const uint8_t other[] = {'n', 'o'};
    Picture p;
    Header h;
    calls = 0;
    EXPECT_EQ(RunDecode(sniffed, other, sizeof other, p), DecodeResult::Invalid);
    EXPECT_EQ(RunReadHeader(sniffed, other, sizeof other, h), DecodeResult::Invalid);
    EXPECT_EQ(RunDecode(absent, kBytes, sizeof kBytes, p), DecodeResult::Invalid);
    EXPECT_EQ(RunReadHeader(absent, kBytes, sizeof kBytes, h), DecodeResult::Invalid);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(h.width, 0u);
    EXPECT_EQ(RunReadHeader(unsniffed, other, sizeof other, h), DecodeResult::Ok);
    EXPECT_EQ(h.width, 9u);
    EXPECT_EQ(RunDecode(unsniffed, other, sizeof other, p), DecodeResult::Invalid);
    EXPECT_EQ(calls, 2);
}

TEST(Registry, OutputIsEmptiedBeforeAndAfterAFailure) {
    const Loader good = {StartsOk, nullptr, CountedHeader, Cut<PixelLayout::Bgr24, 4, DecodeResult::Ok>};
    const Loader fails = {StartsOk, nullptr, HeaderRefused, Cut<PixelLayout::Bgr24, 4, DecodeResult::TooLarge>};
    Picture p;
    ASSERT_EQ(RunDecode(good, kBytes, sizeof kBytes, p), DecodeResult::Ok);
    ASSERT_NE(p.pixels.data(), nullptr);
    EXPECT_EQ(RunDecode(fails, kBytes, sizeof kBytes, p), DecodeResult::TooLarge);
    ExpectEmpty(p);
    Header h;
    h.orientation = 6;
    EXPECT_EQ(RunReadHeader(fails, kBytes, sizeof kBytes, h), DecodeResult::TooLarge);
    EXPECT_EQ(h.width, 0u);
    EXPECT_EQ(h.height, 0u);
    EXPECT_EQ(h.orientation, 1);
}

TEST(Registry, BadAllocIsOutOfMemoryAndAnyOtherExceptionIsInvalid) {
    const Loader badAlloc = {StartsOk, nullptr, HeaderThrowsBadAlloc, ThrowsBadAlloc};
    const Loader other = {StartsOk, nullptr, HeaderThrowsOther, ThrowsOther};
    Picture p;
    EXPECT_EQ(RunDecode(badAlloc, kBytes, sizeof kBytes, p), DecodeResult::OutOfMemory);
    ExpectEmpty(p);
    EXPECT_EQ(RunDecode(other, kBytes, sizeof kBytes, p), DecodeResult::Invalid);
    ExpectEmpty(p);
    Header h;
    EXPECT_EQ(RunReadHeader(badAlloc, kBytes, sizeof kBytes, h), DecodeResult::OutOfMemory);
    EXPECT_EQ(RunReadHeader(other, kBytes, sizeof kBytes, h), DecodeResult::Invalid);
    EXPECT_EQ(h.width, 0u);
}

TEST(Registry, RowsBelowTheDecodedOnesAreBlanked) {
    const Loader opaque = {StartsOk, nullptr, CountedHeader, Cut<PixelLayout::Bgr24, 1, DecodeResult::Truncated>};
    const Loader alpha = {StartsOk, nullptr, CountedHeader, Cut<PixelLayout::Bgra32, 3, DecodeResult::Truncated>};
    const Loader whole = {StartsOk, nullptr, CountedHeader, Cut<PixelLayout::Bgr24, 4, DecodeResult::Ok>};
    Picture p;
    ASSERT_EQ(RunDecode(opaque, kBytes, sizeof kBytes, p), DecodeResult::Truncated);
    EXPECT_TRUE(RowIs(p, 0, 0x11));
    for (uint32_t y = 1; y < 4; ++y) EXPECT_TRUE(RowIs(p, y, 0xFF)) << y;  // white
    ASSERT_EQ(RunDecode(alpha, kBytes, sizeof kBytes, p), DecodeResult::Truncated);
    for (uint32_t y = 0; y < 3; ++y) EXPECT_TRUE(RowIs(p, y, 0x11)) << y;
    EXPECT_TRUE(RowIs(p, 3, 0x00));  // transparent
    ASSERT_EQ(RunDecode(whole, kBytes, sizeof kBytes, p), DecodeResult::Ok);
    for (uint32_t y = 0; y < 4; ++y) EXPECT_TRUE(RowIs(p, y, 0x11)) << y;
}

TEST(Registry, APictureBlankedByItsDecoderKeepsRowsPastTheCount) {
    const Loader interlaced = {StartsOk, nullptr, CountedHeader, Interlaced};
    Picture p;
    ASSERT_EQ(RunDecode(interlaced, kBytes, sizeof kBytes, p), DecodeResult::Truncated);
    EXPECT_TRUE(RowIs(p, 0, 0xFF));
    EXPECT_TRUE(RowIs(p, 1, 0x11));
    EXPECT_TRUE(RowIs(p, 2, 0xFF));
    EXPECT_TRUE(RowIs(p, 3, 0x11));  // below rowsDecoded, and kept
}

}  // namespace
