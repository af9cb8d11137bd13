#include "platform/kernel/synch.h"

// A default mutex: neither checked nor recursive, as the platform's lock is
// neither. Its static initialiser allocates nothing, so there is nothing to
// destroy.
void InitializeSRWLock(PSRWLOCK SRWLock) { *SRWLock = SRWLOCK_INIT; }

void AcquireSRWLockExclusive(PSRWLOCK SRWLock) { pthread_mutex_lock(&SRWLock->mutex); }

void ReleaseSRWLockExclusive(PSRWLOCK SRWLock) { pthread_mutex_unlock(&SRWLock->mutex); }
