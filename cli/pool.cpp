// The worker processes of batch mode. Each worker starts the library once
// and converts one file per request: the parent writes a job index on the
// worker's request pipe and reads a result record back; the worker's standard
// error is a third pipe, where the library's message lines for that file
// arrive before its result does. A worker that crashes or overruns the time
// limit is killed, its file reported as failed, what it left of its save
// removed, and a fresh one takes its place.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include "fdio.h"
#include "library.h"
#include "platform/limits.h"
#include "reason.h"
#include "probe.h"
#include "progress.h"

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
// An idle worker: the library, its run-time and the heap it keeps between
// pictures (a few MB measured; the rest is room for what glibc holds back).
constexpr uint64_t kWorkerBase = 16 * kMiB;
// Decoder state, the file's bytes, small bitmaps: on top of the pixels below.
constexpr uint64_t kJobSlack = 16 * kMiB;

// The most a conversion of the picture adds to a worker, from the peak RSS
// of tavrel SRC DST SIDE on one-colour PNGs of 1000 x 1000 to 16384 x 16384,
// square, 4:1 and 2:1, at sides 500 to 8000 (16384 x 16384 at side 500:
// 1.62 GB; none above the estimate, which is within 5% of each above 100 MB).
// At the peak the 24-bit copy of the picture (3 bytes a
// pixel) and the white square canvas of the longer side (3 bytes for each of
// its pixels) are held together; the output square of side S = min(SIDE,
// longer side) adds about 9 bytes a pixel while it is encoded (its bitmap and
// the JPEG encoder's buffers: 8.8 measured at S = 4000 and 8000).
uint64_t MemoryNeed(const PictureProbe& probe, int32_t side) {
    // Refused before anything is decoded, at the library's size check or
    // from its own read of the same header.
    if (probe.header != PictureProbe::Header::Ok && probe.header != PictureProbe::Header::OutOfMemory)
        return kJobSlack;
    uint64_t w = probe.width, h = probe.height;
    // Not sized: assume the largest it may be.
    if (probe.header == PictureProbe::Header::OutOfMemory) w = h = uint64_t(1) << 14;
    const uint64_t longer = std::max(w, h);
    const uint64_t canvas = 3 * longer * longer;
    const uint64_t out = std::min<uint64_t>(uint64_t(std::max(side, 1)), longer);
    return 3 * w * h + canvas + 9 * out * out + kJobSlack;
}

// Half of MemAvailable: what the run may take without pushing the rest of
// the machine into swap.
uint64_t DefaultMemoryLimit() {
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kb = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
        std::fclose(f);
        if (found && kb > 0) return uint64_t(kb) * 1024 / 2;
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) / 2 : UINT64_MAX;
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


// Records from a worker; small enough that each pipe write is atomic.
enum : uint32_t { kReady = 1, kDone = 2 };
struct Record {
    uint32_t type;
    uint32_t ok;
    uint64_t index;
};

[[noreturn]] void WorkerMain(const Library& library, const std::vector<Job>& jobs, int32_t side, int requests,
                             int results) {
    Record ready{kReady, uint32_t(library.init() == 1), 0};
    if (!WriteAll(results, &ready, sizeof ready) || !ready.ok) _exit(1);
    std::u16string source, destination;
    uint64_t index;
    while (ReadAll(requests, &index, sizeof index)) {
        if (index >= jobs.size()) break;
        Utf8ToUtf16(jobs[index].source, source);
        Utf8ToUtf16(jobs[index].destination, destination);
        Record done{kDone, uint32_t(library.convert(source.c_str(), destination.c_str(), side) == 1), index};
        if (!WriteAll(results, &done, sizeof done)) break;
    }
    library.exit();
    // exit, not _exit: the library's destructors run as in any host, and in a
    // sanitizer build the leak check after them, whose status tells the parent.
    std::exit(0);
}

class Pool {
public:
    Pool(const Library& library, const BatchOptions& options, const std::vector<Job>& jobs)
        : library_(library),
          options_(options),
          jobs_(jobs),
          start_(Now()),
          display_(Display::ModeFor(options.progress), jobs.size(), start_) {}

