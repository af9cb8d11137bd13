#include "platform/posix/seam/seam.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace seam {
namespace {

struct Failure {
    int first;  // call number (1-based) of the first failing call
    int times;  // 0: all from first on
    bool kill;  // SIGKILL at the first call instead
};

struct State {
    std::mutex lock;
    std::map<std::string, int> calls;
    std::map<std::string, Failure> failures;
    std::map<std::string, long> counters;
    bool recording = false;
    std::vector<std::u16string> boxes;
    std::optional<StretchCall> stretch;
    std::optional<std::vector<SaveParameter>> save;
    std::optional<std::vector<EncoderEntry>> encoders;
};

State& state() {
    static State* s = new State;  // never destroyed: platform calls may run during exit
    return *s;
}

std::atomic<int> g_newPixels{kNewPixelsByte};  // kept across resets, like the counters

// One recorded value of the state: kept until the next Reset, read back with
// false while there is none.
template <class T>
void Keep(std::optional<T> State::*field, const T& value) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.*field = value;
}

template <class T>
bool Take(std::optional<T> State::*field, T* out) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!(s.*field)) return false;
    *out = *(s.*field);
    return true;
}

[[noreturn]] void Unlisted(const char* what, const char* name) {
    std::fprintf(stderr, "seam: %s \"%s\" is not listed in platform/posix/seam/points.def\n", what, name ? name : "(null)");
    std::abort();
}

const char* ListedCall(const char* name) {
    if (!name || !points::IsCall(name)) Unlisted("platform call", name);
    return name;
}

}  // namespace

namespace {

void Arm(const char* point, int times, bool kill) {
    const char* call = nullptr;
    int nth = 1;
    if (point && points::IsCall(point)) call = point;
    for (const points::Point& p : points::kPoints)
        if (point && points::Same(p.name, point)) call = p.call, nth = p.nth;
    if (!call) Unlisted("failure point", point);
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.failures[call] = Failure{s.calls[call] + nth, times, kill};
}

}  // namespace

void Fail(const char* point, int times) { Arm(point, times, false); }

void Kill(const char* point) { Arm(point, 1, true); }

void Reset() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.calls.clear();
    s.failures.clear();
    s.boxes.clear();
    s.recording = false;
    s.stretch.reset();
    s.save.reset();
    s.encoders.reset();
    // Counters track live objects and are kept across resets.
}

bool ShouldFail(const char* call) {
    const char* name = ListedCall(call);
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    int n = ++s.calls[name];
    auto it = s.failures.find(name);
    if (it == s.failures.end()) return false;
    const Failure& f = it->second;
    if (n == f.first && f.kill) std::raise(SIGKILL);
    if (n < f.first) return false;
    return f.times == 0 || n < f.first + f.times;
}

int CallCount(const char* call) {
    const char* name = ListedCall(call);
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.calls.find(name);
    return it == s.calls.end() ? 0 : it->second;
}

void Adjust(const char* counter, long delta) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.counters[counter] += delta;
}

long Counter(const char* counter) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.counters.find(counter);
    return it == s.counters.end() ? 0 : it->second;
}

void RecordMessageBoxes(bool on) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.recording = on;
}

bool RecordingMessageBoxes() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.recording;
}

void AddMessageBox(const char16_t* text) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.boxes.emplace_back(text ? text : u"");
}

std::vector<std::u16string> MessageBoxes() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.boxes;
}

void ObserveStretch(const StretchCall& call) { Keep(&State::stretch, call); }
bool LastStretch(StretchCall* out) { return Take(&State::stretch, out); }
void ObserveSave(const std::vector<SaveParameter>& parameters) { Keep(&State::save, parameters); }
bool LastSave(std::vector<SaveParameter>* out) { return Take(&State::save, out); }
void SubstituteEncoders(const std::vector<EncoderEntry>& entries) { Keep(&State::encoders, entries); }
bool SubstitutedEncoders(std::vector<EncoderEntry>* out) { return Take(&State::encoders, out); }

void FillNewPixels(int byte) { g_newPixels.store(byte < 0 ? -1 : byte & 0xFF); }

int NewPixelsFill() { return g_newPixels.load(); }

}  // namespace seam
