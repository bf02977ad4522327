// Interlocked lists and 64-bit counters in guest memory: the singly linked S-lists with their 8-byte
// header (u32 Next, u16 Depth, u16 Sequence), the doubly linked LIST_ENTRY lists (u32 Flink, u32 Blink)
// of the Exf exports, and the 64-bit add and compare-exchange.
//
// The console has one processor and a kernel call runs with the guest stopped, so each handler is atomic
// as it stands: the spin lock arguments are ignored, as the console's own kernel does on one processor.
//
// Threads: the guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcKernel;

// Binds InterlockedPushEntrySList, InterlockedPopEntrySList, InterlockedFlushSList,
// ExInterlockedAddLargeInteger, ExInterlockedAddLargeStatistic, ExInterlockedCompareExchange64,
// ExfInterlockedInsertHeadList, ExfInterlockedInsertTailList and ExfInterlockedRemoveHeadList.
void nc_ex_interlocked_register(NcKernel *kernel);
