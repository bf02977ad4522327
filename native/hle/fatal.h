// The fatal message: the one text that tells the user the game cannot run. The boot, the core thread
// and the renderer write it; the application reads it after the core stopped.
//
// Threads: any thread may write; a reader tests the first byte, which is written last.
#pragma once

#define NC_FATAL_MAX 384   // the message with its terminator

enum NcFatalKind {
    NC_FATAL_NONE = 0,
    NC_FATAL_HLE = 1,        // the GPU back end can't run the title
    NC_FATAL_STATE = 3,      // a savestate can't be read or loaded
    NC_FATAL_GPU_LOST = 4,   // the renderer stopped responding
    NC_FATAL_BOOT = 5,       // the console couldn't boot the game
};

// Records the message (null or empty: "?"), cut to 383 characters; replaces an earlier one.
void nc_hle_set_fatal(int kind, const char *text);
const char *nc_hle_fatal();   // null without a message
int nc_hle_fatal_kind();      // 0 without a message