    int Run() {
        const uint64_t limit = options_.memoryLimit ? options_.memoryLimit : DefaultMemoryLimit();
        size_t count = size_t(std::max(options_.jobs, 1));
        // Idle workers take no more than half the budget, so that pictures have room.
        while (count > 1 && count * kWorkerBase > limit / 2) --count;
        budget_ = limit > count * kWorkerBase ? limit - count * kWorkerBase : 0;
        need_.assign(jobs_.size(), 0);
        struct Entry {
            uint64_t need;
            off_t size;
            size_t index;
        };
        std::vector<Entry> order;
        for (size_t i = 0; i < jobs_.size(); ++i) {
            if (!jobs_[i].error.empty()) {
                Finish(i, false, {jobs_[i].error});
                continue;
            }
            if (options_.skipExisting && UpToDate(jobs_[i])) {
                ++finished_;
                ++skipped_;
                continue;
            }
            need_[i] = MemoryNeed(ProbeFile(jobs_[i].source), options_.side);
            if (need_[i] > budget_) {
                Finish(i, false, {"needs about " + Size(need_[i]) + " of memory; the limit of " + Size(limit) +
                                  " leaves " + Size(budget_) + " beside the workers"});
                continue;
            }
            struct stat st;
            order.push_back({need_[i], stat(jobs_[i].source.c_str(), &st) == 0 ? st.st_size : 0, i});
        }
        // Largest first, so that no big picture is left to run alone at the
        // end, and one that must wait for room waits at the start, when
        // nothing else is held up behind it for long.
        std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
            return a.need != b.need ? a.need > b.need : a.size > b.size;
        });
        for (const Entry& entry : order) pending_.push_back(entry.index);
        count = std::min(pending_.size(), count);
        workers_.resize(count);
        for (size_t w = 0; w < count && !fatal_; ++w) Spawn(w);
        while (finished_ < jobs_.size() && !fatal_ && !stopSignal_) Step();
        size_t stopped = 0;
        if (stopSignal_) {
            stopped = Stop();
        } else {
            Shutdown();
        }
        display_.Clear();
        WriteErr(Summary(stopped) + "\n");
        if (stopSignal_) return 128 + stopSignal_;
        return failed_ == 0 && finished_ == jobs_.size() && badEnds_ == 0 ? 0 : 1;
    }

