// The progress display is given its times, so what it says at any moment of
// a run is checked here without a clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "progress.h"

using tavrel_cli::Display;
using tavrel_cli::Tally;

namespace {

// What the display says of the time left ("" for nothing), of 100 files
// in a run that started at 0.
std::string TimeLeft(double now, const Tally& tally) {
    const Display display(Display::Mode::Lines, 100, 0);
    const std::string status = display.Status(now, tally);
    const size_t left = status.find(" left");
    if (left == std::string::npos) return "";
    const size_t from = status.rfind("  ", left);
    return status.substr(from + 2, left - from - 2);
}

}  // namespace

// The first seconds and files of a run (workers starting, the largest files
// first) give no estimate; after both, one from the files converted so far.
TEST(Progress, TheTimeLeftIsShownOnceTheRateIsSteady) {
    const struct {
        const char* name;
        double now;
        Tally tally;
        const char* left;
    } cases[] = {
        {"nothing done", 10, {0, 0, 0, 0}, ""},
        {"half done in the first second", 1, {50, 0, 0, 0}, ""},
        {"just short of three seconds", 2.99, {50, 0, 0, 0}, ""},
        {"three seconds, 4 % done", 3, {4, 0, 0, 0}, ""},
        {"three seconds, 5 % done", 3, {5, 0, 0, 0}, "0:57"},
        {"half done in ten seconds", 10, {50, 0, 0, 0}, "0:10"},
        {"failures are files worked on", 10, {50, 0, 0, 25}, "0:10"},
        {"over an hour left", 200, {5, 0, 0, 0}, "1:03:20"},
        // Files that needed no conversion (skipped, no pictures) say nothing
        // of the rate: 3 of the 50 to convert is 6 %, at 0.3 files/s.
        {"skips alone", 10, {40, 30, 10, 0}, ""},
        {"2 of 50 to convert", 10, {52, 40, 10, 0}, ""},
        {"3 of 50 to convert", 10, {53, 40, 10, 0}, "2:37"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TimeLeft(c.now, c.tally), c.left);
    }
}

TEST(Progress, ALineSaysEveryCount) {
    const Display display(Display::Mode::Lines, 100, 0);
    EXPECT_EQ(display.Status(10, {60, 7, 3, 2}), "60/100  5.0 files/s  0:08 left  7 skipped  2 failed  3 not pictures");
    EXPECT_EQ(display.Status(10, {60, 7, 1, 2}), "60/100  5.2 files/s  0:08 left  7 skipped  2 failed  1 not a picture");
    EXPECT_EQ(display.Status(1, {2, 0, 0, 0}), "2/100  2.0 files/s  0 skipped  0 failed");
}

// A log gets a line every few seconds, of the times it is given.
TEST(Progress, LinesComeAtTheirTicks) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    Display display(Display::Mode::Lines, 10, 100, fds[1]);
    EXPECT_EQ(display.NextTick(), 105);
    display.Tick(104, {1, 0, 0, 0});  // too early: nothing
    display.Tick(105, {5, 0, 0, 0});
    EXPECT_EQ(display.NextTick(), 110);
    display.Tick(106, {6, 0, 0, 0});
    char buffer[256];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, size_t(n)), "tavrel: 5/10  1.0 files/s  0:05 left  0 skipped  0 failed\n");
    close(fds[0]);
    close(fds[1]);
}
