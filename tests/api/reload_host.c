/* A plug-in host that loads and unloads the library over and over: dlopen,
 * Init, one conversion, Exit, dlclose. Fails when the process grows by a
 * kilobyte or more per cycle (heap in use, and resident memory).
 * Usage: reload_host LIBRARY SOURCE DESTINATION [CYCLES] */
#include <dlfcn.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>
#include <unistd.h>

static char16_t* Wide(const char* s) {
    size_t n = strlen(s);
    char16_t* w = calloc(n + 1, sizeof *w);
    for (size_t i = 0; i < n; ++i) w[i] = (unsigned char)s[i]; /* ASCII paths only */
    return w;
}

static long ResidentKb(void) {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

static int Cycle(const char* library, const char16_t* source, const char16_t* destination) {
    void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "reload_host: %s\n", dlerror());
        return 0;
    }
    int (*init)(void) = (int (*)(void))dlsym(lib, "InitConvertSquareJpegImage");
    int (*convert)(const char16_t*, const char16_t*, int32_t) =
        (int (*)(const char16_t*, const char16_t*, int32_t))dlsym(lib, "ConvertSquareJpegImage");
    void (*exit_)(void) = (void (*)(void))dlsym(lib, "ExitConvertSquareJpegImage");
    int ok = init && convert && exit_ && init() == 1 && convert(source, destination, 100) == 1;
    if (exit_) exit_();
    dlclose(lib);
    return ok;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: reload_host LIBRARY SOURCE DESTINATION [CYCLES]\n");
        return 2;
    }
    const int cycles = argc > 4 ? atoi(argv[4]) : 300;
    char16_t* source = Wide(argv[2]);
    char16_t* destination = Wide(argv[3]);
    /* The first cycles fill the loader's and the allocator's own caches. */
    for (int i = 0; i < 20; ++i)
        if (!Cycle(argv[1], source, destination)) return 1;
    const size_t heap0 = mallinfo2().uordblks;
    const long rss0 = ResidentKb();
    for (int i = 0; i < cycles; ++i)
        if (!Cycle(argv[1], source, destination)) return 1;
    const double heap = ((double)mallinfo2().uordblks - (double)heap0) / cycles;
    const double rss = (double)(ResidentKb() - rss0) * 1024.0 / cycles;
    printf("%d cycles: heap in use %+.0f bytes per cycle, resident %+.0f bytes per cycle\n", cycles, heap, rss);
    const int good = heap < 1024 && rss < 1024;
    free(source);
    free(destination);
    return good ? 0 : 1;
}
