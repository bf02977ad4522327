// The scheduler stress program as the user runs it: threads that sleep, wait with time-outs, block on
// reads, take APCs and make failing calls check every status, 64-bit result and callee-saved register
// they get back while the vertical-blank interrupt and a timer DPC keep preempting them.
#include "tests/native/kernel/guest_console.h"

TEST(SwitchGuest, PreemptedThreadsGetBackWhatTheirCallsReturned)
{
    expect_guest_lines(OMBRIX_GUEST_SCHEDSTRESS_ISO, {
                                                         "schedstress: 4 threads x 120 rounds, 4651 checks",
                                                         "schedstress: preempted by vertical blanks yes and timer DPCs yes",
                                                         "schedstress: critical section count 36 of 36",
                                                         "schedstress: verdict ok",
                                                         "guest: main returned 0",
                                                     },
                       false);
}
