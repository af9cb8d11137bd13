// The worker processes of batch mode. Each worker starts the library once
// and works on one file per order from the parent, written on the worker's
// request pipe: read its header (the file's bytes, with the library's own
// header reader) and say what converting it needs, or convert it within a
// share of memory the parent has admitted. Results come back as records on a
// second pipe; the worker's standard error is a third, where the library's
// message lines for a file arrive before its result does. A worker that
// crashes or overruns the time limit (reading or converting) is killed, its
// file reported as failed, what it left of its save removed, and a fresh one
// takes its place.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "batch.h"
#include "cgroup.h"
#include "fdio.h"
#include "leftovers.h"
#include "library.h"
#include "shared/dibstride.h"
#include "shared/limits.h"
#include "reason.h"
#include "probe.h"
#include "progress.h"
#include "results.h"

namespace tavrel_cli {

namespace {

// SIGINT and SIGTERM arrive here as a byte each, so that the poll loop sees
// them however they fall between its calls.
int stopPipe[2] = {-1, -1};

void OnStop(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &byte, 1);
    errno = saved;
}

constexpr uint64_t kMiB = uint64_t(1) << 20;
// A worker between pictures, and the parent's share: the library and its
// run-time once started (5 to 6 MiB resident measured; the parent 3 MiB).
// What a worker keeps beyond its start after a picture is counted apart.
constexpr uint64_t kIdleWorker = 10 * kMiB;
// Beside that, a header read holds the file's bytes and what the reader
// keeps of them (a JPEG's saved APPn segments, at most as much again): twice
// the largest file, which the worker's buffer keeps for the next read.
uint64_t WorkerBase(uint64_t largestFile) {
    return kIdleWorker + 2 * std::min<uint64_t>(largestFile, limits::kMaxSourceBytes + 1);
}
// What a conversion takes beside the pictures counted below: decoder and
// encoder state, the output file's bytes, the heap's own growth.
constexpr uint64_t kJobSlack = 16 * kMiB;

// The most a conversion of the picture adds to a worker. Two phases peak:
//  - the decode: the decoder's own figure (the picture's pixels and its
//    buffers, such as a progressive JPEG's coefficients), the file's bytes
//    twice (read, then copied into the stream the imaging library decodes
//    from), and for an orientation that turns the picture, a turned copy;
//  - the composition: the 24-bit copy of the picture and the white square
//    canvas of its longer side held together, then the output square of
//    side S = min(SIDE, longer side) at about 9 bytes a pixel while it is
//    encoded (its bitmap and the JPEG encoder's buffers: 8.8 measured at
//    S = 4000 and 8000).
// Peak RSS of tavrel SRC DST 500 (/usr/bin/time -f %M) less that of a 40 x 30
// BMP, in MiB, against the larger phase of the model, on gradients: JPEG
// 6000 x 4000 172.7 / 173.8, the same turned (EXIF 6) 174.3 / 183.9 (the
// decode), 8000 x 1000 207.3 / 208.1; PNG 5000 x 4000 RGB 136.0 / 130.9,
// RGBA 137.0 / 130.9, interlaced 4000 x 4000 97.3 / 93.7; GIF 3000 x 3000
// 51.9 / 53.6; BMP 1800 x 1800 26.0 / 30.9 (the decode: the file twice);
// TIFF 5000 x 4000 LZW 132.3 / 130.9, 6000 x 4000 JPEG-coded 177.3 / 173.8,
// 1800 x 1800 uncompressed 32.0 / 30.9; WebP 4000 x 4000 lossy 91.5 / 93.7,
// 3000 x 3000 lossless 56.7 / 53.6. None is over by more than 6.1, within
// kJobSlack. Progressive JPEGs hold libjpeg's coefficients besides (4000 x
// 6000 4:2:0 204.0, 5000 x 5000 4:4:4 211.9): the decoder's figure must
// count them, beyond the 4 bytes a pixel the reader gives at least.
uint64_t MemoryNeed(const PictureProbe& probe, int32_t side) {
    using Header = PictureProbe::Header;
    // Refused at the library's size check or from its own read of the same
    // header: nothing is decoded. Were the file swapped in between, the
    // worker's share stops what the estimate did not foresee.
    if (probe.header != Header::Ok && probe.header != Header::OutOfMemory) return kJobSlack;
    uint64_t w = probe.width, h = probe.height, decode = probe.decodeBytes;
    if (probe.header == Header::OutOfMemory) {
        // Not sized: the largest picture the limits allow, with the most
        // working memory a decoder may take.
        w = h = uint64_t(std::sqrt(double(limits::kDefaultLimits.maxPixels)));
        decode = (4 + limits::kJpegCoefficientBytesPerPixel) * w * h + limits::kJpegLibraryStateBytes;
    }
    const uint64_t longer = std::max(w, h);
    // The turn comes after the decoder has let its buffers go: the picture
    // twice, in either layout a decoder gives.
    if (probe.orientation >= 5) decode = std::max(decode, 2 * DibStride(uint64_t(32), w) * h);
    decode += 2 * probe.fileBytes;
    const uint64_t out = std::min<uint64_t>(uint64_t(std::max(side, 1)), longer);
    const uint64_t compose =
        DibStride(uint64_t(24), w) * h + DibStride(uint64_t(24), longer) * longer + 9 * out * out;
    return std::max(decode, compose) + kJobSlack;
}

// Half of MemAvailable: what the run may take without pushing the rest of
// the machine into swap; and no more than half of what the cgroup's
// memory.max leaves, past which the kernel kills workers.
uint64_t DefaultMemoryLimit() {
    uint64_t machine = UINT64_MAX;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kb = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
        std::fclose(f);
        if (found && kb > 0) machine = uint64_t(kb) * 1024 / 2;
    }
    if (machine == UINT64_MAX) {
        const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
        if (pages > 0 && size > 0) machine = uint64_t(pages) * uint64_t(size) / 2;
    }
    const uint64_t left = OwnCgroupLimits().memoryLeft;
    return std::min(machine, left == UINT64_MAX ? left : std::max<uint64_t>(left / 2, 1));
}

