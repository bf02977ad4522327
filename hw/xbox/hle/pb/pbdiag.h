// Push-buffer diagnostics: once a second, while push-buffer mode runs, a few lines (tag "Morvo-hle-pb")
// on what the decoder did since the last report, where it stands and why it may wait (the main line,
// then the catch-up, coherence and report-gate lines when their counts moved); the GPU event trace
// dumped once per start when a flip stall passes 100 ms, and whenever "debug.morvo.pbtrace" changes;
// the method log's budget taken from "debug.morvo.pblog" when it changes. Only observes.
//
// Threads: hle_pb_diag and hle_pb_diag_report on the timer thread "hle-timers" (tests: any one thread),
// reading the decoder's counters without locks; hle_pb_diag_poll_log on the decoder thread;
// hle_pb_diag_reset at the start of push-buffer mode, before the decoder runs.
#pragma once

#include <cstddef>

#define HLE_PB_DIAG_TOP 12u            // methods listed after "| top"
#define HLE_PB_DIAG_TOP_TEXT 639u      // their text's bound
#define HLE_PB_DIAG_TRAPS 8u           // trap rows listed
#define HLE_PB_DIAG_TRAP_TEXT 176u
#define HLE_PB_DIAG_PAGES 4u           // waited-on pages listed
#define HLE_PB_DIAG_PAGE_TEXT 52u
#define HLE_PB_DIAG_STALL_NS 100000000ull   // a flip stall this long dumps the GPU event trace
#define HLE_PB_DIAG_DEMAND_BACK 1850u  // events an on-demand dump shows before the current mark
#define HLE_PB_DIAG_DEMAND_MIN 2000u   // at or below this mark an on-demand dump starts at 0

// The once-a-second report: nothing while push-buffer mode is off.
void hle_pb_diag();
// The report itself, whatever the mode (tests).
void hle_pb_diag_report();
// Forgets the previous report's figures, the property cells and the flip-stall dump.
void hle_pb_diag_reset();
// The decoder's poll of "debug.morvo.pblog": a change to a non-empty value (not the first value seen)
// sets the method log's budget to it.
void hle_pb_diag_poll_log();
// The top-methods text of the histogram differences since the previous call (tests): " s:mmmm=n"...
void hle_pb_diag_top(char *out, size_t cap, unsigned long long *methods);
