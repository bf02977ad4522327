// The scout: a second, light walker that runs on the game's own thread each time the game moves PUT. It
// scans the newly pushed words ahead of the decoder without executing them. Once the title reports, it
// registers every GET_REPORT address it sees with the report gate, with the number of flips pushed
// before it. Once the title reads a target back, it notes a draw or clear into a target whose memory
// the CPU could read before the decoder drew there (no closed guard, not a frame shown lately): the
// game's PUT write then waits until the decoder took what was pushed, as the console's GPU is done with
// such a draw long before the CPU reads the target. While it scans, it arms the texels each pushed draw
// reads, so that the game's next write there waits until the decoder took the draw (the console's GPU
// has long read them by then). A title that never does either pays no scan. It follows jumps, calls and
// returns, waits at a software trap followed by a branch until the decoder released that trap (the game's
// handler may rewrite the branch), and predicts the push-buffer words the game patches with small image
// blits, so it takes the path the decoder will take.
//
// Threads: the scans run on the guest-CPU thread (the game's PUT write, and the report gate's access
// wait); hle_scout_report_seen on the decoder; start and stop with push-buffer mode. The scout reads
// decoder fields (bound classes, the report object, the 2D surface and target registers, the
// trap-release log, the frames shown lately) without locks and never writes decoder state.
#pragma once

#include <cstdint>

#define HLE_SCOUT_BUDGET 0x400000u   // words one scan may walk: a few frames of a busy title
#define HLE_SCOUT_PATCHES 16u        // predicted push-buffer words, a ring

// Zeroes the scout (reports and targets off); gate: the report gate may use it (MORVO_HLE_PB_VISGATE not "0").
void hle_scout_reset(bool gate);
void hle_scout_stop();
bool hle_scout_on();   // the title reports: the scout registers them
// The decoder met a GET_REPORT: the first one turns the scout on when the gate may use it.
void hle_scout_report_seen();
// The CPU read a target the GPU drew (a guard fill): from the next PUT on, the scout watches draws.
void hle_scout_targets_read();
// Whether a scan met a draw into a target the CPU could overtake since the last call (cleared).
bool hle_scout_take_catch_up();
// Scans the pushed words up to put; the flips scanned so far.
uint32_t hle_scout_to(uint32_t put);
// The same up to the current DMA_PUT: the report gate's scout.
uint32_t hle_scout();
// The next scan starts afresh at its PUT (the game moved GET, a state was restored).
void hle_scout_restart();
