// Batch mode's progress on standard error: a bar redrawn in place on a
// terminal, or a plain line every few seconds for logs.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <limits>
#include <string>

#include "batch.h"

namespace tavrel_cli {

// No deadline, no tick to wait for.
constexpr double kNever = std::numeric_limits<double>::infinity();

// All of TEXT on standard error, or as much as a reader still takes.
void WriteErr(const std::string& text);

// How far a run has got: the files done with in any way, and of those the
// ones that needed no conversion and the ones that failed.
struct Tally {
    size_t done = 0, skipped = 0, notPictures = 0, failed = 0;
};

class Display {
public:
    enum class Mode { None, Bar, Lines };

    // The bar on a terminal; the lines when asked for elsewhere; else nothing.
    static Mode ModeFor(BatchOptions::Progress progress);

    // Times are seconds on one clock, `start` the run's; the display keeps
    // no clock of its own. It writes to `fd`.
    Display(Mode mode, size_t total, double start, int fd = STDERR_FILENO)
        : mode_(mode), total_(total), start_(start), last_(start), fd_(fd) {}

    // A line of its own (a failure, a forwarded message), above the bar.
    void Line(const std::string& text);

    // When the next Tick would show something (kNever when nothing is shown).
    double NextTick() const;

    void Tick(double now, const Tally& tally);

    // Takes the bar off the screen, to be drawn again at the next tick.
    void Clear();

    // What the bar or a line says at `now`: done/total, the rate, the time
    // left once the rate can be trusted, skipped and failed files.
    std::string Status(double now, const Tally& tally) const;

private:
    void Write(const std::string& text) const;

    Mode mode_;
    size_t total_;
    double start_;
    double last_;
    int fd_;
    bool shown_ = false;
};

}  // namespace tavrel_cli
