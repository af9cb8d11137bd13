// Batch mode's progress on standard error: a bar redrawn in place on a
// terminal, or a plain line every few seconds for logs.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "batch.h"

namespace tavrel_cli {

// No deadline, no tick to wait for.
constexpr double kNever = std::numeric_limits<double>::infinity();

// All of TEXT on standard error, or as much as a reader still takes.
void WriteErr(const std::string& text);

class Display {
public:
    enum class Mode { None, Bar, Lines };

    // The bar on a terminal; the lines when asked for elsewhere; else nothing.
    static Mode ModeFor(BatchOptions::Progress progress);

    Display(Mode mode, size_t total, double start) : mode_(mode), total_(total), start_(start), last_(start) {}

    // A line of its own (a failure, a forwarded message), above the bar.
    void Line(const std::string& text);

    // When the next Tick would show something (kNever when nothing is shown).
    double NextTick() const;

    void Tick(double now, size_t done, size_t skipped, size_t failed);

    // Takes the bar off the screen, to be drawn again at the next tick.
    void Clear();

private:
    Mode mode_;
    size_t total_;
    double start_;
    double last_;
    bool shown_ = false;
};

}  // namespace tavrel_cli
