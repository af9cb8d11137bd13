#include <gtest/gtest.h>

#include <thread>

#include "Tavrel.h"
#include "platform/posix/seam/seam.h"
#include "support.h"

using namespace testing_support;

namespace {

// Overlapping calls from a host that ignores the one-caller rule wait for
// each other instead of sharing the converter mid-conversion.
TEST(OverlappingCalls, EightThreadsConvertAtOnce) {
    seam::Reset();
    seam::RecordMessageBoxes(true);
    ASSERT_EQ(InitConvertSquareJpegImage(), 1);
    TempDir dir;
    constexpr int kThreads = 8, kEach = 6;
    for (int t = 0; t < kThreads; ++t) {
        const Rgb colour{uint8_t(30 * t), uint8_t(255 - 30 * t), 90};
        WriteFile(dir.File("in" + std::to_string(t) + ".bmp"),
                  MakeBmp24(60 + 10 * t, 40, [&](int, int) { return colour; }));
    }
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::u16string in = U16(dir.File("in" + std::to_string(t) + ".bmp"));
                const std::u16string out = U16(dir.File("out" + std::to_string(t) + "-" + std::to_string(i) + ".jpg"));
                // Every thread passes the same side, so a kept side cannot change the result.
                if (ConvertSquareJpegImage(in.c_str(), out.c_str(), 120) != 1) ++failures[t];
            }
        });
    for (auto& th : threads) th.join();
    ExitConvertSquareJpegImage();
    EXPECT_TRUE(seam::MessageBoxes().empty());
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        const Rgb colour{uint8_t(30 * t), uint8_t(255 - 30 * t), 90};
        for (int i = 0; i < kEach; ++i) {
            Decoded d;
            ASSERT_TRUE(DecodeFile(dir.File("out" + std::to_string(t) + "-" + std::to_string(i) + ".jpg"), d));
            ASSERT_EQ(d.width, 120);
            // Each output holds its own thread's picture, centred, white above and below.
            EXPECT_LE(Distance(d.At(60, 60), colour), 10) << t << "/" << i;
            EXPECT_LE(Distance(d.At(60, 5), Rgb{255, 255, 255}), 10) << t << "/" << i;
        }
    }
    seam::Reset();
}

}  // namespace
