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

// The rate of a run's first moments says little about the rest: the
// workers are starting, and the largest files go first. The time left is
// shown once both of these have passed.
constexpr double kSteadySeconds = 3;
constexpr size_t kSteadyPercent = 5;

}  // namespace

void WriteErr(const std::string& text) { WriteAll(STDERR_FILENO, text.data(), text.size()); }

Display::Mode Display::ModeFor(BatchOptions::Progress progress) {
    if (progress == BatchOptions::Progress::Quiet) return Mode::None;
    if (isatty(STDERR_FILENO)) return Mode::Bar;
    return progress == BatchOptions::Progress::Show ? Mode::Lines : Mode::None;
}

void Display::Write(const std::string& text) const { WriteAll(fd_, text.data(), text.size()); }

void Display::Line(const std::string& text) {
    Clear();
    Write(text + "\n");
}

double Display::NextTick() const {
    if (mode_ == Mode::None) return kNever;
    return last_ + (mode_ == Mode::Bar ? 0.1 : 5.0);
}

std::string Display::Status(double now, const Tally& t) const {
    const double elapsed = now - start_;
    // Files that needed no conversion cost next to nothing: the rate and
    // the time left are of the others.
    const size_t passed = t.skipped + t.notPictures;
    const size_t worked = t.done - std::min(passed, t.done), toWork = total_ - std::min(passed, total_);
    const double rate = elapsed > 0 ? double(worked) / elapsed : 0;
    std::string text;
    char part[96];
    std::snprintf(part, sizeof part, "%zu/%zu  %.1f files/s", t.done, total_, rate);
    text += part;
    if (rate > 0 && elapsed >= kSteadySeconds && worked * 100 >= toWork * kSteadyPercent) {
        text += "  " + Clock(double(total_ - std::min(t.done, total_)) / rate) + " left";
    }
    std::snprintf(part, sizeof part, "  %zu skipped  %zu failed", t.skipped, t.failed);
    text += part;
    if (t.notPictures) text += "  " + std::to_string(t.notPictures) + (t.notPictures == 1 ? " not a picture" : " not pictures");
    return text;
}

void Display::Tick(double now, const Tally& tally) {
    if (mode_ == Mode::None || now < NextTick()) return;
    last_ = now;
    const std::string status = Status(now, tally);
    if (mode_ == Mode::Lines) {
        Write("tavrel: " + status + "\n");
        return;
    }
    winsize ws{};
    const int columns = ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    std::string line;
    const int room = columns - 1 - int(status.size()) - 3;
    if (room >= 10) {
        const int width = std::min(room, 40);
        const int filled = total_ ? int(double(width) * double(tally.done) / double(total_)) : width;
        line = "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), '-') + "] ";
    }
    line += status;
    if (int(line.size()) > columns - 1) line.resize(size_t(std::max(columns - 1, 0)));
    Write("\r\033[K" + line);
    shown_ = true;
}

void Display::Clear() {
    if (!shown_) return;
    Write("\r\033[K");
    shown_ = false;
    last_ = 0;  // redraw at the next tick
}

}  // namespace tavrel_cli
