#include "peak.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/kernel/pages.h"

namespace testing_support {

namespace {

long StatusKb(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(field);
    while (kb < 0 && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0) kb = std::atol(line + n);
    std::fclose(f);
    return kb;
}

}  // namespace

long long PeakGrowth(const std::function<bool()>& call, const std::function<void()>& warm) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (warm) warm();
        pages::Trim();
        malloc_trim(0);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        long long grew = -1;
        // Writing 5 resets the peak to what is resident now.
        FILE* reset = std::fopen("/proc/self/clear_refs", "w");
        if (reset && std::fputs("5", reset) >= 0 && std::fclose(reset) == 0) {
            const long before = StatusKb("VmHWM:");
            grew = call() ? (StatusKb("VmHWM:") - before) * 1024LL : -2;
        }
        _exit(write(fds[1], &grew, sizeof grew) == ssize_t(sizeof grew) ? 0 : 1);
    }
    close(fds[1]);
    long long grew = -1;
    if (read(fds[0], &grew, sizeof grew) != ssize_t(sizeof grew)) grew = -1;
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return grew;
}

}  // namespace testing_support
