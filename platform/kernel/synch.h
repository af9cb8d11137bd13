// Slim reader/writer locks of the platform stand-in, exclusive mode: a lock
// set up by SRWLOCK_INIT (or InitializeSRWLock) needs no deleting, so one
// with static storage holds nothing when the library is unloaded. Not
// recursive: taking it again on the thread that holds it waits for ever.
#pragma once

#ifdef _WIN32
#include "platform/win/platform.h"
#else

#include <pthread.h>

#include "platform/wintypes.h"

struct SRWLOCK {
    pthread_mutex_t mutex;
};
typedef SRWLOCK* PSRWLOCK;

#define SRWLOCK_INIT {PTHREAD_MUTEX_INITIALIZER}

void InitializeSRWLock(PSRWLOCK SRWLock);
void AcquireSRWLockExclusive(PSRWLOCK SRWLock);
void ReleaseSRWLockExclusive(PSRWLOCK SRWLock);

#endif  // _WIN32
