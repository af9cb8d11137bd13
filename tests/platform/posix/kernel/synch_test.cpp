// The platform's slim lock, exclusive mode: threads that take it never run
// their held sections at once, whether the lock was set up statically or by
// InitializeSRWLock, and a released lock can be taken again.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/kernel/synch.h"

namespace {

SRWLOCK g_static = SRWLOCK_INIT;

// Each thread adds to a plain counter in steps of read, yield, write: an
// overlap of two held sections loses an addition.
long CountUnder(SRWLOCK* lock) {
    constexpr int kThreads = 4, kSteps = 20000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kSteps; ++i) {
                AcquireSRWLockExclusive(lock);
                const long seen = counter;
                if (i % 64 == 0) std::this_thread::yield();
                counter = seen + 1;
                ReleaseSRWLockExclusive(lock);
            }
        });
    for (std::thread& t : threads) t.join();
    return counter;
}

TEST(SlimLock, HeldSectionsNeverOverlap) {
    SRWLOCK initialised;
    InitializeSRWLock(&initialised);
    struct Case {
        const char* what;
        SRWLOCK* lock;
    } cases[] = {{"SRWLOCK_INIT", &g_static}, {"InitializeSRWLock", &initialised}};
    for (const Case& c : cases) EXPECT_EQ(CountUnder(c.lock), 4 * 20000) << c.what;
}

}  // namespace
