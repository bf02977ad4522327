// Automation: timed pad inputs, pictures, profiler runs, savestate saves and loads, the in-game menu and
// quitting, from a script in MORVO_AUTO ("time:action,...", seconds after the origin) and from lines
// appended to the file MORVO_AUTO_CMD while the game runs. The origin (MORVO_AUTO_T0, seconds since
// 1601-01-01 UTC) is inherited by restarted processes, so a script keeps its timeline across them;
// pictures go to MORVO_AUTO_DIR, else "shots" in the data folder. Log tag "Morvo-auto".
//
// Threads: the main thread only.
#pragma once

#include <cstdint>

#include "native/dev/xid.h"

#define NC_AUTO_ITEMS 256    // script items held
#define NC_AUTO_ACTION 48    // action text with its terminator
#define NC_AUTO_LINE 128     // command-file line with its terminator
#define NC_AUTO_CTLS 24

void nc_auto_init(const char *data_dir, void (*save)(int slot), void (*load)(int slot));
void nc_auto_tick();
void nc_auto_pad(NcPadReport *report);
bool nc_auto_take_menu();
// The command file is one stream read in turn by the game and by the in-game menu: each hands the other
// the bytes consumed, so a line written while the other takes over is never skipped. -1: no command file.
int64_t nc_auto_cmd_offset();
void nc_auto_set_cmd_offset(int64_t offset);
bool nc_auto_active();

// Seconds since 1601-01-01 UTC on the host's wall clock.
double nc_auto_now();
// Runs one action now (tag names an unnamed picture). Tests.
void nc_auto_run(const char *action, const char *tag);
// Whether a picture name stays inside the pictures folder: [A-Za-z0-9_.-] only, not "." or "..".
bool nc_auto_name_ok(const char *name);
// Back to inactive, nothing held (tests).
void nc_auto_reset();
