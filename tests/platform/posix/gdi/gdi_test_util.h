// Small helpers for the graphics-interface tests: header blocks, sections
// that delete themselves, and a fixture that checks nothing is left alive.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/gdi/wingdi.h"
#include "platform/posix/seam/seam.h"

namespace gdi_test {

// A header block: the 40-byte header, then masks or a colour table.
struct Info {
    std::vector<uint8_t> bytes;

    Info(LONG width, LONG height, WORD bits, DWORD compression = BI_RGB) : bytes(sizeof(BITMAPINFOHEADER)) {
        BITMAPINFOHEADER& h = header();
        h.biSize = sizeof(BITMAPINFOHEADER);
        h.biWidth = width;
        h.biHeight = height;
        h.biPlanes = 1;
        h.biBitCount = bits;
        h.biCompression = compression;
    }
    BITMAPINFOHEADER& header() { return *reinterpret_cast<BITMAPINFOHEADER*>(bytes.data()); }
    BITMAPINFO* get() { return reinterpret_cast<BITMAPINFO*>(bytes.data()); }
    Info& Masks(DWORD r, DWORD g, DWORD b) {
        const DWORD m[3] = {r, g, b};
        Append(m, sizeof(m));
        return *this;
    }
    Info& Colors(const std::vector<RGBQUAD>& table) {
        Append(table.data(), table.size() * sizeof(RGBQUAD));
        return *this;
    }

private:
    void Append(const void* p, size_t n) {
        const auto* from = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), from, from + n);
    }
};

inline int Stride(int bits, int width) { return ((bits * width + 31) >> 3) & ~3; }

// A DIB section deleted at the end of the scope.
struct Dib {
    HBITMAP handle = nullptr;
    BYTE* bits = nullptr;
    explicit Dib(Info& info) {
        void* p = nullptr;
        handle = CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, &p, nullptr, 0);
        bits = static_cast<BYTE*>(p);
    }
    Dib(LONG width, LONG height, WORD bpp = 24) {
        Info info(width, height, bpp);
        void* p = nullptr;
        handle = CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, &p, nullptr, 0);
        bits = static_cast<BYTE*>(p);
    }
    ~Dib() {
        if (handle) DeleteObject(handle);
    }
    Dib(const Dib&) = delete;
    Dib& operator=(const Dib&) = delete;
};

// Resets the seam and checks that every bitmap, palette and DC a test made is gone.
class GdiTest : public ::testing::Test {
protected:
    void SetUp() override {
        seam::Reset();
        objects_ = seam::Counter("gdi.objects");
        dcs_ = seam::Counter("gdi.dcs");
    }
    void TearDown() override {
        EXPECT_EQ(seam::Counter("gdi.objects"), objects_) << "bitmaps or palettes left alive";
        EXPECT_EQ(seam::Counter("gdi.dcs"), dcs_) << "device contexts left alive";
    }

private:
    long objects_ = 0, dcs_ = 0;
};

}  // namespace gdi_test
