// Draw-debugging switches of the renderer, for finding the draw behind a wrong picture or a slow frame:
// the GPU cut (draws scissored to a pixel, not recorded, reduced to their passes, or to three vertices)
// and the frame-buffer-fetch barrier switch, both set by the per-swap settings poll; the debug skip list
// of vertex programs (MORVO_HLE_SKIPVSH, "debug.morvo.skipvsh") and the token dump of one program
// ("debug.morvo.vtok"), read again whenever the per-swap poll moves the draw module's property
// generation; and the debug flags that take state out of the pipeline key (MORVO_HLE_DBGFLAGS, read at
// the draw module's start).
//
// Threads: the render thread only.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

#include <cstdint>

enum HleGpuCut : uint32_t {
    HLE_CUT_NONE = 0,
    HLE_CUT_FRAG = 1,   // draws scissored to the pixel at the origin
    HLE_CUT_DRAW = 2,   // no draw calls: the state alone
    HLE_CUT_PASS = 3,   // draws open their passes and record nothing else
    HLE_CUT_TRI = 4,    // draws of their first three vertices, scissored to a pixel
};

extern uint32_t g_hle_gpucut;     // HleGpuCut
extern uint8_t g_hle_fbbar_off;   // no barrier before a draw reads its own target by frame-buffer fetch

// Bits of MORVO_HLE_DBGFLAGS.
enum HleDbgFlag : uint32_t {
    HLE_DBG_NO_STENCIL = 0x01,
    HLE_DBG_NO_DEPTH_UNDER_STENCIL = 0x02,   // depth test off while a stencil test that can fail is on
    HLE_DBG_NO_BIAS = 0x04,                  // neither polygon offset nor the depth-function step
    HLE_DBG_NO_WBUF = 0x08,
    HLE_DBG_NO_FOG = 0x10,
    HLE_DBG_NO_CULL = 0x20,
};

#define HLE_SKIP_ENTRIES 8u

extern uint8_t g_hle_draw_dbg;   // a skip list or a token dump is armed: every draw goes through hle_draw_dbg

// Reads MORVO_HLE_DBGFLAGS (decimal, 0x hexadecimal or 0 octal) and MORVO_HLE_SKIPVSH (the draw
// module's start).
void hle_draw_dbg_init();
// The per-swap poll moved the draw module's property generation: "debug.morvo.skipvsh" and
// "debug.morvo.vtok" are read again.
void hle_draw_dbg_poll();
uint32_t hle_draw_dbgflags();
// Logs the tokens of the draw's program once after "debug.morvo.vtok" named it; true when the draw
// matches an entry of the skip list "hash[/count[/alpha]],...": its program, its count when the entry
// has one, and whether alpha testing is on when the entry has that selector.
bool hle_draw_dbg(const HleDrawCmd *d);
