// The crash report: a few log lines for a fault that no one resolved, written from the signal handler
// with signal-safe code only (formatting into stack buffers, write(2), /proc/self/maps and the unwinder).
#pragma once

#include <csignal>
#include <ucontext.h>

// Loads and binds the unwinder outside any handler, so the first report does not have to.
void nc_crash_prepare();

// "crash: signal ... at pc (exe+offset), address ..., thread ..." and up to 24 frames
// "crash:   #n module+offset". Frames of code without unwind data (translated code) are walked through
// the return address on the stack. The context is left as it was.
void nc_crash_report(int sig, const siginfo_t *si, ucontext_t *uc);