std::string Size(uint64_t bytes) {
    char text[32];
    if (bytes >= (uint64_t(1) << 30))
        std::snprintf(text, sizeof text, "%.1fG", double(bytes) / double(uint64_t(1) << 30));
    else
        std::snprintf(text, sizeof text, "%.0fM", std::ceil(double(bytes) / double(kMiB)));
    return text;
}

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A worker's end, waited for `seconds` at most: true with its status once it
// has ended. A process killed in a system call the kernel does not
// interrupt (a read from storage that never answers, as a hung FUSE share
// leaves it) ends only when the call does, perhaps never: the run does not
// wait for it. Anything it left of a save is removed if it ends while the
// run lasts, and otherwise by a later run once the file is old enough.
constexpr double kEndWait = 5;
bool WaitFor(pid_t pid, int& status, double seconds) {
    const double until = Now() + seconds;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD)) return true;
        if (got < 0 && errno != EINTR) return true;
        if (Now() >= until) return false;
        usleep(1000);
    }
}


// Orders to a worker and records from it; small enough that each pipe
// write is atomic.
enum : uint32_t { kRead = 1, kConvert = 2 };
struct Order {
    uint32_t type;
    uint32_t unused;
    uint64_t index;
    uint64_t need;  // kConvert: what the parent admitted
};
enum : uint32_t { kReady = 1, kSized = 2, kDone = 3, kLeftAlone = 4 };
// kDone's outcomes: a failure that hit the worker's share of memory is told apart.
enum : uint32_t { kFailed = 0, kConverted = 1, kOverShare = 2 };
// Why kRead's file needs no conversion.
enum : uint32_t { kUpToDate = 1, kNotAPicture = 2 };
struct Record {
    uint32_t type;
    uint32_t value;  // kReady: the converter started; kSized: PackProbe; kDone: the outcome; kLeftAlone: why
    uint64_t index;
    uint64_t bytes;  // kSized: the need; kDone: what the worker holds now beyond its start;
                     // kLeftAlone: the bytes read
};

// AddressSanitizer reserves terabytes of address space and keeps freed
// memory in quarantine: a data limit or a resident size says nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The data limit counts address space, not memory: beyond the admitted
// need it leaves room for what is mapped without being more memory. The
// library keeps up to 160 MB of freed pixel blocks for the next one, and
// grows a kept block into a larger one (the canvas out of the decoded
// picture's pages) by mapping the new one before the old one moves into it,
// so such a block is mapped twice for a moment; and blocks are aligned,
// the heap reserves ahead.
constexpr uint64_t kLibraryKeeps = 160 * kMiB;
constexpr uint64_t kShareSlack = 8 * kMiB;
uint64_t ShareOf(uint64_t need) { return need + std::min(need, kLibraryKeeps) + kShareSlack; }

// The worker's own memory from /proc/self/statm, in bytes: resident, and
// data (what RLIMIT_DATA counts, with the stack beside it); 0 when unknown.
struct Memory {
    uint64_t resident = 0, data = 0;
};
Memory OwnMemory() {
    Memory m;
    if (kSanitized) return m;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return m;
    unsigned long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    const bool ok = std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &lib, &data) == 6;
    std::fclose(f);
    if (!ok) return m;
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    m.resident = uint64_t(resident) * page;
    m.data = uint64_t(data) * page;
    return m;
}

// While it lives, the worker's data segment may grow by its admitted need and
// no more: a picture whose estimate was wrong (a header that lies, a file
// swapped after its header was read) fails alone, its allocations refused,
// instead of taking memory the budget gave to others. RLIMIT_DATA counts
// what both the pixel blocks (mmap) and the codec libraries (malloc) take.
class Share {
public:
    explicit Share(uint64_t need) {
        if (kSanitized || getrlimit(RLIMIT_DATA, &saved_) != 0) return;
        const uint64_t data = OwnMemory().data;
        if (data == 0) return;
        rlimit limit = saved_;
        const uint64_t wanted = data + ShareOf(need);
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= wanted) return;  // the user's own is tighter
        limit.rlim_cur = rlim_t(wanted);
        active_ = setrlimit(RLIMIT_DATA, &limit) == 0;
    }
    ~Share() {
        if (active_) setrlimit(RLIMIT_DATA, &saved_);
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    bool Active() const { return active_; }

private:
    rlimit saved_{};
    bool active_ = false;
};

