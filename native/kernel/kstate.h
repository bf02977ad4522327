// The kernel's savestate sections: "MM  " (mm_contig.cpp), "PAGE" (paging.cpp), "KERN" and "THRD"
// (kstate.cpp), "TIMR" (timer.cpp) and "FILE" with the I/O drain (io_state.cpp); plus the capture of the
// live CPU frame before a save, the early peek at a state's process record, and the context the CPU
// resumes with after a load.
//
// Threads: the guest-CPU thread, with the machine paused (save) or during boot (load).
#pragma once

#include <cstdint>

struct NcBuf;
struct NcRd;
struct NcContext;
struct NcFrame;
struct NcKernel;

bool nc_mm_state_save(NcBuf *buf);
bool nc_mm_state_load(NcRd *rd, uint32_t version);
bool nc_page_state_save(NcBuf *buf);
bool nc_page_state_load(NcRd *rd, uint32_t version);
bool nc_kern_state_save(NcBuf *buf);
bool nc_kern_state_load(NcRd *rd, uint32_t version);
bool nc_thrd_state_save(NcBuf *buf);
bool nc_thrd_state_load(NcRd *rd, uint32_t version);
bool nc_timr_state_save(NcBuf *buf);
bool nc_timr_state_load(NcRd *rd, uint32_t version);
bool nc_file_state_save(NcBuf *buf);
bool nc_file_state_load(NcRd *rd, uint32_t version);
// What a load of the section would refuse, found without changing anything (a load from the running
// game checks first): damage, and files the game had open that are gone or changed since.
bool nc_file_state_check(NcRd *rd, uint32_t version, const char *path);

// At the pause point before a save: at a kernel entry (idle false) the live frame stands for the current
// thread's context.
void nc_kstate_capture_frame(NcKernel *kernel, NcFrame *frame, bool idle);
// The process record a state file's "KERN" section holds; 0 without one.
uint32_t nc_kern_state_kprocess(const char *path);
// After a load: the context the CPU starts with (null when no thread is in use).
NcContext *nc_kstate_start_context(NcKernel *kernel);
// On the guest-CPU thread as it starts: a loaded state's clocks, standing since the load restored them,
// run on from there (guest time and the cycle counter). Nothing without a load.
void nc_kstate_resume(NcKernel *kernel);
// After a load: the KPCR's DPC flag follows the restored DPC ring (timer.cpp).
void nc_dpc_sync(NcKernel *kernel);

// Before a save: I/O quiet within timeout_ns, else the user-facing reason (io_state.cpp).
const char *nc_io_state_drain(NcKernel *kernel, uint64_t timeout_ns);
// Cache partitions (bits 3 to 5) in use: a link points at one, or an open host file lies on one.
uint32_t nc_io_cache_partitions();