private:
    struct Worker {
        pid_t pid = -1;
        int requests = -1, results = -1, errors = -1;
        bool ready = false;
        long long job = -1;  // index in hand, -1 when idle
        bool destinationWasMissing = false;  // when the job was handed over
        double deadline = kNever;
        std::string errorText, resultBytes;
        std::vector<std::string> messages;
    };

    // "N converted, N skipped, N failed[, N stopped][, N not started] in T s
    // (R files/s)": the rate only over a run long enough to time, of the
    // files worked on.
    std::string Summary(size_t stopped) const {
        const double elapsed = Now() - start_;
        std::string text = "tavrel: " + std::to_string(converted_) + " converted, " + std::to_string(skipped_) +
                           " skipped, " + std::to_string(failed_) + " failed";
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

    // A destination already there and newer than its source, to the nanosecond.
    static bool UpToDate(const Job& job) {
        struct stat source, destination;
        if (stat(job.source.c_str(), &source) != 0 || stat(job.destination.c_str(), &destination) != 0) return false;
        if (!S_ISREG(destination.st_mode)) return false;
        const timespec& s = source.st_mtim;
        const timespec& d = destination.st_mtim;
        return d.tv_sec > s.tv_sec || (d.tv_sec == s.tv_sec && d.tv_nsec > s.tv_nsec);
    }

    void Fatal(const std::string& why) {
        if (!fatal_) display_.Line("tavrel: " + why);
        fatal_ = true;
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
            dup2(errors[1], STDERR_FILENO);
            close(errors[1]);
            for (int& fd : stopPipe) close(fd);
            signal(SIGPIPE, SIG_DFL);
            // Ctrl-C reaches the whole group: the parent stops the workers itself.
            signal(SIGINT, SIG_IGN);
            signal(SIGTERM, SIG_DFL);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            WorkerMain(library_, jobs_, options_.side, requests[0], results[1]);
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
        std::vector<pollfd> fds;
        std::vector<std::pair<size_t, pid_t>> owners;
        double wake = display_.NextTick();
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
            Reap(s, why);
        }
        display_.Tick(Now(), finished_, skipped_, failed_);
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
                if (!r.ok) return Fatal("the converter could not start (InitConvertSquareJpegImage failed)");
                w.ready = true;
            } else if (r.type == kDone && w.job >= 0 && r.index == uint64_t(w.job)) {
                // Its messages were written before the result: all in the pipe now.
                if (w.errors >= 0) ReadErrors(w);
                Finish(size_t(w.job), r.ok != 0, w.messages);
                inUse_ -= need_[size_t(w.job)];
                w.job = -1;
                w.deadline = kNever;
            } else {
                return Fatal("a worker answered out of turn");
            }
            AssignAll();
        }
    }

    // Room may have been made for the next picture: every idle worker asks.
    void AssignAll() {
        for (Worker& w : workers_) Assign(w);
    }

    void Assign(Worker& w) {
        if (w.job >= 0 || !w.ready || w.requests < 0) return;
        if (pending_.empty()) {
            close(w.requests);  // the worker ends its converter and exits
            w.requests = -1;
            return;
        }
        const uint64_t index = pending_.front();
        // In order: the next picture waits for room rather than be passed
        // for ever by smaller ones.
        if (need_[index] > budget_ - inUse_) return;
        pending_.pop_front();
        inUse_ += need_[index];
        w.job = (long long)index;
        struct stat st;
        w.destinationWasMissing = stat(jobs_[index].destination.c_str(), &st) != 0;
        w.messages.clear();
        w.deadline = options_.timeout > 0 ? Now() + options_.timeout : kNever;
        // A worker that died meanwhile shows as end-of-file on its results.
        WriteAll(w.requests, &index, sizeof index);
    }

    // The worker has exited or been killed: collect it, fail the file in
    // hand with `why` (or how it died), and start another if work is left.
    void Reap(size_t slot, const std::string& why) {
        Worker& w = workers_[slot];
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        while (w.errors >= 0) {
            ReadErrors(w);
            if (w.errors >= 0) {
                // Everything that held the pipe has exited, so this ends quickly.
                pollfd p{w.errors, POLLIN, 0};
                poll(&p, 1, 1000);
                if (!(p.revents & (POLLIN | POLLHUP))) break;
            }
        }
        if (!w.errorText.empty()) ErrorLine(w, w.errorText);
        const bool wasReady = w.ready;
        if (w.job >= 0) {
            RemoveLeftovers(w);
            std::string how = why;
            if (how.empty() && WIFSIGNALED(status))
                how = std::string("the worker crashed (") + strsignal(WTERMSIG(status)) + ")";
            else if (how.empty())
                how = "the worker exited with status " + std::to_string(WEXITSTATUS(status));
            std::vector<std::string> messages = w.messages;
            messages.push_back(how);
            Finish(size_t(w.job), false, messages);
            inUse_ -= need_[size_t(w.job)];
        } else if (wasReady && w.requests < 0) {
            Ended(status);
        }
        for (int fd : {w.requests, w.results, w.errors})
            if (fd >= 0) close(fd);
        w = Worker{};
        if (!wasReady) return Fatal("the converter could not start in a worker process");
        if (!pending_.empty()) Spawn(slot);
        AssignAll();
    }

    // What a worker that died during a save leaves: the library writes the
    // new picture to .tav-PID-HEX.tmp in the folder the destination resolves
    // to, having first created the destination empty if it was missing.
    void RemoveLeftovers(const Worker& w) {
        const std::string& destination = jobs_[size_t(w.job)].destination;
        char real[PATH_MAX];
        if (!realpath(destination.c_str(), real)) return;
        std::string folder(real);
        folder.erase(folder.rfind('/') + 1);
        const std::string start = ".tav-" + std::to_string(w.pid) + "-";
        if (DIR* d = opendir(folder.c_str())) {
            std::vector<std::string> doomed;
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.size() <= start.size() + 4 || name.compare(0, start.size(), start) != 0 ||
                    name.compare(name.size() - 4, 4, ".tmp") != 0)
                    continue;
                const std::string hex = name.substr(start.size(), name.size() - start.size() - 4);
                if (hex.find_first_not_of("0123456789ABCDEF") == std::string::npos) doomed.push_back(name);
            }
            closedir(d);
            for (const std::string& name : doomed) unlink((folder + name).c_str());
        }
        struct stat st;
        if (w.destinationWasMissing && stat(real, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(real);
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

    void Finish(size_t index, bool ok, const std::vector<std::string>& messages) {
        ++finished_;
        if (ok) {
            ++converted_;
            return;
        }
        ++failed_;
        display_.Line(FailureLine(jobs_[index].source, jobs_[index].destination,
                                  messages.empty() ? std::vector<std::string>{"no message"} : messages));
    }

    // On a stop signal: every worker killed, what those in hand left of
    // their saves removed. The number of files they held.
    size_t Stop() {
        size_t stopped = 0;
        for (Worker& w : workers_)
            if (w.pid >= 0) kill(w.pid, SIGKILL);
        for (Worker& w : workers_) {
            if (w.pid < 0) continue;
            while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            if (w.job >= 0) {
                RemoveLeftovers(w);
                ++stopped;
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
            int status;
            bool killed = fatal_;
            while (waitpid(w.pid, &status, WNOHANG) == 0) {
                if (Now() > limit) {
                    kill(w.pid, SIGKILL);
                    waitpid(w.pid, &status, 0);
                    killed = true;
                    break;
                }
                usleep(2000);
            }
            if (w.job >= 0) RemoveLeftovers(w);
            if (w.errors >= 0) ReadErrors(w);
            if (!killed && w.ready && w.job < 0) Ended(status);
            for (int fd : {w.results, w.errors})
                if (fd >= 0) close(fd);
            w = Worker{};
        }
    }

    const Library& library_;
    const BatchOptions& options_;
    const std::vector<Job>& jobs_;
    double start_;
    Display display_;
    std::vector<Worker> workers_;
    std::deque<size_t> pending_;
    std::vector<uint64_t> need_;  // memory each job's conversion may take
    uint64_t budget_ = 0;         // for conversions, beside the workers themselves
    uint64_t inUse_ = 0;          // the needs of the jobs in hand
    size_t finished_ = 0, converted_ = 0, skipped_ = 0, failed_ = 0, badEnds_ = 0;
    int stopSignal_ = 0;  // SIGINT or SIGTERM once one has come
    bool fatal_ = false;
};

}  // namespace

int RunJobs(const Library& library, const BatchOptions& options, const std::vector<Job>& jobs) {
    // A worker that dies must not take the parent with it through a write.
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction action {};
        action.sa_handler = OnStop;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    return Pool(library, options, jobs).Run();
}

}  // namespace tavrel_cli