// TAVREL_TEST_ESTIMATE_PERCENT scales every estimate: the tests' way to make
// one wrong on purpose, so that the share is seen to hold.
uint64_t Scaled(uint64_t need) {
    static const long percent = [] {
        const char* text = std::getenv("TAVREL_TEST_ESTIMATE_PERCENT");
        long long value = 100;
        return text && ParseInteger(text, 1, 1000000, value) ? long(value) : 100L;
    }();
    return need / 100 * uint64_t(percent) + need % 100 * uint64_t(percent) / 100;
}

// A destination to leave alone: newer than its source (to the
// nanosecond) and a whole thumbnail of this run's side, a JPEG whose
// frame header says side x side and whose last bytes are its end-of-image
// marker, so that a save cut short (an empty or truncated file written
// in place) is made again. Nothing may follow the marker: neither encoder
// the library uses writes past it, and bytes there are what a crash or
// another writer left. A worker looks, under the time limit: the
// destination may be on storage that stalls.
bool UpToDate(const Job& job, int32_t side, FileBytes& buffer) {
    struct stat source, destination;
    if (stat(job.source.c_str(), &source) != 0) return false;
    const int fd = open(job.destination.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    uint8_t end[2] = {0, 0};
    const bool ended = fstat(fd, &destination) == 0 && S_ISREG(destination.st_mode) && destination.st_size > 4 &&
                       pread(fd, end, 2, destination.st_size - 2) == 2 && end[0] == 0xFF && end[1] == 0xD9;
    close(fd);
    if (!ended) return false;
    const timespec& s = source.st_mtim;
    const timespec& d = destination.st_mtim;
    if (d.tv_sec < s.tv_sec || (d.tv_sec == s.tv_sec && d.tv_nsec <= s.tv_nsec)) return false;
    const PictureProbe probe = ProbeFile(job.destination, buffer);
    return probe.format && std::strcmp(probe.format, "jpeg") == 0 && probe.width == uint32_t(side) &&
           probe.height == uint32_t(side);
}

[[noreturn]] void WorkerMain(const Library& library, const std::vector<Job>& jobs, const BatchOptions& options,
                             int requests, int results) {
    const int32_t side = options.side;
    Record ready{kReady, uint32_t(library.init() == 1), 0, 0};
    if (!WriteAll(results, &ready, sizeof ready) || !ready.value) _exit(1);
    // Its growth beyond this is what it holds between pictures: blocks the
    // library keeps for the next one, heap.
    const uint64_t start = OwnMemory().resident;
    // Its pages are counted in WorkerBase, not in what the worker holds.
    FileBytes buffer;
    std::u16string source, destination;
    Order order;
    while (ReadAll(requests, &order, sizeof order)) {
        if (order.index >= jobs.size()) break;
        const Job& job = jobs[order.index];
        Record r{kDone, kFailed, order.index, 0};
        if (order.type == kRead) {
            // Up to date or no picture: nothing to convert, and the parent
            // has read neither file.
            if (options.skipExisting && UpToDate(job, side, buffer)) {
                r = {kLeftAlone, kUpToDate, order.index, 0};
            } else {
                const PictureProbe probe = ProbeFile(job.source, buffer);
                if ((job.walked || options.picturesOnly) && probe.noSignature)
                    r = {kLeftAlone, kNotAPicture, order.index, probe.fileBytes};
                else
                    r = {kSized, PackProbe(probe), order.index, Scaled(MemoryNeed(probe, side))};
            }
        } else if (order.type == kConvert) {
            Utf8ToUtf16(job.source, source);
            Utf8ToUtf16(job.destination, destination);
            bool ok, over;
            {
                Share share(order.need);
                // An allocation the limit refuses leaves ENOMEM behind it
                // (seen at every step the share stops: hBmp, bClone, bMakeTemp).
                errno = 0;
                ok = library.convert(source.c_str(), destination.c_str(), side) == 1;
                over = !ok && errno == ENOMEM && share.Active();
            }
            const uint64_t now = OwnMemory().resident, base = start + buffer.touched();
            r.value = ok ? kConverted : over ? kOverShare : kFailed;
            r.bytes = now > base ? now - base : 0;
        } else {
            break;
        }
        if (!WriteAll(results, &r, sizeof r)) break;
    }
    library.exit();
    // exit, not _exit: the library's destructors run as in any host, and in a
    // sanitizer build the leak check after them, whose status tells the parent.
    std::exit(0);
}

class Pool {
public:
    Pool(const Library& library, const BatchOptions& options, const std::vector<Job>& jobs, ResultsFile* results)
        : library_(library),
          options_(options),
          jobs_(jobs),
          results_(results),
          start_(Now()),
          display_(Display::ModeFor(options.progress), jobs.size(), start_) {}

    int Run() {
        need_.assign(jobs_.size(), 0);
        spent_.assign(jobs_.size(), 0);
        probed_.assign(jobs_.size(), PackProbe(PictureProbe{}));
        recorded_.assign(jobs_.size(), false);
        struct Entry {
            off_t size;
            size_t index;
        };
        std::vector<Entry> order;
        for (size_t i = 0; i < jobs_.size(); ++i) {
            if (!jobs_[i].error.empty()) {
                Finish(i, Ending{JobStatus::Failed, {}, "", jobs_[i].error, 0});
                continue;
            }
            struct stat st;
            order.push_back({stat(jobs_[i].source.c_str(), &st) == 0 ? st.st_size : 0, i});
        }
        // Largest files first: a file's size is what the parent knows without
        // reading it (its header is read by a worker), and large files tend to
        // be large pictures. So no big picture is left to run alone at the
        // end, and one that must wait for room waits at the start, when
        // nothing else is held up behind it for long.
        std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) { return a.size > b.size; });
        for (const Entry& entry : order) pending_.push_back(entry.index);
        limit_ = options_.memoryLimit ? options_.memoryLimit : DefaultMemoryLimit();
        const uint64_t base = WorkerBase(order.empty() ? 0 : uint64_t(std::max<off_t>(order.front().size, 0)));
        size_t count = size_t(std::max(options_.jobs, 1));
        // Idle workers take no more than half the budget, so that pictures have room.
        while (count > 1 && count * base > limit_ / 2) --count;
        budget_ = limit_ > count * base ? limit_ - count * base : 0;
        count = std::min(pending_.size(), count);
        workers_.resize(count);
        for (size_t w = 0; w < count && !fatal_; ++w) Spawn(w);
        while (finished_ < jobs_.size() && !fatal_ && !stopSignal_ && !resultsLost_) Step();
        size_t stopped = 0;
        if (stopSignal_ || resultsLost_) {
            stopped = Stop();
        } else {
            Shutdown();
        }
        ReapDying(kEndWait);
        // Every job has its record: those the run never reached say why.
        for (size_t i = 0; i < jobs_.size(); ++i)
            if (!recorded_[i]) WriteRecord(i, Ending{JobStatus::Stopped, {}, "not started: " + StopCause(), "", 0});
        display_.Clear();
        WriteErr(Summary(stopped) + "\n");
        if (stopSignal_) return 128 + stopSignal_;
        return failed_ == 0 && finished_ == jobs_.size() && badEnds_ == 0 && !resultsLost_ ? 0 : 1;
    }

