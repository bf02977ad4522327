// NV2A PTIMER alarm: the "ptimer" thread, started on the first alarm write, that raises the PTIMER
// interrupt bit when the guest's 32-bit timer word meets the alarm register.
//
// Threads: nc_dev_nv2a_alarm_set runs on the guest-CPU thread (or a savestate load); the alarm thread
// keeps its state under its mutex and is a pausable device thread.
#pragma once

#include <cstdint>

#define NC_PTIMER_PASSED 3300000000ull   // an alarm this far ahead of the timer word counts as passed
#define NC_PTIMER_WAIT_MAX 20000000ull   // longest wait before guest time is read again

// No alarm pending (a new boot's block starts without one); a running thread keeps waiting.
void nc_dev_nv2a_alarm_reset();
// Starts the alarm thread if needed and makes it re-read the alarm register.
void nc_dev_nv2a_alarm_set();
// Guest ns of the next alarm at guest now for alarm register value alarm.
uint64_t nc_dev_nv2a_alarm_next(uint64_t now_ns, uint32_t alarm);
