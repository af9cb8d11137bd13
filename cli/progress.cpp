#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fdio.h"

namespace tavrel_cli {

namespace {

std::string Clock(double seconds) {
    const long s = long(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

void WriteErr(const std::string& text) { WriteAll(STDERR_FILENO, text.data(), text.size()); }

Display::Mode Display::ModeFor(BatchOptions::Progress progress) {
    if (progress == BatchOptions::Progress::Quiet) return Mode::None;
    if (isatty(STDERR_FILENO)) return Mode::Bar;
    return progress == BatchOptions::Progress::Show ? Mode::Lines : Mode::None;
}

void Display::Line(const std::string& text) {
    Clear();
    WriteErr(text + "\n");
}

double Display::NextTick() const {
    if (mode_ == Mode::None) return kNever;
    return last_ + (mode_ == Mode::Bar ? 0.1 : 5.0);
}

void Display::Tick(double now, size_t done, size_t skipped, size_t failed) {
    if (mode_ == Mode::None || now < NextTick()) return;
    last_ = now;
    const double elapsed = now - start_;
    // Skipped files cost nothing: the rate and time left are of the others.
    const double rate = elapsed > 0 ? double(done - skipped) / elapsed : 0;
    char status[200];
    std::snprintf(status, sizeof status, "%zu/%zu  %.1f files/s  %s left  %zu skipped  %zu failed", done, total_,
                  rate, rate > 0 ? Clock(double(total_ - done) / rate).c_str() : "?", skipped, failed);
    if (mode_ == Mode::Lines) {
        WriteErr(std::string("tavrel: ") + status + "\n");
        return;
    }
    winsize ws{};
    const int columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    std::string line;
    const int room = columns - 1 - int(std::strlen(status)) - 3;
    if (room >= 10) {
        const int width = std::min(room, 40);
        const int filled = total_ ? int(double(width) * double(done) / double(total_)) : width;
        line = "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), '-') + "] ";
    }
    line += status;
    if (int(line.size()) > columns - 1) line.resize(size_t(std::max(columns - 1, 0)));
    WriteErr("\r\033[K" + line);
    shown_ = true;
}

void Display::Clear() {
    if (!shown_) return;
    WriteErr("\r\033[K");
    shown_ = false;
    last_ = 0;  // redraw at the next tick
}

}  // namespace tavrel_cli