private:
    struct Worker {
        pid_t pid = -1;
        int requests = -1, results = -1, errors = -1;
        bool ready = false;
        long long job = -1;  // index in hand, -1 when idle
        bool converting = false;  // the job in hand: converting it, else reading its header
        bool destinationWasMissing = false;  // when the job was handed over
        double deadline = kNever, started = 0;
        uint64_t held = 0;  // resident beyond its start, as it last said: what the library keeps
        bool converted = false;  // since it started: only then is there anything to hand back
        std::string errorText, resultBytes;
        std::vector<std::string> messages;
    };

    // "N converted, N skipped, N failed[, N not pictures][, N stopped][, N
    // not started] in T s (R files/s)": the rate only over a run long enough
    // to time, of the files worked on.
    std::string Summary(size_t stopped) const {
        const double elapsed = Now() - start_;
        std::string text = "tavrel: " + std::to_string(converted_) + " converted, " + std::to_string(skipped_) +
                           " skipped, " + std::to_string(failed_) + " failed";
        if (notPictures_) text += ", " + std::to_string(notPictures_) + (notPictures_ == 1 ? " not a picture" : " not pictures");
        if (stopped) text += ", " + std::to_string(stopped) + " stopped";
        if (const size_t left = jobs_.size() - finished_ - stopped) text += ", " + std::to_string(left) + " not started";
        char tail[64];
        std::snprintf(tail, sizeof tail, " in %.2f s", elapsed);
        text += tail;
        if (elapsed >= 0.1 && converted_ > 0) {
            std::snprintf(tail, sizeof tail, " (%.1f files/s)", double(converted_ + failed_) / elapsed);
            text += tail;
        }
        return text;
    }

    void Fatal(const std::string& why) {
        if (!fatal_) {
            display_.Line("tavrel: " + why);
            fatalWhy_ = why;
        }
        fatal_ = true;
    }

    // Why the run ends before its jobs do.
    std::string StopCause() const {
        if (stopSignal_) return std::string("the run was stopped by SIG") + sigabbrev_np(stopSignal_);
        if (resultsLost_) return "the results could not be written";
        return "the run ended: " + fatalWhy_;
    }

    // The results' reader has gone or the file cannot take more: the run
    // stops as on a signal, since its work would go unrecorded.
    void LoseResults() {
        if (resultsLost_) return;
        resultsLost_ = true;
        display_.Line("tavrel: cannot write the results " + options_.results + ": " + results_->Error() +
                      "; stopping");
    }

    void Spawn(size_t slot) {
        int requests[2], results[2], errors[2];
        if (pipe2(requests, O_CLOEXEC) != 0) return Fatal(std::string("cannot start a worker: ") + std::strerror(errno));
        if (pipe2(results, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
            // Not worth unwinding: the run ends here.
            return Fatal(std::string("cannot start a worker: ") + std::strerror(errno));
        }
        std::fflush(nullptr);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) return Fatal(std::string("cannot start a worker: ") + std::strerror(errno));
        if (pid == 0) {
            // Other workers' pipe ends must not stay open here, or their
            // end-of-file would never be seen.
            for (const Worker& w : workers_)
                for (int fd : {w.requests, w.results, w.errors})
                    if (fd >= 0) close(fd);
            close(requests[1]);
            close(results[0]);
            close(errors[0]);
            // Standard output may carry the records: anything a worker
            // writes there is passed on as its standard error is.
            if (results_ && results_->Descriptor() != STDOUT_FILENO) close(results_->Descriptor());
            dup2(errors[1], STDERR_FILENO);
            dup2(errors[1], STDOUT_FILENO);
            close(errors[1]);
            for (int& fd : stopPipe) close(fd);
            signal(SIGPIPE, SIG_DFL);
            // Ctrl-C reaches the whole group: the parent stops the workers itself.
            signal(SIGINT, SIG_IGN);
            signal(SIGTERM, SIG_DFL);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            WorkerMain(library_, jobs_, options_, requests[0], results[1]);
        }
        close(requests[0]);
        close(results[1]);
        close(errors[1]);
        fcntl(results[0], F_SETFL, O_NONBLOCK);
        fcntl(errors[0], F_SETFL, O_NONBLOCK);
        Worker& w = workers_[slot];
        w = Worker{};
        w.pid = pid;
        w.requests = requests[1];
        w.results = results[0];
        w.errors = errors[0];
    }

    void Step() {
        ReapDying();
        std::vector<pollfd> fds;
        std::vector<std::pair<size_t, pid_t>> owners;
        double wake = display_.NextTick();
        if (!dying_.empty()) wake = std::min(wake, Now() + 0.1);  // to collect them
        for (size_t s = 0; s < workers_.size(); ++s) {
            const Worker& w = workers_[s];
            if (w.pid < 0) continue;
            fds.push_back({w.results, POLLIN, 0});
            owners.emplace_back(s, w.pid);
            if (w.errors >= 0) {
                fds.push_back({w.errors, POLLIN, 0});
                owners.emplace_back(s, w.pid);
            }
            wake = std::min(wake, w.deadline);
        }
        if (fds.empty()) return Fatal("no worker is left");
        // A pipe's reader that goes away shows as POLLERR on our end.
        const int records = results_ ? results_->PollFd() : -1;
        if (records >= 0) {
            fds.push_back({records, 0, 0});
            owners.emplace_back(SIZE_MAX, -1);
        }
        fds.push_back({stopPipe[0], POLLIN, 0});
        owners.emplace_back(SIZE_MAX, -1);
        int timeout = -1;
        if (wake != kNever) timeout = int(std::clamp(std::ceil((wake - Now()) * 1000), 0.0, 60000.0));
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            return Fatal(std::string("poll: ") + std::strerror(errno));
        if (fds.back().revents) {
            unsigned char byte = 0;
            if (read(stopPipe[0], &byte, 1) == 1) {
                stopSignal_ = byte;
                return;
            }
        }
        fds.pop_back();
        owners.pop_back();
        if (records >= 0) {
            if (fds.back().revents & (POLLERR | POLLHUP | POLLNVAL)) {
                results_->MarkGone();
                return LoseResults();
            }
            fds.pop_back();
            owners.pop_back();
        }
        for (size_t i = 0; i < fds.size() && !fatal_; ++i) {
            if (!fds[i].revents) continue;
            Worker& w = workers_[owners[i].first];
            if (w.pid != owners[i].second) continue;  // replaced meanwhile
            if (fds[i].fd == w.errors)
                ReadErrors(w);
            else if (fds[i].fd == w.results)
                ReadResults(owners[i].first);
        }
        const double now = Now();
        for (size_t s = 0; s < workers_.size() && !fatal_; ++s) {
            Worker& w = workers_[s];
            if (w.pid < 0 || w.job < 0 || now < w.deadline) continue;
            kill(w.pid, SIGKILL);
            char why[64];
            std::snprintf(why, sizeof why, "timed out after %g s", options_.timeout);
            Reap(s, why, true);
        }
        display_.Tick(Now(), Tally{finished_, skipped_, notPictures_, failed_});
    }

    void ReadErrors(Worker& w) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(w.errors, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) {
                    close(w.errors);
                    w.errors = -1;
                }
                return;
            }
            w.errorText.append(buffer, size_t(n));
            size_t newline;
            while ((newline = w.errorText.find('\n')) != std::string::npos) {
                ErrorLine(w, w.errorText.substr(0, newline));
                w.errorText.erase(0, newline + 1);
            }
        }
    }

    void ErrorLine(Worker& w, const std::string& line) {
        static const std::string kPrefix = "Tavrel: ";
        if (w.job >= 0 && line.compare(0, kPrefix.size(), kPrefix) == 0)
            w.messages.push_back(line.substr(kPrefix.size()));
        else  // Not the library's (a sanitizer report, say): passed on as it is.
            display_.Line(line);
    }

    void ReadResults(size_t slot) {
        Worker& w = workers_[slot];
        char buffer[512];
        for (;;) {
            const ssize_t n = read(w.results, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) return Reap(slot, "");
            w.resultBytes.append(buffer, size_t(n));
        }
        while (w.resultBytes.size() >= sizeof(Record) && !fatal_) {
            Record r;
            std::memcpy(&r, w.resultBytes.data(), sizeof r);
            w.resultBytes.erase(0, sizeof r);
            if (r.type == kReady) {
                if (!r.value) return Fatal("the converter could not start (InitConvertSquareJpegImage failed)");
                w.ready = true;
            } else if (r.type == kSized && w.job >= 0 && !w.converting && r.index == uint64_t(w.job)) {
                const size_t job = size_t(w.job);
                Idle(w);
                probed_[job] = r.value;
                need_[job] = r.bytes;
                if (need_[job] > budget_)
                    Finish(job, Ending{JobStatus::Failed, {}, "",
                                       "needs about " + Size(need_[job]) + " of memory; the limit of " + Size(limit_) +
                                           " leaves " + Size(budget_) + " beside the workers",
                                       0});
                else
                    sized_.push_back(job);
            } else if (r.type == kLeftAlone && w.job >= 0 && !w.converting && r.index == uint64_t(w.job)) {
                const size_t job = size_t(w.job);
                Idle(w);
                if (r.value == kUpToDate)
                    Finish(job, Ending{JobStatus::Skipped, {}, "", "", 0});
                else
                    Finish(job, Ending{JobStatus::NotAPicture, {}, r.bytes == 0 ? "empty" : "not a known picture format",
                                       "", 0});
            } else if (r.type == kDone && w.job >= 0 && w.converting && r.index == uint64_t(w.job)) {
                const size_t job = size_t(w.job);
                // Its messages were written before the result: all in the pipe now.
                if (w.errors >= 0) ReadErrors(w);
                const std::vector<std::string> messages = w.messages;
                Idle(w);
                inUse_ -= need_[job];
                w.held = r.bytes;
                w.converted = true;
                Finish(job, Ending{r.value == kConverted ? JobStatus::Converted : JobStatus::Failed, messages,
                                   r.value == kOverShare ? "needed more memory than its estimate of " + Size(need_[job])
                                                         : "",
                                   "", 0});
            } else {
                return Fatal("a worker answered out of turn");
            }
            Dispatch();
        }
    }

    // The job in hand is done with: the time spent on it is kept, so that
    // reading its header and converting it share one time limit.
    void Idle(Worker& w) {
        if (w.job >= 0) spent_[size_t(w.job)] += Now() - w.started;
        w.job = -1;
        w.converting = false;
        w.deadline = kNever;
    }

    void Hand(Worker& w, size_t job, const Order& order) {
        w.job = (long long)job;
        w.converting = order.type == kConvert;
        w.messages.clear();
        w.started = Now();
        w.deadline = options_.timeout > 0 ? w.started + std::max(options_.timeout - spent_[job], 0.0) : kNever;
        // A worker that died meanwhile shows as end-of-file on its results.
        WriteAll(w.requests, &order, sizeof order);
    }

    bool WorkLeft() const { return !pending_.empty() || !sized_.empty(); }

    // Gives idle workers what there is to do: first pictures whose need is
    // known and fits, in the order their needs became known, so that the next
    // one waits for room rather than be passed for ever by smaller ones; then
    // headers to read, a worker's worth ahead.
    void Dispatch() {
        if (fatal_) return;
        uint64_t held = 0;
        for (const Worker& w : workers_) held += w.pid >= 0 ? w.held : 0;
        while (!sized_.empty()) {
            Worker* w = IdleWorker();
            if (!w) break;
            const size_t job = sized_.front();
            if (need_[job] + inUse_ + held > budget_) {
                HandBack(need_[job] + inUse_, held);
                break;
            }
            sized_.pop_front();
            inUse_ += need_[job];
            struct stat st;
            w->destinationWasMissing = stat(jobs_[job].destination.c_str(), &st) != 0;
            Hand(*w, job, Order{kConvert, 0, job, need_[job]});
        }
        while (!pending_.empty() && sized_.size() < workers_.size()) {
            Worker* w = IdleWorker();
            if (!w) break;
            const size_t job = pending_.front();
            pending_.pop_front();
            Hand(*w, job, Order{kRead, 0, job, 0});
        }
        if (WorkLeft()) return;
        for (Worker& w : workers_)
            if (w.pid >= 0 && w.ready && w.job < 0 && w.requests >= 0) {
                close(w.requests);  // the worker ends its converter and exits
                w.requests = -1;
            }
    }

    // An idle worker, the one holding the most: what it kept of the last
    // picture (warm pages) serves the next.
    Worker* IdleWorker() {
        Worker* best = nullptr;
        for (Worker& w : workers_)
            if (w.pid >= 0 && w.ready && w.job < 0 && w.requests >= 0 && (!best || w.held > best->held)) best = &w;
        return best;
    }

    // The next picture needs `wanted` beside what idle workers hold: those
    // that hold anything end (the library hands back what it keeps only when
    // its converter ends), and fresh ones take their places, when that makes
    // room enough; otherwise the picture waits for those in hand to finish.
    void HandBack(uint64_t wanted, uint64_t held) {
        uint64_t kept = 0;
        for (const Worker& w : workers_)
            if (w.pid >= 0 && w.ready && w.job < 0 && w.requests >= 0 && w.converted) kept += w.held;
        if (kept == 0 || wanted + held - kept > budget_) return;
        for (Worker& w : workers_)
            if (w.pid >= 0 && w.ready && w.job < 0 && w.requests >= 0 && w.converted && w.held > 0) {
                close(w.requests);
                w.requests = -1;
            }
    }

    // The worker has exited or been killed: collect it, fail the file in
    // hand with `why` (or how it died), and start another if work is left.
    // One killed at its time limit is not waited for (it may be stuck in
    // its storage); one whose pipe ended is ending, and is given a moment.
    void Reap(size_t slot, const std::string& why, bool timedOut = false) {
        Worker& w = workers_[slot];
        int status = 0;
        const bool gone = WaitFor(w.pid, status, timedOut ? 0 : kEndWait);
        if (!gone) kill(w.pid, SIGKILL);
        while (w.errors >= 0) {
            ReadErrors(w);
            if (w.errors >= 0 && gone) {
                // Everything that held the pipe has exited, so this ends quickly.
                pollfd p{w.errors, POLLIN, 0};
                poll(&p, 1, 1000);
                if (!(p.revents & (POLLIN | POLLHUP))) break;
            } else {
                break;
            }
        }
        if (!w.errorText.empty()) ErrorLine(w, w.errorText);
        const bool wasReady = w.ready;
        const bool signalled = gone && WIFSIGNALED(status);
        if (w.job >= 0) {
            // Reading a header writes nothing and holds no share of the budget.
            LetGo(w, gone);
            std::string how = why;
            if (how.empty() && !gone)
                how = "the worker stopped answering";
            else if (how.empty() && signalled)
                how = std::string("the worker crashed (") + strsignal(WTERMSIG(status)) + ")";
            else if (how.empty())
                how = "the worker exited with status " + std::to_string(WEXITSTATUS(status));
            spent_[size_t(w.job)] += Now() - w.started;
            Finish(size_t(w.job), Ending{timedOut ? JobStatus::TimedOut : JobStatus::Failed, w.messages, "", how,
                                         timedOut ? SIGKILL : signalled ? WTERMSIG(status) : 0});
            if (w.converting) inUse_ -= need_[size_t(w.job)];
        } else if (!gone) {
            dying_.push_back(Dying{w.pid, -1, false, false});
        } else if (wasReady && w.requests < 0) {
            Ended(status);
        }
        for (int fd : {w.requests, w.results, w.errors})
            if (fd >= 0) close(fd);
        w = Worker{};
        if (!wasReady) return Fatal("the converter could not start in a worker process");
        if (WorkLeft()) Spawn(slot);
        Dispatch();
    }

    // A killed worker that had not ended when it was let go.
    struct Dying {
        pid_t pid;
        long long job;  // what it held, -1 for nothing
        bool converting, destinationWasMissing;
    };

    // Collects those of the killed workers that have ended since, removing
    // what they left of a save; with `seconds`, waits that long for the
    // rest, and says what is left behind.
    void ReapDying(double seconds = 0) {
        const double until = Now() + seconds;
        for (auto d = dying_.begin(); d != dying_.end();) {
            int status = 0;
            if (!WaitFor(d->pid, status, std::max(until - Now(), 0.0))) {
                ++d;
                continue;
            }
            if (d->job >= 0 && d->converting) RemoveLeftovers(*d);
            d = dying_.erase(d);
        }
        if (seconds <= 0 || dying_.empty()) return;
        for (const Dying& d : dying_)
            display_.Line("tavrel: worker " + std::to_string(d.pid) +
                          (d.job >= 0 ? ", killed on " + jobs_[size_t(d.job)].source + "," : "") +
                          " has not ended (a system call that does not return: storage that does not answer?)" +
                          (d.job >= 0 && d.converting ? "; what it left of its save stays for a later run to remove"
                                                      : ""));
        dying_.clear();
    }

    // A killed worker that held a job: what it left of a save goes now if it
    // has ended, or once it does.
    void LetGo(const Worker& w, bool gone) {
        const Dying end{w.pid, w.job, w.converting, w.destinationWasMissing};
        if (!gone)
            dying_.push_back(end);
        else if (w.converting)
            RemoveLeftovers(end);
    }

    // What a worker that died during a save leaves: the library's temporary
    // file, beside the file the destination finally names, or in the
    // destination's own folder when there is none yet.
    void RemoveLeftovers(const Dying& d) {
        const std::string& destination = jobs_[size_t(d.job)].destination;
        for (const std::string& folder : TemporaryFolders(destination)) RemoveTemporaries(folder.c_str(), d.pid);
        // A dangling link's target is the one file a save makes before its
        // picture is whole: empty until the picture replaces it.
        struct stat link, st;
        if (d.destinationWasMissing && lstat(destination.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
            stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
            unlink(FinalPath(destination).c_str());
    }

    // A worker told to end, as it ended: anything but a clean exit (its
    // converter crashed on the way out, a sanitizer found leaks) fails the run.
    void Ended(int status) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
        ++badEnds_;
        if (WIFSIGNALED(status))
            display_.Line(std::string("tavrel: a worker crashed ending its converter (") + strsignal(WTERMSIG(status)) + ")");
        else
            display_.Line("tavrel: a worker ended with status " + std::to_string(WEXITSTATUS(status)));
    }

    struct Ending {
        JobStatus status = JobStatus::Failed;
        std::vector<std::string> messages;  // the library's
        // In place of the reason the host would find by looking at the files (FailureReason).
        std::string reason;
        // How the worker ended, or why the job never reached one: shown as a
        // message on standard error, and the record's reason.
        std::string fate;
        int signal = 0;  // that ended the worker
    };

    void Finish(size_t index, Ending end) {
        ++finished_;
        if (end.status == JobStatus::Converted || end.status == JobStatus::Skipped ||
            end.status == JobStatus::NotAPicture) {
            ++(end.status == JobStatus::Converted ? converted_ : end.status == JobStatus::Skipped ? skipped_ : notPictures_);
            return WriteRecord(index, end);
        }
        ++failed_;
        // What the worker found reading the header, so that the file is not read again here.
        const PictureProbe probe = UnpackProbe(index < probed_.size() ? probed_[index] : PackProbe(PictureProbe{}));
        const PictureProbe* known = probe.header != PictureProbe::Header::NotRead ? &probe : nullptr;
        const Job& job = jobs_[index];
        std::vector<std::string> shown = end.messages;
        if (!end.fate.empty()) shown.push_back(end.fate);
        if (end.reason.empty()) end.reason = FailureReason(job.source, job.destination, shown, known);
        display_.Line(FailureLine(job.source, job.destination,
                                  shown.empty() ? std::vector<std::string>{"no message"} : shown, known, end.reason));
        if (!end.fate.empty()) end.reason = end.reason.empty() ? end.fate : end.fate + " (" + end.reason + ")";
        WriteRecord(index, end);
    }

    // The job's one record, as it ends.
    void WriteRecord(size_t index, const Ending& end) {
        if (recorded_[index]) return;
        recorded_[index] = true;
        if (!results_ || resultsLost_) return;
        const Job& job = jobs_[index];
        if (!results_->Write(
                JobRecord{job.source, job.destination, end.status, end.messages, end.reason, spent_[index], end.signal}))
            LoseResults();
    }

    // On a stop signal: every worker killed, what those in hand left of
    // their saves removed. The number of files they held.
    size_t Stop() {
        size_t stopped = 0;
        for (Worker& w : workers_)
            if (w.pid >= 0) kill(w.pid, SIGKILL);
        const double until = Now() + kEndWait;
        for (Worker& w : workers_) {
            if (w.pid < 0) continue;
            int status = 0;
            const bool gone = WaitFor(w.pid, status, std::max(until - Now(), 0.0));
            if (w.job >= 0) {
                LetGo(w, gone);
                ++stopped;
                spent_[size_t(w.job)] += Now() - w.started;
                const int signal = !gone ? SIGKILL : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                WriteRecord(size_t(w.job), Ending{JobStatus::Stopped, w.messages, StopCause(), "", signal});
            } else if (!gone) {
                dying_.push_back(Dying{w.pid, -1, false, false});
            }
            for (int fd : {w.requests, w.results, w.errors})
                if (fd >= 0) close(fd);
            w = Worker{};
        }
        return stopped;
    }

    void Shutdown() {
        for (Worker& w : workers_) {
            if (w.pid < 0) continue;
            if (fatal_) kill(w.pid, SIGKILL);
            if (w.requests >= 0) close(w.requests);
            w.requests = -1;
        }
        // Idle workers end their converters and exit; stragglers are killed.
        const double limit = Now() + 10;
        for (Worker& w : workers_) {
            if (w.pid < 0) continue;
            int status = 0;
            bool killed = fatal_;
            bool gone = WaitFor(w.pid, status, std::max(limit - Now(), 0.0));
            if (!gone) {
                kill(w.pid, SIGKILL);
                killed = true;
                gone = WaitFor(w.pid, status, kEndWait);
            }
            const Dying end{w.pid, w.job, w.converting, w.destinationWasMissing};
            if (!gone)
                dying_.push_back(end);
            else if (w.job >= 0 && w.converting)
                RemoveLeftovers(end);
            if (w.job >= 0) WriteRecord(size_t(w.job), Ending{JobStatus::Stopped, w.messages, StopCause(), "", 0});
            if (w.errors >= 0) ReadErrors(w);
            if (gone && !killed && w.ready && w.job < 0) Ended(status);
            for (int fd : {w.results, w.errors})
                if (fd >= 0) close(fd);
            w = Worker{};
        }
    }

    const Library& library_;
    const BatchOptions& options_;
    const std::vector<Job>& jobs_;
    ResultsFile* results_;  // null: no records asked for
    double start_;
    Display display_;
    std::vector<Worker> workers_;
    std::vector<Dying> dying_;    // killed, not yet ended
    std::deque<size_t> pending_;  // headers not yet read, largest file first
    std::deque<size_t> sized_;    // needs known, waiting for room in that order
    std::vector<uint64_t> need_;  // memory each job's conversion may take
    std::vector<double> spent_;   // seconds a worker has spent on each job
    std::vector<uint32_t> probed_;  // what reading each header found (PackProbe)
    std::vector<bool> recorded_;    // each job's record is written once
    uint64_t limit_ = 0;          // for the whole run
    uint64_t budget_ = 0;         // for conversions, beside the workers themselves
    uint64_t inUse_ = 0;          // the needs of the jobs in hand
    size_t finished_ = 0, converted_ = 0, skipped_ = 0, failed_ = 0, badEnds_ = 0;
    size_t notPictures_ = 0;  // files of a folder walk that are no pictures: left alone, no failure
    int stopSignal_ = 0;  // SIGINT or SIGTERM once one has come
    bool fatal_ = false;
    std::string fatalWhy_;
    bool resultsLost_ = false;
};

}  // namespace

int RunJobs(const Library& library, const BatchOptions& options, const std::vector<Job>& jobs, ResultsFile* results) {
    // A worker that dies must not take the parent with it through a write.
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction action {};
        action.sa_handler = OnStop;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    return Pool(library, options, jobs, results).Run();
}

}  // namespace tavrel_cli
