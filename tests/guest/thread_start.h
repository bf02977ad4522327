/* Guest SDK: starting a worker thread at a chosen priority and waiting for its end. */
#ifndef OMBRIX_GUEST_THREAD_START_H
#define OMBRIX_GUEST_THREAD_START_H

#include "xbox.h"

/* A suspended thread with the priority given, then resumed: one more important than the caller runs at
 * once. */
static inline HANDLE start_thread(PKSTART_ROUTINE routine, KPRIORITY priority)
{
    HANDLE thread;
    PVOID object;
    if (PsCreateSystemThreadEx(&thread, 0, 0, 0, NULL, routine, NULL, TRUE, FALSE, NULL) != STATUS_SUCCESS ||
        ObReferenceObjectByHandle(thread, NULL, &object) != STATUS_SUCCESS)
        KeBugCheck(0xC5);
    KeSetPriorityThread(object, priority);
    ObfDereferenceObject(object);
    NtResumeThread(thread, NULL);
    return thread;
}

static inline void finish_thread(HANDLE thread)
{
    NtWaitForSingleObject(thread, FALSE, NULL);
    NtClose(thread);
}

#endif
